/*
 * Judges candidate strings by their characters alone: class predicates and run limits find where a
 * token starts and ends, while entropy, the placeholder lists and the checksum tell a plausible
 * secret from filler. Character tests compare ASCII ranges directly, so the locale has no
 * influence. No state is shared between calls except the CRC table, which is built once and then
 * only read.
 */
#include "redaction/text_checks.hpp"

#include <array>
#include <cmath>
#include <string>

namespace quillfen::redaction {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text is folded to lower case, so the needle must already be lower case or it cannot
// match. The same holds for the word given to equals_ci.
bool contains_ci(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && lower(text[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

bool equals_ci(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != word[i]) return false;
  }
  return true;
}

// The common reflected CRC-32: the table holds the remainder for each byte value, and the register
// is inverted before the first byte and after the last. The static table is filled on the first
// call, which C++ guarantees happens once even with several threads.
std::uint32_t crc32(std::string_view data) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

constexpr std::string_view base62_digits =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_upper_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }
bool is_base64url(char c) { return is_alnum(c) || c == '_' || c == '-'; }
bool is_base64(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; }
bool is_token_char(char c) { return is_base64url(c) || c == '.'; }
bool is_identifier_char(char c) { return is_token_char(c); }

std::size_t run_end(std::string_view text, std::size_t pos, CharClass cls) {
  while (pos < text.size() && cls(text[pos])) ++pos;
  // If pos is at or past the end, or its character is outside the class, pos comes back unchanged
  // and the run is empty.
  return pos;
}

bool starts_token(std::string_view text, std::size_t pos, CharClass cls) {
  if (pos == 0 || !cls(text[pos - 1])) return true;
  // In the JSON text \nabc the token starts at 2. The n before it belongs to the class, but the
  // backslash before that n makes it an escape, so 2 is a boundary.
  if (pos >= 2 && text[pos - 2] == '\\') {
    char c = text[pos - 1];
    return c == 'n' || c == 'r' || c == 't';
  }
  return false;
}

double entropy_bits(std::string_view value) {
  if (value.empty()) return 0.0;
  std::array<std::size_t, 256> counts{};
  // The unsigned type keeps bytes above 127 inside the 256 counters.
  for (unsigned char c : value) ++counts[c];
  double bits = 0.0;
  const double n = static_cast<double>(value.size());
  for (std::size_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / n;
    // Each distinct character adds its share of the sum: "aabb" gives 1.0, eight different
    // characters give 3.0.
    bits -= p * std::log2(p);
  }
  return bits;
}

bool is_placeholder(std::string_view value) {
  static constexpr std::string_view fragments[] = {
      "example", "changeme", "change_me", "change-me", "placeholder", "xxxx", "****", "....",
      "${",      "{{",       "<your",     "your_",     "your-",       "your.", "redacted", "dummy",
      "sample",  "secret_here", "_here>"};
  // Fragments reject a value wherever they occur in it, the words below only as the whole value:
  // "token" is refused, "mytoken1" is not refused by that list.
  for (std::string_view f : fragments) {
    if (contains_ci(value, f)) return true;
  }
  static constexpr std::string_view words[] = {
      "password", "passwd", "secret", "token", "changeit", "admin", "root", "test", "null",
      "none",     "true",   "false",  "undefined", "pass", "string", "hunter2"};
  for (std::string_view w : words) {
    if (equals_ci(value, w)) return true;
  }
  if (value.size() >= 2 && value.front() == '<' && value.back() == '>') return true;
  if (value.size() >= 2 && value.front() == '%' && value.back() == '%') return true;
  if (!value.empty() && value.front() == '$') return true;  // a shell or env variable
  // One character repeated ("aaaaaaaa", "00000000").
  bool same = true;
  // The flag starts true, so an empty value also counts as a placeholder.
  for (char c : value) same = same && c == value.front();
  return same;
}

void crc32_base62(std::string_view entropy, char out[6]) {
  std::uint32_t value = crc32(entropy);
  // Digits are filled from the right, which pads with zeros: a CRC of 63 gives "000011". Six
  // digits hold any 32-bit value, since 62^6 exceeds 2^32. No terminating null is written.
  for (int i = 5; i >= 0; --i) {
    out[i] = base62_digits[value % 62];
    value /= 62;
  }
}

bool has_valid_crc32_suffix(std::string_view token) {
  // 4 prefix, 30 random and 6 checksum characters. Checking the length first keeps both substr
  // calls in range.
  if (token.size() != 40) return false;
  char expected[6];
  crc32_base62(token.substr(4, 30), expected);
  return token.substr(34) == std::string_view(expected, 6);
}

bool decode_base64url(std::string_view in, std::string& out) {
  out.clear();
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : in) {
    int v = base64url_value(c);
    if (v < 0) return false;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Each character adds 6 bits and a byte leaves once 8 are there; "TQ" gives "M" and its 4
    // spare bits are dropped. Bits already written shift out of the unsigned buffer harmlessly. On
    // a bad character, out keeps what was decoded so far.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return true;
}

}  // namespace quillfen::redaction
