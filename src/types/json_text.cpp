#include "types/json_text.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillfen::types {

namespace {

// 0: copied as is; otherwise the character after the backslash ('u' for the \u00XX form).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr std::array<char, 256> escape_table = make_escape_table();

// Marks (high bit of the byte) each of the eight bytes of `word` that is a quote, a backslash or
// below 0x20. Long message texts are mostly plain, so testing eight bytes at a time keeps the
// writer near memcpy speed. The bit tricks can also mark a byte above a real hit, never below
// one, so the lowest mark is always exact.
inline std::uint64_t escape_marks(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t below_space = (word - ones * 0x20) & ~word;
  const std::uint64_t quote = word ^ (ones * '"');
  const std::uint64_t backslash = word ^ (ones * '\\');
  const std::uint64_t has_quote = (quote - ones) & ~quote;
  const std::uint64_t has_backslash = (backslash - ones) & ~backslash;
  return (below_space | has_quote | has_backslash) & highs;
}

// The next byte at or after `p` that needs an escape, or `end`.
inline const char* next_to_escape(const char* p, const char* const end) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      const std::uint64_t marks = escape_marks(word);
      if (marks != 0) return p + (std::countr_zero(marks) >> 3);
      p += 8;
    }
  }
  while (p < end && escape_table[static_cast<unsigned char>(*p)] == 0) ++p;
  return p;
}

constexpr char hex_digits[] = "0123456789abcdef";

// Rewrites the exponent form that std::to_chars picks for very small or large values
// ("1e-07", "3.4028235e+38") as plain digits with the same significant digits.
void append_exponent_as_fixed(std::string& out, std::string_view sci) {
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  const std::size_t e = sci.find('e');
  char digits[40];
  std::size_t n = 0;
  for (; i < e; ++i) {
    if (sci[i] != '.' && n < sizeof digits) digits[n++] = sci[i];
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // Digits before the decimal point.
  const long point = static_cast<long>(exponent) + 1;
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, n);
  } else if (static_cast<std::size_t>(point) >= n) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(point) - n, '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, n - static_cast<std::size_t>(point));
  }
}

template <typename Float>
void append_fixed_shortest_impl(std::string& out, Float value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  if (text.find('e') == std::string_view::npos) {
    out.append(text);
  } else {
    append_exponent_as_fixed(out, text);
  }
}

inline bool ends_scalar(char c) {
  return c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
         c == ':';
}

}  // namespace

namespace {

// Writes the escape of the byte at `p` (a quote, a backslash or a control character) at `w`.
char* write_escape(char* w, unsigned char c) {
  const char escape = escape_table[c];
  *w++ = '\\';
  *w++ = escape;
  if (escape == 'u') {
    *w++ = '0';
    *w++ = '0';
    *w++ = hex_digits[c >> 4];
    *w++ = hex_digits[c & 0xf];
  }
  return w;
}

#if defined(__SSE2__)
// Bit i set when byte i of the block needs an escape: a quote, a backslash, or below 0x20.
inline unsigned escape_mask(__m128i block) {
  const __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
  const __m128i control =
      _mm_cmpeq_epi8(_mm_max_epu8(block, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
}

// Most bytes the escapes of `text` add: every byte to escape counted at its longest form
// (\u00XX) would over-reserve a pasted file by four bytes per line, so control bytes are
// counted apart. Matches are summed sixteen at a time (one byte each, added up by SAD).
std::size_t escape_room(const char* p, const char* const end) {
  const __m128i one = _mm_set1_epi8(1);
  const __m128i zero = _mm_setzero_si128();
  __m128i escaped_sum = zero;
  __m128i control_sum = zero;
  for (; end - p >= 16; p += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control =
        _mm_cmpeq_epi8(_mm_max_epu8(block, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f));
    const __m128i escaped =
        _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                           _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))));
    control_sum = _mm_add_epi64(control_sum, _mm_sad_epu8(_mm_and_si128(control, one), zero));
    escaped_sum = _mm_add_epi64(escaped_sum, _mm_sad_epu8(_mm_and_si128(escaped, one), zero));
  }
  const auto lanes = [](__m128i sum) {
    return static_cast<std::size_t>(_mm_cvtsi128_si64(sum)) +
           static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
  };
  std::size_t escaped = lanes(escaped_sum);
  std::size_t controls = lanes(control_sum);
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20) ++controls;
    if (escape_table[c] != 0) ++escaped;
  }
  // `escaped` counts the control bytes too: each of them adds at most five bytes.
  return escaped + controls * 4;
}
#endif

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
#if defined(__SSE2__)
  // Code and logs escape a byte every few dozen: sixteen bytes are copied at a time whatever
  // they hold, and those up to the first byte to escape are kept. The room is reserved once
  // (with a block of slack for the whole-block stores) and trimmed at the end.
  constexpr std::size_t block = 16;
  const std::size_t start = out.size();
  out.resize(start + 1 + text.size() + escape_room(p, end) + 1 + block);
  char* w = out.data() + start;
  *w++ = '"';
  while (end - p >= static_cast<std::ptrdiff_t>(block)) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), bytes);
    const unsigned mask = escape_mask(bytes);
    if (mask == 0) {
      p += block;
      w += block;
      continue;
    }
    const int before = std::countr_zero(mask);
    p += before;
    w = write_escape(w + before, static_cast<unsigned char>(*p));
    ++p;
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (escape_table[c] == 0) {
      *w++ = *p;
    } else {
      w = write_escape(w, c);
    }
  }
  *w++ = '"';
  out.resize(static_cast<std::size_t>(w - out.data()));
