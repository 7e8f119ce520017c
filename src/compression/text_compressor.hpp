// Context compression of one message text: finds the bulky, structured blocks (listings, file
// contents, diffs, repeated lines) and shortens them behind marker lines; prose is never
// touched. Used by the pipeline's ContextCompressor on the messages of remote routes, and by
// the benchmarks, tests and fuzz target directly.
//
// Pure functions over their arguments: safe to call from any number of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compression/block_scanner.hpp"
#include "compression/line_references.hpp"

namespace quillfen::compression {

struct Settings {
  std::uint64_t max_listing_entries = 20;  // a listing needs more lines than this
  std::uint64_t max_lines_per_file = 50;
  std::uint64_t max_diff_hunks = 10;
  bool include_file_sizes = true;   // the size column of ls -l rows
  bool include_timestamps = false;  // the date and time columns of ls -l rows
};

// What shortening did to the blocks of one kind.
struct KindStats {
  std::uint64_t blocks = 0;        // blocks shortened
  std::uint64_t bytes_before = 0;  // their bytes as written
  std::uint64_t bytes_after = 0;   // their bytes after shortening, markers included
  KindStats& operator+=(const KindStats& other);
};

struct CompressionResult {
  bool changed = false;
  std::string text;                                   // the compressed text; empty unless `changed`
  std::array<KindStats, block_kind_count> by_kind{};  // indexed by BlockKind

  const KindStats& of(BlockKind kind) const { return by_kind[static_cast<std::size_t>(kind)]; }
  // Bytes before minus bytes after over every shortened block; 0 when the result is longer.
  std::uint64_t bytes_cut() const;
  // Adds another text's statistics (the parts of one message, the messages of one request).
  void add_stats(const CompressionResult& other);
};

// Compresses text. `references` are the line references of the whole message (see
// find_line_references); a message in several parts passes the references of all of them.
CompressionResult compress_text(std::string_view text, const Settings& settings,
                                const std::vector<LineReference>& references);

// compress_text with the references found in text itself (looked for only when a file block
// is long enough to be cut).
CompressionResult compress_text(std::string_view text, const Settings& settings);

}  // namespace quillfen::compression
