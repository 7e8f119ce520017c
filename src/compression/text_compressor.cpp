/*
 * Splits a text into blocks and writes them in order into one output string, each either shortened
 * or copied. Both compress_text overloads end in compress_scanned and differ only in where the
 * line references come from. The shorteners append through one shared ShortenedText, and the
 * growth of the output around each call gives the statistics of that block's kind. A text that is
 * too long, all prose or left as written comes back with `changed` false and no text.
 */
#include "compression/text_compressor.hpp"

#include "compression/diff_shortener.hpp"
#include "compression/file_block_shortener.hpp"
#include "compression/listing_shortener.hpp"
#include "compression/repetition_shortener.hpp"
#include "compression/shortened_text.hpp"

namespace quillfen::compression {

KindStats& KindStats::operator+=(const KindStats& other) {
  blocks += other.blocks;
  bytes_before += other.bytes_before;
  bytes_after += other.bytes_after;
  return *this;
}

// Sums over all kinds before subtracting, so a kind that grew offsets one that shrank. The
// comparison keeps the unsigned difference from wrapping: 100 bytes before and 120 after give 0.
std::uint64_t CompressionResult::bytes_cut() const {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  for (const KindStats& k : by_kind) {
    before += k.bytes_before;
    after += k.bytes_after;
  }
  return before > after ? before - after : 0;
}

// Merges only the counters; `changed` and `text` stay as they were.
void CompressionResult::add_stats(const CompressionResult& other) {
  for (std::size_t i = 0; i < by_kind.size(); ++i) by_kind[i] += other.by_kind[i];
}

namespace {

// Writes one block, shortened or as written; returns whether it was shortened.
bool write_block(ShortenedText& out, const ScannedText& scanned, const Block& block,
                 const Settings& settings, const std::vector<LineReference>& references) {
  switch (block.kind) {
    case BlockKind::Prose:
      out.copy_lines(block.begin, block.end);
      return false;
    case BlockKind::Listing:
      shorten_listing(out, block.begin, block.end, settings.max_listing_entries,
                      ListingColumns{settings.include_file_sizes, settings.include_timestamps});
      return true;
    case BlockKind::File:
      return shorten_file_block(out, block, settings.max_lines_per_file, references);
    case BlockKind::Diff:
      return shorten_diff(out, scanned.diffs[block.diff], settings.max_diff_hunks);
    case BlockKind::Repetition:
      shorten_repetition(out, block.begin, block.end);
      return true;
  }
  // Reached only for a kind without a case above; nothing is written for it.
  return false;
}

bool has_structured_block(const ScannedText& scanned) {
  for (const Block& block : scanned.blocks) {
    if (block.kind != BlockKind::Prose) return true;
  }
  return false;
}

// A File block whose content is longer than the limit, so that it will be cut.
bool needs_references(const ScannedText& scanned, const Settings& settings) {
  // Two lines of the block do not count as content: with a limit of 50, a block of 52 lines needs
  // no references and one of 53 does.
  for (const Block& block : scanned.blocks) {
    if (block.kind == BlockKind::File &&
        block.end - block.begin - 2 > settings.max_lines_per_file) {
      return true;
    }
  }
  return false;
}

// `references` null: found in text, and only when a file block is to be cut.
CompressionResult compress_scanned(std::string_view text, const Settings& settings,
                                   const std::vector<LineReference>* references) {
  CompressionResult result;
  // Line offsets are 32-bit, so a text this long cannot be split and is reported as unchanged.
  if (text.size() >= max_split_bytes) return result;  // far beyond any request body
  const ScannedText scanned = scan_blocks(text, settings.max_listing_entries);
  if (!has_structured_block(scanned)) return result;  // all prose: nothing to write

  // Declared outside the branch because `references` may point to it until the last block is
  // written.
  std::vector<LineReference> found;
  if (references == nullptr) {
    if (needs_references(scanned, settings)) found = find_line_references(text);
    references = &found;
  }
  std::string out;
  out.reserve(text.size());
  ShortenedText writer(text, scanned.lines, out);
  for (const Block& block : scanned.blocks) {
    const std::size_t before = out.size();
    // A block that was not shortened is already in the output by now; only its statistics are
    // skipped.
    if (!write_block(writer, scanned, block, settings, *references)) continue;
    KindStats& stats = result.by_kind[static_cast<std::size_t>(block.kind)];
    ++stats.blocks;
    stats.bytes_before += scanned.lines[block.end - 1].next - scanned.lines[block.begin].begin;
    stats.bytes_after += out.size() - before;
    result.changed = true;
  }
  if (result.changed) result.text = std::move(out);
  return result;
}

}  // namespace

CompressionResult compress_text(std::string_view text, const Settings& settings,
                                const std::vector<LineReference>& references) {
  return compress_scanned(text, settings, &references);
}

CompressionResult compress_text(std::string_view text, const Settings& settings) {
  return compress_scanned(text, settings, nullptr);
}

}  // namespace quillfen::compression
