/*
 * Finds the next structural byte in a range, with SSE2 compares over whole blocks where available
 * and a lookup table elsewhere. Both public functions pass their own byte set and compare to the
 * same block loop. The table and the compare must describe the same bytes, or the result would
 * depend on where a byte falls.
 */
#include "types/json_byte_scan.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillfen::types {
namespace {

using ByteSet = std::array<bool, 256>;

constexpr ByteSet byte_set(std::initializer_list<unsigned char> members) {
  ByteSet set{};
  for (unsigned char c : members) set[c] = true;
  return set;
}

constexpr ByteSet quote_or_backslash = byte_set({'"', '\\'});
constexpr ByteSet quote_or_bracket = byte_set({'"', '{', '}', '[', ']'});

const char* find_in_set(const char* p, const char* end, const ByteSet& set) {
  while (p < end && !set[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

#if defined(__SSE2__)
// Runs `mask_of` over each whole block of sixteen bytes; the bytes after the last whole block
// go through the table.
template <typename MaskOf>
const char* find_by_blocks(const char* p, const char* end, const ByteSet& set, MaskOf mask_of) {
  // Loads only while sixteen bytes remain, so nothing past `end` is read.
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask = _mm_movemask_epi8(mask_of(block));
    // Bit i of the mask stands for byte i, so the lowest set bit is the first hit: mask 0b101000
    // gives p + 3.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
  return find_in_set(p, end, set);
}

__m128i equals(__m128i block, char c) { return _mm_cmpeq_epi8(block, _mm_set1_epi8(c)); }
#endif

}  // namespace

const char* find_quote_or_backslash(const char* p, const char* end) {
#if defined(__SSE2__)
  return find_by_blocks(p, end, quote_or_backslash, [](__m128i block) {
    return _mm_or_si128(equals(block, '"'), equals(block, '\\'));
  });
#else
  return find_in_set(p, end, quote_or_backslash);
#endif
}

const char* find_quote_or_bracket(const char* p, const char* end) {
#if defined(__SSE2__)
  return find_by_blocks(p, end, quote_or_bracket, [](__m128i block) {
    // Setting bit 5 folds '[' onto '{' and ']' onto '}'; no other byte lands on those two.
    const __m128i folded = _mm_or_si128(block, _mm_set1_epi8(0x20));
    // The quote is compared with the unfolded block, because byte 0x02 with bit 5 set becomes 0x22
    // and would pass for a quote.
    return _mm_or_si128(equals(block, '"'), _mm_or_si128(equals(folded, '{'), equals(folded, '}')));
  });
#else
  return find_in_set(p, end, quote_or_bracket);
#endif
}

}  // namespace quillfen::types
