/*
 * Finds each "\n" with memchr and records the line as three offsets. Each line begins at the
 * `next` of the one before, so together they cover the text without gaps.
 */
#include "compression/text_lines.hpp"

#include <cstring>

namespace quillfen::compression {

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  // A cheap estimate that saves most regrowth on pasted code (about 40 bytes a line).
  lines.reserve(text.size() / 32 + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* hit = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (hit == nullptr) {
      const auto size = static_cast<std::uint32_t>(text.size());
      lines.push_back(Line{static_cast<std::uint32_t>(pos), size, size});
      break;
    }
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    // "a\r\nb" gives {0, 1, 3} and {3, 4, 4}. The first test stops an empty first line from
    // reading before the text.
    const std::size_t end = lf > pos && text[lf - 1] == '\r' ? lf - 1 : lf;
    lines.push_back(Line{static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(end),
                         static_cast<std::uint32_t>(lf + 1)});
    pos = lf + 1;
  }
  return lines;
}

}  // namespace quillfen::compression
