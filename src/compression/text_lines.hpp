// The lines of a message text, as byte offsets into it. Every compression component works on
// these so that a line that is kept is copied with exactly the bytes and the line ending
// ("\n", "\r\n" or none for an unterminated last line) it was written with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quillfen::compression {

// One line: its content is text[begin, end), its ending text[end, next) ("", "\n" or "\r\n").
// Offsets are 32-bit: a message has a line for every few dozen bytes, and half-size records
// halve the memory that must be touched per message. Texts of 4 GiB or more are not split.
struct Line {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::uint32_t next = 0;
};

inline constexpr std::size_t max_split_bytes = UINT32_MAX;

// The lines of text in order. A final line ending starts no further line, so "a\n" is one
// line and "" none. A lone "\r" is content. text.size() must be below max_split_bytes.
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
