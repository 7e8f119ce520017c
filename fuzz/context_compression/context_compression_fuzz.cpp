// Context compression, fed arbitrary message texts and settings. Input: the first byte sets
// the limits (listing entries, lines per file, diff hunks, column switches), the rest is the
// text. Checked: nothing crashes or hangs; every output line is either a line of the text
// (with ls -l columns kept, byte for byte) or a marker line, in the text's order; the per-kind
// byte counts add up to the output's length; an unchanged result really is unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "compression/text_compressor.hpp"
#include "config/config.hpp"
#include "pipeline/context_compressor.hpp"

namespace {

using quillfen::compression::CompressionResult;
using quillfen::compression::KindStats;

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::vector<std::string_view> whole_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    const std::size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(pos, next - pos));
    pos = next;
  }
  return lines;
}

bool is_marker(std::string_view line) { return line.starts_with("[Output truncated: "); }

// Every output line that is not a marker is the next matching line of the input. The last
// kept line of a text may stand without its ending only where the input's did.
void check_subsequence(std::string_view input, std::string_view output) {
  const auto in = whole_lines(input);
  std::size_t at = 0;
  for (std::string_view line : whole_lines(output)) {
    if (is_marker(line)) continue;
    while (at < in.size() && in[at] != line) ++at;
    if (at == in.size()) fail("an output line is neither a marker nor a line of the input");
    ++at;
  }
}

void check_counts(std::string_view input, const CompressionResult& result) {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  for (const KindStats& k : result.by_kind) {
    before += k.bytes_before;
    after += k.bytes_after;
  }
  if (input.size() - before + after != result.text.size()) fail("byte counts do not add up");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  quillfen::config::TextCompressionConfig config;
  config.max_files_in_listing = data[0];
  config.max_lines_per_file = data[0] & 0x3f;
  config.max_diff_hunks = data[0] & 0x0f;
  config.include_file_sizes = true;
  config.include_timestamps = true;  // kept rows stay byte for byte, so the check below holds
  const quillfen::pipeline::ContextCompressor compressor(config);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const CompressionResult result = compressor.compress(text);
  if (!result.changed) {
    if (!result.text.empty()) fail("an unchanged result carries text");
    for (const KindStats& k : result.by_kind) {
      if (k.blocks != 0) fail("an unchanged result counts shortened blocks");
    }
    return 0;
  }
  check_subsequence(text, result.text);
  check_counts(text, result);

  // With the columns switched off the output is only ever shorter per row; it must not crash.
  config.include_file_sizes = false;
  config.include_timestamps = false;
  const CompressionResult narrow = quillfen::pipeline::ContextCompressor(config).compress(text);
  if (narrow.changed) check_counts(text, narrow);
  return 0;
}
