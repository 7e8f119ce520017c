// The Messages event tap, fed an arbitrary event stream cut into arbitrary pieces (input: a
// cut table, then the stream; support/split_input.hpp). Read through the tap as a session reads
// it, the stream must come out exactly as it went in; and the counts and error events it reports
// must be those it reports for the stream fed in one piece.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "messages/messages_event_tap.hpp"
#include "support/chunk_stream.hpp"
#include "support/split_input.hpp"

namespace {

using quillfen::messages::MessagesEventTap;
using quillfen::messages::MessagesUsage;

struct Observed {
  std::optional<MessagesUsage> usage;
  int usage_reports = 0;
  int error_events = 0;

  bool operator==(const Observed&) const = default;
};

MessagesEventTap::UsageCallback on_usage(Observed& seen) {
  return [&seen](const MessagesUsage& usage) {
    seen.usage = usage;
    ++seen.usage_reports;
  };
}

[[noreturn]] void finding(const char* what, std::string_view stream) {
  std::fprintf(stderr, "%s\nstream: %.*s\n", what, static_cast<int>(stream.size()),
               stream.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillfen::fuzz;
  const SplitInput input = split_input(data, size);

  Observed whole;
  {
    MessagesEventTap tap(nullptr, on_usage(whole), [&whole] { ++whole.error_events; });
    tap.tap(input.stream);
  }

  Observed cut;
  Drained passed;
  {
    MessagesEventTap tap(std::make_unique<ChunkStream>(input.pieces), on_usage(cut),
                         [&cut] { ++cut.error_events; });
    passed = drain(tap, size % 2 == 0);
  }

  if (passed.failed || passed.bytes != input.stream) finding("the tap altered the stream", input.stream);
  if (cut.usage_reports > 1) finding("the counts were reported more than once", input.stream);
  // A line longer than the tap holds is only read when it arrives in one piece.
  if (longest_line_bytes(input.stream) <= MessagesEventTap::max_pending_line_bytes &&
      !(cut == whole)) {
    finding("the cuts changed what the tap reported", input.stream);
  }
  return 0;
}
