/*
 * Partitions a fuzz input into consecutive views of its stream and measures a text's longest line;
 * the views point into the caller's buffer, which must outlive them.
 */
#include "support/split_input.hpp"

#include <algorithm>
#include <cstring>

namespace quillfen::fuzz {

SplitInput split_input(const std::uint8_t* data, std::size_t size) {
  SplitInput input;
  if (size == 0) return input;
  // Capped so that a count larger than the input still parses: the bytes {5, 1, 2} give cut_count
  // 2 and an empty stream.
  const std::size_t cut_count = std::min<std::size_t>(data[0], size - 1);
  const std::uint8_t* cuts = data + 1;
  input.stream = std::string_view(reinterpret_cast<const char*>(data + 1 + cut_count),
                                  size - 1 - cut_count);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < cut_count; ++i) {
    // Clamped to what remains, so lengths past the end give empty pieces: 3, 4, 2 over 5 bytes
    // become 3, 2, 0.
    const std::size_t take = std::min<std::size_t>(cuts[i], input.stream.size() - pos);
    input.pieces.push_back(input.stream.substr(pos, take));
    pos += take;
  }
  if (pos < input.stream.size()) input.pieces.push_back(input.stream.substr(pos));
  return input;
}

std::size_t longest_line_bytes(std::string_view text) {
  std::size_t longest = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    // memchr may not be given a null pointer, even for no bytes: the empty stream's view.
    if (start == text.size()) break;
    const void* lf = std::memchr(text.data() + start, '\n', text.size() - start);
    const std::size_t end =
        lf == nullptr ? text.size()
                      : static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  return longest;
}

}  // namespace quillfen::fuzz
