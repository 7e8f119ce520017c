// Context compression, fed arbitrary message texts and line limits. Input: the first byte is the
// line limit, the rest the text. The result is checked against a plain line-by-line reading of
// the documented behaviour (keep the first L lines, each ended by "\n", behind a marker that
// counts all lines), and fits() must agree with compress() leaving the text unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/context_compressor.hpp"

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::size_t end = lf;
    if (end > pos && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(pos, end - pos));
    pos = lf + 1;
  }
  return lines;
}

std::string reference(std::string_view text, std::uint64_t limit) {
  const auto lines = split_lines(text);
  if (lines.size() <= limit) return std::string(text);
  std::string out = "[Output truncated: " + std::to_string(lines.size()) +
                    " lines -> showing first " + std::to_string(limit) + "]\n";
  for (std::uint64_t i = 0; i < limit; ++i) {
    out.append(lines[i]);
    out.push_back('\n');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  quillfen::config::TextCompressionConfig config;
  config.max_files_in_listing = data[0];
  const quillfen::pipeline::ContextCompressor compressor(config);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string got = compressor.compress(text);
  const std::string want = reference(text, config.max_files_in_listing);
  if (got != want) {
    std::fprintf(stderr, "compress differs from the line-by-line reading\n");
    std::abort();
  }
  if (compressor.fits(text) != (got == text)) {
    std::fprintf(stderr, "fits() disagrees with compress()\n");
    std::abort();
  }
  return 0;
}
