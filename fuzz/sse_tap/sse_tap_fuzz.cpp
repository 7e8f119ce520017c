// The SSE tap, fed an arbitrary event stream cut into arbitrary chunks. Input: a cut table
// (first byte n, then n bytes of chunk lengths), then the stream. Whatever the cuts, the tap
// must count exactly what it counts when the stream arrives in one piece.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "server/sse_tap.hpp"

namespace {

using quillfen::server::Locked;
using quillfen::server::SseTapStream;
using quillfen::server::Stats;

bool same_counts(const Stats& a, const Stats& b) {
  if (a.stream_input_tokens != b.stream_input_tokens ||
      a.stream_output_tokens != b.stream_output_tokens || a.per_model.size() != b.per_model.size()) {
    return false;
  }
  for (const auto& [name, model] : a.per_model) {
    auto it = b.per_model.find(name);
    if (it == b.per_model.end() || it->second.input_tokens != model.input_tokens ||
        it->second.output_tokens != model.output_tokens) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut_count = std::min<std::size_t>(data[0], size - 1);
  const std::uint8_t* cuts = data + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1 + cut_count),
                                size - 1 - cut_count);

  auto whole_stats = std::make_shared<Locked<Stats>>();
  SseTapStream whole("m", nullptr, whole_stats);
  whole.tap(stream);

  auto cut_stats = std::make_shared<Locked<Stats>>();
  SseTapStream cut("m", nullptr, cut_stats);
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < stream.size(); ++i) {
    const std::size_t length = i < cut_count ? cuts[i] : stream.size() - pos;
    const std::size_t take = std::min(length, stream.size() - pos);
    cut.tap(stream.substr(pos, take));
    pos += take;
  }

  // Lines longer than the tap's pending-line bound are only examined when whole in one chunk.
  bool long_line = false;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i <= stream.size() && !long_line; ++i) {
    if (i == stream.size() || stream[i] == '\n') {
      long_line = i - line_start > SseTapStream::max_pending_line_bytes;
      line_start = i + 1;
    }
  }
  if (!long_line && !same_counts(whole_stats->value, cut_stats->value)) {
    std::fprintf(stderr, "chunking changed the counts: whole %llu/%llu, cut %llu/%llu\n",
                 static_cast<unsigned long long>(whole_stats->value.stream_input_tokens),
                 static_cast<unsigned long long>(whole_stats->value.stream_output_tokens),
                 static_cast<unsigned long long>(cut_stats->value.stream_input_tokens),
                 static_cast<unsigned long long>(cut_stats->value.stream_output_tokens));
    std::abort();
  }
  return 0;
}