#else
  // Growing the string once and writing through a pointer keeps each escape to a few stores
  // instead of two checked appends.
  std::size_t extra = 0;
  for (const char* q = next_to_escape(p, end); q != end; q = next_to_escape(q + 1, end)) {
    extra += escape_table[static_cast<unsigned char>(*q)] == 'u' ? 5 : 1;
  }
  const std::size_t start = out.size();
  out.resize(start + text.size() + extra + 2);
  char* w = out.data() + start;
  *w++ = '"';
  const char* run = p;
  for (const char* q = next_to_escape(run, end); q != end; q = next_to_escape(run, end)) {
    if (q != run) std::memcpy(w, run, static_cast<std::size_t>(q - run));
    w = write_escape(w + (q - run), static_cast<unsigned char>(*q));
    run = q + 1;
  }
  if (end != run) std::memcpy(w, run, static_cast<std::size_t>(end - run));
  w += end - run;
  *w = '"';
#endif
}

void append_fixed_shortest(std::string& out, float value) {
  append_fixed_shortest_impl(out, value);
}

void append_fixed_shortest(std::string& out, double value) {
  append_fixed_shortest_impl(out, value);
}

std::size_t append_compact_value(std::string& out, std::string_view text, std::size_t start) {
  const std::size_t n = text.size();
  std::size_t i = start;
  int depth = 0;
  while (i < n) {
    const char c = text[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++i;
        continue;
      case '"': {
        std::size_t j = i + 1;
        while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        j = j < n ? j + 1 : n;
        out.append(text.data() + i, j - i);
        i = j;
        if (depth == 0) return i;
        continue;
      }
      case '{':
      case '[':
        ++depth;
        out.push_back(c);
        ++i;
        continue;
      case '}':
      case ']':
        --depth;
        out.push_back(c);
        ++i;
        if (depth <= 0) return i;
        continue;
      case ',':
      case ':':
        out.push_back(c);
        ++i;
        continue;
      default: {
        std::size_t j = i;
        while (j < n && !ends_scalar(text[j])) ++j;
        out.append(text.data() + i, j - i);
        i = j;
        if (depth == 0) return i;
        continue;
      }
    }
  }
  return i;
}

// ---- decoding string literals ----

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

// What a one-letter escape stands for; any other byte after a backslash stands for itself
// (`\"`, `\\`, `\/`, and what an invalid text may hold).
constexpr std::array<char, 256> unescaped = [] {
  std::array<char, 256> table{};
  for (std::size_t c = 0; c < table.size(); ++c) table[c] = static_cast<char>(c);
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

}  // namespace

std::string decode_json_string(std::string_view body) {
  // Every byte read writes at most one byte (an escape is at least as long as what it stands
  // for), so the text fits in the body's length plus one block of slack for whole-block copies,
  // and is written through a pointer without checks. Only an invalid `\u` (two bytes read as a
  // three-byte replacement character) breaks that rule; its branch makes room.
  constexpr std::size_t block = 16;
  std::string out(body.size() + block, '\0');
  char* w = out.data();
  const char* const begin = body.data();
  const char* const end = begin + body.size();
  const char* p = begin;
  while (p < end) {
#if defined(__SSE2__)
    // Copy sixteen bytes at a time, whatever they hold, and keep those before the first
    // backslash: a pasted file has an escape every few dozen bytes.
    if (end - p >= static_cast<std::ptrdiff_t>(block)) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), bytes);
      const int backslashes = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
      if (backslashes == 0) {
        p += block;
        w += block;
        continue;
      }
      const int before = __builtin_ctz(static_cast<unsigned>(backslashes));
      p += before;
      w += before;
    } else
#endif
    {
      const auto* slash =
          static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
      const char* const run_end = slash == nullptr ? end : slash;
      std::memcpy(w, p, static_cast<std::size_t>(run_end - p));
      w += run_end - p;
      p = run_end;
      if (p == end) break;
    }
    // `p` is at a backslash.
    if (p + 1 >= end) {  // a lone backslash at the very end is kept as it is
      *w++ = '\\';
      break;
    }
    if (p[1] != 'u') {
      *w++ = unescaped[static_cast<unsigned char>(p[1])];
      p += 2;
      continue;
    }
    std::size_t next = 0;
    const unsigned long code_point =
        unicode_escape(body, static_cast<std::size_t>(p - begin), next);
    std::string encoded;  // at most four bytes: no allocation
    append_utf8(encoded, code_point);
    const auto used = static_cast<std::size_t>(w - out.data());
    if (used + encoded.size() + (end - (begin + next)) + block > out.size()) {
      out.resize(used + encoded.size() + static_cast<std::size_t>(end - (begin + next)) + block);
      w = out.data() + used;
    }
    std::memcpy(w, encoded.data(), encoded.size());
    w += encoded.size();
    p = begin + next;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

bool is_json_zero(std::string_view text) {
  if (text.empty() || !(text.front() == '-' || (text.front() >= '0' && text.front() <= '9'))) {
    return false;
  }
  double value = 1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value == 0;
}

}  // namespace quillfen::types
