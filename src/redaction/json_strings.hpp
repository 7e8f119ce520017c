// Secret scanning inside JSON text that Quillfen forwards without modelling it: the members a
// request record keeps as the client wrote them (metadata, response_format, prediction, ...)
// and tool parameter schemas. Every string literal of the text is decoded and offered to a
// rewrite; only the literals whose text changes are re-encoded (with the request writer's
// escaping), every other byte of the text is copied as it was. Used by the Redactor.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "types/json_text.hpp"

namespace quillfen::redaction {

// The decoded text of a JSON string literal's body (types/json_text.hpp).
using types::decode_json_string;

// Calls `rewrite(decoded)` for every string literal in `json` (member names and values, at
// any depth) and returns the text with each literal for which it returned a replacement
// re-encoded as a JSON string; nullopt when no literal changed. Precondition: `json` is valid
// JSON, or a comma-separated list of object members taken from valid JSON.
template <typename Rewrite>
std::optional<std::string> rewrite_json_strings(std::string_view json, Rewrite&& rewrite);

// ---- implementation ----

namespace detail {
// The offset just past the closing quote of the literal whose opening quote is at `open`;
// npos when the literal is not closed.
std::size_t string_literal_end(std::string_view json, std::size_t open);
void append_json_string(std::string& out, std::string_view text);
}  // namespace detail

template <typename Rewrite>
std::optional<std::string> rewrite_json_strings(std::string_view json, Rewrite&& rewrite) {
  std::optional<std::string> out;
  std::size_t copied = 0;  // bytes of `json` already in `out`
  std::size_t pos = json.find('"');
  while (pos != std::string_view::npos) {
    const std::size_t end = detail::string_literal_end(json, pos);
    if (end == std::string_view::npos) break;
    const std::string_view body = json.substr(pos + 1, end - pos - 2);
    std::optional<std::string> replaced;
    if (body.find('\\') == std::string_view::npos) {
      replaced = rewrite(body);
    } else {
      replaced = rewrite(std::string_view(decode_json_string(body)));
    }
    if (replaced) {
      if (!out) {
        out.emplace();
        out->reserve(json.size() + 64);
      }
      out->append(json.substr(copied, pos - copied));
      detail::append_json_string(*out, *replaced);
      copied = end;
    }
    pos = json.find('"', end);
  }
  if (out) out->append(json.substr(copied));
  return out;
}

}  // namespace quillfen::redaction
