// Cutting one fuzz input into the pieces a stream arrives in, for the targets whose property is
// "the same whatever the cuts". The input is a cut table, then the stream: its first byte n,
// then n bytes each giving one piece's length (0 gives an empty piece, as a transfer may
// deliver), then the stream itself; what the table leaves over is the last piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quillfen::fuzz {

struct SplitInput {
  std::string_view stream;               // the bytes after the cut table
  std::vector<std::string_view> pieces;  // `stream` cut as the table says; they add up to it
};

SplitInput split_input(const std::uint8_t* data, std::size_t size);

// The length of the longest line of `text` (lines end with "\n"; the unfinished last one
// counts too). A component that bounds the lines it holds between pieces reads a longer line
// only when it arrives whole, so its answer may then depend on the cuts.
std::size_t longest_line_bytes(std::string_view text);

}  // namespace quillfen::fuzz
