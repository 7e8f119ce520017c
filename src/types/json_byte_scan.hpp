// Finding the next byte of a small set in JSON text, sixteen bytes at a time. The span walker
// skips long strings (pasted files) and whole subtrees with these; byte-by-byte scans with
// `find_first_of` cost a `memchr` over the set per input byte and were most of a request's CPU.
#pragma once

#include <cstddef>

namespace quillfen::types {

// The first `"` or `\` in [p, end), or `end`.
const char* find_quote_or_backslash(const char* p, const char* end);

// The first `"`, `{`, `}`, `[` or `]` in [p, end), or `end`.
const char* find_quote_or_bracket(const char* p, const char* end);

}  // namespace quillfen::types
