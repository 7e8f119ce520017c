// Writing the secrets back into a streamed answer as it passes, fed an arbitrary event stream
// cut into arbitrary pieces (input: one control byte, then a cut table and the stream;
// support/split_input.hpp). Whatever the cuts, the restorer must send what it sends for the
// stream in one piece, and restore as many placeholders; without placeholders to restore (an
// empty table, or a stream with no bracket to start one) what it sends is the stream itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "redaction/event_stream_restorer.hpp"
#include "support/placeholder_fixture.hpp"
#include "support/split_input.hpp"

namespace {

[[noreturn]] void finding(const char* what, std::string_view stream) {
  std::fprintf(stderr, "%s\nstream: %.*s\n", what, static_cast<int>(stream.size()),
               stream.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillfen::fuzz;
  using quillfen::redaction::EventStreamRestorer;
  using quillfen::redaction::PlaceholderTable;
  if (size == 0) return 0;
  const PlaceholderTable table = (data[0] & 1) != 0 ? fixture_placeholders() : PlaceholderTable();
  const SplitInput input = split_input(data + 1, size - 1);

  EventStreamRestorer whole(table);
  std::string whole_out = whole.feed(input.stream);
  whole_out += whole.finish();

  EventStreamRestorer cut(table);
  std::string cut_out;
  for (std::string_view piece : input.pieces) cut_out += cut.feed(piece);
  cut_out += cut.finish();

  if ((table.empty() || !may_hold_placeholder(input.stream)) && whole_out != input.stream) {
    finding("a stream without placeholders was altered", input.stream);
  }
  // A line longer than the restorer holds passes unexamined, so it is only read when whole.
  if (longest_line_bytes(input.stream) <= EventStreamRestorer::max_line_bytes &&
      (cut_out != whole_out || cut.restored() != whole.restored())) {
    finding("the cuts changed what the restorer sent", input.stream);
  }
  return 0;
}
