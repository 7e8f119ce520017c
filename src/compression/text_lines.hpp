// The lines of a message text, as byte offsets into it. Every compression component works on
// these so that a line that is kept is copied with exactly the bytes and the line ending
// ("\n", "\r\n" or none for an unterminated last line) it was written with.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quillfen::compression {

// One line: its content is text[begin, end), its ending text[end, next) ("", "\n" or "\r\n").
struct Line {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t next = 0;
};

// The lines of text in order. A final line ending starts no further line, so "a\n" is one
// line and "" none. A lone "\r" is content.
std::vector<Line> split_lines(std::string_view text);

inline std::string_view content_of(std::string_view text, const Line& line) {
  return text.substr(line.begin, line.end - line.begin);
}
inline std::string_view ending_of(std::string_view text, const Line& line) {
  return text.substr(line.end, line.next - line.end);
}
// Content and ending together.
inline std::string_view whole_of(std::string_view text, const Line& line) {
  return text.substr(line.begin, line.next - line.begin);
}

}  // namespace quillfen::compression
