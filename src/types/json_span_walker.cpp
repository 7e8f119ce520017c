/*
 * Checks a JSON text once, then answers where its values start and end without building a tree.
 * `create` validates and calls `index_containers`, which records the extent of every object and
 * array. After that `value_end` picks the method by first byte: strings and scalars are scanned on
 * the spot, containers are looked up in the index. The scans rely on the validation and do not
 * check syntax again, but they stop at the end of the text.
 */
#include "types/json_span_walker.hpp"

#include <algorithm>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "types/fast_json_check.hpp"
#include "types/json_byte_scan.hpp"
#include "types/json_text.hpp"

namespace quillfen::types {
namespace {

namespace json = boost::json;

// A Boost.JSON handler that keeps nothing: the parse only checks the text.
struct Validator {
  // The largest size_t, so the parser sets no size limit of its own; only nesting is bounded,
  // through the options in `create`.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// No colon here: the scalars measured are values, and keys are strings, read by `string_end`.
bool ends_scalar(char c) { return c == ',' || c == '}' || c == ']' || is_whitespace(c); }

}  // namespace

Result<JsonSpanWalker, std::string> JsonSpanWalker::create(std::string_view text) {
  // Both checks get the same depth bound. A false here is no verdict on the text, so the full
  // parser decides.
  if (certainly_valid_json(text, max_depth)) {
    JsonSpanWalker walker(text);
    walker.index_containers();
    return walker;
  }
  json::parse_options options;
  options.max_depth = max_depth;
  json::basic_parser<Validator> parser(options);
  json::error_code ec;
  const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete value, so for `{} x` there is no error but `consumed`
  // falls short of the size, and the text is refused.
  if (!ec && consumed == text.size()) {
    JsonSpanWalker walker(text);
    walker.index_containers();
    return walker;
  }
  // The failure path only: the chat codec's parser words the reason and finds the position,
  // so that both protocols describe the same syntax error the same way.
  auto tree = types::JsonTree::parse(text);
  if (!tree) return fail(std::move(tree.error()));
  const types::TextPosition at = types::text_position(text, consumed);
  return fail("invalid JSON at line " + std::to_string(at.line) + " column " +
              std::to_string(at.column));
}

JsonSpan JsonSpanWalker::root() const { return span_at(skip_whitespace(0)); }

JsonKind JsonSpanWalker::kind(JsonSpan value) const {
  // Only the first byte decides the kind, so the offset must be where a value starts, not
  // whitespace before it.
  if (value.offset >= text_.size()) return JsonKind::Other;
  switch (text_[value.offset]) {
    case '{':
      return JsonKind::Object;
    case '[':
      return JsonKind::Array;
    case '"':
      return JsonKind::String;
    default:
      return JsonKind::Other;
  }
}

std::string JsonSpanWalker::decoded_string(JsonSpan value) const {
  // A string literal has at least its two quotes; a span that is shorter, of another kind or
  // beyond the text gives an empty string.
  if (kind(value) != JsonKind::String || value.length < 2 || value.end() > text_.size()) return {};
  return decode_json_string(text_.substr(value.offset + 1, value.length - 2));
}

std::size_t JsonSpanWalker::skip_whitespace(std::size_t pos) const {
  while (pos < text_.size() && is_whitespace(text_[pos])) ++pos;
  return pos;
}

std::size_t JsonSpanWalker::string_end(std::size_t open) const {
  const char* const begin = text_.data();
  const char* const end = begin + text_.size();
  const char* p = begin + open + 1;
  while (p < end) {
    p = find_quote_or_backslash(p, end);
    if (p == end) break;
    if (*p == '"') return static_cast<std::size_t>(p - begin) + 1;
    // In `"a\"b"` the backslash at 2 moves the scan to 4, past the escaped quote, and the closing
    // quote at 5 gives 6. A backslash as the last byte ends the loop.
    p += 2;  // the backslash and the character it escapes
  }
  return text_.size();
}

std::size_t JsonSpanWalker::value_end(std::size_t pos) const {
  if (pos >= text_.size()) return text_.size();
  const char first = text_[pos];
  if (first == '"') return string_end(pos);
  // Numbers, true, false and null have no closing byte, so they run to the next delimiter or the
  // end of the text.
  if (first != '{' && first != '[') {
    while (pos < text_.size() && !ends_scalar(text_[pos])) ++pos;
    return pos;
  }
  return indexed_container_end(pos);
}

// A stack of open containers pairs each closing bracket with the latest opening one. For
// `{"a":[1]}` the result is {0, 9} and {5, 8}.
void JsonSpanWalker::index_containers() {
  const char* const begin = text_.data();
  const char* const end = begin + text_.size();
  std::vector<std::size_t> unclosed;  // indexes into containers_
  const char* p = begin;
  while ((p = find_quote_or_bracket(p, end)) != end) {
    const auto pos = static_cast<std::size_t>(p - begin);
    switch (*p) {
      case '"':
        p = begin + string_end(pos);
        // `string_end` already points past the string, so the `++p` below must be skipped.
        continue;
      case '{':
      case '[':
        unclosed.push_back(containers_.size());
        // Added when opened, not when closed, which keeps the list sorted by `open` for the binary
        // search. Until its bracket closes, a container counts as reaching the end of the text.
        containers_.push_back(ContainerSpan{pos, text_.size()});
        break;
      default:
        if (!unclosed.empty()) {
          containers_[unclosed.back()].end = pos + 1;
          unclosed.pop_back();
        }
        break;
    }
    ++p;
  }
}

std::size_t JsonSpanWalker::indexed_container_end(std::size_t open) const {
  const auto found = std::lower_bound(
      containers_.begin(), containers_.end(), open,
      [](const ContainerSpan& container, std::size_t at) { return container.open < at; });
  // lower_bound gives the first container at or after `open`, so an exact match has to be checked.
  if (found != containers_.end() && found->open == open) return found->end;
  return scanned_container_end(open);
}

// `pos` must be at an opening bracket, so that depth is 1 before any closing one is met. For
// `[[1],2]` from 0 the depth goes 1, 2, 1, 0 and the result is 7.
std::size_t JsonSpanWalker::scanned_container_end(std::size_t pos) const {
  // Valid JSON closes its brackets in order, so counting them is enough; strings are skipped
  // whole because they may hold brackets.
  const char* const begin = text_.data();
  const char* const end = begin + text_.size();
  std::size_t depth = 0;
  while (pos < text_.size()) {
    pos = static_cast<std::size_t>(find_quote_or_bracket(begin + pos, end) - begin);
    if (pos == text_.size()) break;
    switch (text_[pos]) {
      case '"':
        pos = string_end(pos);
        continue;
      case '{':
      case '[':
        ++depth;
        break;
      default:
        if (--depth == 0) return pos + 1;
        break;
    }
    ++pos;
  }
  return text_.size();
}

}  // namespace quillfen::types
