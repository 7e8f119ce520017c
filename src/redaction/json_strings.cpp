#include "redaction/json_strings.hpp"

#include "types/json_text.hpp"

namespace quillfen::redaction {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `pos`, or -1 when there are not four.
long hex4(std::string_view text, std::size_t pos) {
  if (pos + 4 > text.size()) return -1;
  long value = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr unsigned long replacement_character = 0xFFFD;

// The code point of the \u escape at `pos` (the backslash), joining a surrogate pair; sets
// `next` past what was read.
unsigned long unicode_escape(std::string_view body, std::size_t pos, std::size_t& next) {
  const long high = hex4(body, pos + 2);
  next = pos + 6;
  if (high < 0) {
    next = pos + 2;
    return replacement_character;
  }
  if (high < 0xD800 || high > 0xDFFF) return static_cast<unsigned long>(high);
  if (high >= 0xDC00) return replacement_character;  // a low surrogate on its own
  if (body.substr(next, 2) != "\\u") return replacement_character;
  const long low = hex4(body, next + 2);
  if (low < 0xDC00 || low > 0xDFFF) return replacement_character;
  next += 6;
  return 0x10000 + ((static_cast<unsigned long>(high) - 0xD800) << 10) +
         (static_cast<unsigned long>(low) - 0xDC00);
}

char simple_escape(char c) {
  switch (c) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return c;  // " \ /
  }
}

}  // namespace

std::string decode_json_string(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t slash = body.find('\\', pos);
    if (slash == std::string_view::npos || slash + 1 >= body.size()) {
      out.append(body.substr(pos));
      break;
    }
    out.append(body.substr(pos, slash - pos));
    if (body[slash + 1] == 'u') {
      append_utf8(out, unicode_escape(body, slash, pos));
    } else {
      out.push_back(simple_escape(body[slash + 1]));
      pos = slash + 2;
    }
  }
  return out;
}

namespace detail {

std::size_t string_literal_end(std::string_view json, std::size_t open) {
  std::size_t pos = open + 1;
  while (pos < json.size()) {
    const char c = json[pos];
    if (c == '\\') {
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
