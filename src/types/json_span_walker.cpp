#include "types/json_span_walker.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include "types/json_text.hpp"

namespace quillfen::types {
namespace {

namespace json = boost::json;

// A Boost.JSON handler that keeps nothing: the parse only checks the text.
struct Validator {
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

bool ends_scalar(char c) { return c == ',' || c == '}' || c == ']' || is_whitespace(c); }

}  // namespace

Result<JsonSpanWalker, std::string> JsonSpanWalker::create(std::string_view text) {
  json::parse_options options;
  options.max_depth = max_depth;
  json::basic_parser<Validator> parser(options);
  json::error_code ec;
  const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && consumed == text.size()) return JsonSpanWalker(text);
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
  if (kind(value) != JsonKind::String || value.length < 2 || value.end() > text_.size()) return {};
  return decode_json_string(text_.substr(value.offset + 1, value.length - 2));
}

std::size_t JsonSpanWalker::skip_whitespace(std::size_t pos) const {
  while (pos < text_.size() && is_whitespace(text_[pos])) ++pos;
  return pos;
}

std::size_t JsonSpanWalker::string_end(std::size_t open) const {
  std::size_t pos = open + 1;
  while (pos < text_.size()) {
    pos = text_.find_first_of("\"\\", pos);
    if (pos == std::string_view::npos) break;
    if (text_[pos] == '"') return pos + 1;
    pos += 2;  // the backslash and the character it escapes
  }
  return text_.size();
}

std::size_t JsonSpanWalker::value_end(std::size_t pos) const {
  if (pos >= text_.size()) return text_.size();
  const char first = text_[pos];
  if (first == '"') return string_end(pos);
  if (first != '{' && first != '[') {
    while (pos < text_.size() && !ends_scalar(text_[pos])) ++pos;
    return pos;
  }
  // Valid JSON closes its brackets in order, so counting them is enough; strings are skipped
  // whole because they may hold brackets.
  std::size_t depth = 0;
  while (pos < text_.size()) {
    pos = text_.find_first_of("\"{}[]", pos);
    if (pos == std::string_view::npos) break;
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
