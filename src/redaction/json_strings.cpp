/*
 * Finds where a JSON string literal ends and forwards string encoding to the shared JSON text
 * helper.
 */
#include "redaction/json_strings.hpp"

#include "types/json_text.hpp"

namespace quillfen::redaction {
namespace detail {

std::size_t string_literal_end(std::string_view json, std::size_t open) {
  std::size_t pos = open + 1;
  while (pos < json.size()) {
    const char c = json[pos];
    if (c == '\\') {
      // Steps over the escaped byte as well, so that an escaped quote does not close the literal.
      pos += 2;
    } else if (c == '"') {
      return pos + 1;
    } else {
      ++pos;
    }
  }
  return std::string_view::npos;
}

void append_json_string(std::string& out, std::string_view text) {
  types::append_json_string(out, text);
}

}  // namespace detail
}  // namespace quillfen::redaction
