#include "redaction/answer_restorer.hpp"

#include "redaction/json_strings.hpp"
#include "types/json_text.hpp"

namespace quillfen::redaction {
namespace {

constexpr std::string_view placeholder_start = "[REDACTED:";

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `text` as the body of a JSON string literal, `depth` times over.
std::string escaped(std::string_view text, int depth) {
  std::string value(text);
  for (int i = 0; i < depth; ++i) {
    std::string literal;
    types::append_json_string(literal, value);
    value = literal.substr(1, literal.size() - 2);
  }
  return value;
}

}  // namespace

std::size_t restore_placeholders(std::string_view text, int depth, const PlaceholderTable& table,
                                 std::string& out) {
  std::size_t restored = 0;
  std::size_t pos = 0;
  for (std::size_t at = text.find(placeholder_start); at != std::string_view::npos;
       at = text.find(placeholder_start, pos)) {
    const std::size_t close = text.find(']', at);
    if (close == std::string_view::npos) break;
    const std::string* secret = table.secret_for(text.substr(at, close + 1 - at));
    out.append(text.substr(pos, at - pos));
    if (secret != nullptr) {
      out.append(escaped(*secret, depth));
      ++restored;
      pos = close + 1;
    } else {
      out.append(placeholder_start);  // not one of ours: look again after its opening
      pos = at + placeholder_start.size();
    }
  }
  out.append(text.substr(pos));
  return restored;
}

std::optional<std::string> restore_json_answer(std::string_view body, const PlaceholderTable& table,
                                               std::size_t& restored) {
  restored = 0;
  if (table.empty() || body.find(placeholder_start) == std::string_view::npos) return std::nullopt;
  std::string out;
  std::size_t copied = 0;
  std::string_view last_key;
  char before = '\0';  // the last byte outside strings that is not white space
  std::size_t pos = 0;
  while (pos < body.size()) {
    if (body[pos] != '"') {
      if (!is_json_space(body[pos])) before = body[pos];
      ++pos;
      continue;
    }
    const std::size_t end = detail::string_literal_end(body, pos);
    if (end == std::string_view::npos) break;
    const std::string_view literal = body.substr(pos + 1, end - pos - 2);
    std::size_t after = end;
    while (after < body.size() && is_json_space(body[after])) ++after;
    if (after < body.size() && body[after] == ':') {
      last_key = literal;
    } else if (literal.find(placeholder_start) != std::string_view::npos) {
      const int depth = before == ':' && last_key == "arguments" ? 2 : 1;
      std::string replaced;
      if (const std::size_t n = restore_placeholders(literal, depth, table, replaced); n != 0) {
        out.append(body.substr(copied, pos + 1 - copied));
        out.append(replaced);
        copied = end - 1;  // the closing quote
        restored += n;
      }
    }
    before = '"';
    pos = end;
  }
  if (restored == 0) return std::nullopt;
  out.append(body.substr(copied));
  return out;
}

}  // namespace quillfen::redaction
