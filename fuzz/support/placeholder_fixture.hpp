// The placeholder table the restorer targets restore from: a request's redaction that found
// three secrets, one of them needing every JSON escape. Their placeholders are
// "[REDACTED:password#1]", "[REDACTED:aws_access_key#2]" and "[REDACTED:token#3]", which the
// targets' dictionaries and seeds use.
#pragma once

#include <string_view>

#include "redaction/placeholder_table.hpp"

namespace quillfen::fuzz {

inline redaction::PlaceholderTable fixture_placeholders() {
  redaction::PlaceholderTable table;
  table.placeholder("password", "Zq\"8\\rT\n2wL");
  table.placeholder("aws_access_key", "AKIAIOSFODNN7EXAMPLE");
  table.placeholder("token", "caf\xc3\xa9\x01</script>");
  return table;
}

// Whether `bytes` could name a placeholder to a restorer: the bytes that start one, raw or
// with the bracket escaped.
inline bool may_hold_placeholder(std::string_view bytes) {
  return bytes.find('[') != std::string_view::npos ||
         bytes.find("\\u005b") != std::string_view::npos ||
         bytes.find("\\u005B") != std::string_view::npos;
}

}  // namespace quillfen::fuzz
