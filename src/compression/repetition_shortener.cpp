/*
 * Appends three pieces to the output in source order.
 */
#include "compression/repetition_shortener.hpp"

namespace quillfen::compression {

void shorten_repetition(ShortenedText& out, std::size_t begin, std::size_t end) {
  out.copy_lines(begin, begin + 1);
  // Both end lines are copied, so [0, 5) counts 3; line end - 2 always has an ending.
  out.marker(end - 2, "previous line repeated {} more times", end - begin - 2);
  out.copy_lines(end - 1, end);
}

}  // namespace quillfen::compression
