// Splits a message's text into blocks in one forward pass over its lines: prose, listings,
// file contents (fenced code and tag-wrapped attachments), unified diffs and runs of repeated
// lines. Recognition errs on the side of keeping: whatever is only probably one of the
// structured kinds is prose. Used by compress_text, and by tests that check prose survives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "compression/diff_reader.hpp"
#include "compression/text_lines.hpp"

namespace quillfen::compression {

enum class BlockKind : unsigned char { Prose, Listing, File, Diff, Repetition };
inline constexpr std::size_t block_kind_count = 5;

// "prose", "listing", "file", "diff", "repetition".
std::string_view to_string(BlockKind kind);

struct Block {
  BlockKind kind = BlockKind::Prose;
  std::size_t begin = 0;  // first line
  std::size_t end = 0;    // one past the last line
  // File: the fence or tag lines are `begin` and `end - 1`; the file's name as its info
  // string or tag gives it, empty when unknown.
  std::string_view name;
  std::size_t diff = 0;  // Diff: index into ScannedText::diffs
};

struct ScannedText {
  std::vector<Line> lines;
  std::vector<Block> blocks;  // in order, covering every line exactly once
  std::vector<DiffBlock> diffs;
};

// A listing needs more than `listing_limit` consecutive entry lines. The result holds views
// into text (block names), so text must outlive it. text.size() must be below max_split_bytes.
ScannedText scan_blocks(std::string_view text, std::uint64_t listing_limit);

}  // namespace quillfen::compression
