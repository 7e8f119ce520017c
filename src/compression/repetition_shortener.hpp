// Shortens a run of lines that are equal but for their numbers (log spam, progress lines,
// recursive stack frames) to its first line, a marker and its last line.
#pragma once

#include <cstddef>

#include "compression/shortened_text.hpp"

namespace quillfen::compression {

// [begin, end) holds at least four lines.
void shorten_repetition(ShortenedText& out, std::size_t begin, std::size_t end);

}  // namespace quillfen::compression
