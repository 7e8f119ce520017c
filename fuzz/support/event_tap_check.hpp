// The property both protocols' event taps are fuzzed for, given an arbitrary event stream cut
// into arbitrary pieces (input: a cut table, then the stream; split_input.hpp). Read through
// the tap as a session reads it, the stream must come out exactly as it went in; and the counts
// and error events it reports must be those it reports for the stream fed in one piece.
// `Tap` is a protocol's event tap, `Usage` what it reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "support/chunk_stream.hpp"
#include "support/split_input.hpp"

namespace quillfen::fuzz {

namespace event_tap_detail {

template <typename Usage>
struct Observed {
  std::optional<Usage> usage;
  int usage_reports = 0;
  int error_events = 0;

  bool operator==(const Observed&) const = default;
};

[[noreturn]] inline void finding(const char* what, std::string_view stream) {
  std::fprintf(stderr, "%s\nstream: %.*s\n", what, static_cast<int>(stream.size()),
               stream.data());
  std::abort();
}

}  // namespace event_tap_detail

template <typename Tap, typename Usage>
int check_event_tap(const std::uint8_t* data, std::size_t size) {
  using event_tap_detail::finding;
  using Observed = event_tap_detail::Observed<Usage>;
  auto on_usage = [](Observed& seen) {
    return typename Tap::UsageCallback([&seen](const Usage& usage) {
      seen.usage = usage;
      ++seen.usage_reports;
    });
  };
  const SplitInput input = split_input(data, size);

  Observed whole;
  {
    Tap tap(nullptr, on_usage(whole), [&whole] { ++whole.error_events; });
    tap.tap(input.stream);
  }

  Observed cut;
  Drained passed;
  {
    Tap tap(std::make_unique<ChunkStream>(input.pieces), on_usage(cut),
            [&cut] { ++cut.error_events; });
    passed = drain(tap, size % 2 == 0);
  }

  if (passed.failed || passed.bytes != input.stream) finding("the tap altered the stream", input.stream);
  if (cut.usage_reports > 1) finding("the counts were reported more than once", input.stream);
  // A line longer than the tap holds is only read when it arrives in one piece.
  if (longest_line_bytes(input.stream) <= Tap::max_pending_line_bytes && !(cut == whole)) {
    finding("the cuts changed what the tap reported", input.stream);
  }
  return 0;
}

}  // namespace quillfen::fuzz
