// Serving Responses clients from the local model, fed arbitrary bytes (input: a cut table, then
// the bytes; support/split_input.hpp) as each reader of outside bytes there: the client's
// request, the model's whole answer and its chat stream. The request converter either refuses
// the body or makes a chat request that encodes to JSON; the answer converter always writes a
// JSON object; the stream converter writes well-formed Responses events, numbered, the same whatever cuts
// the chat stream arrives with, and the same read through next() as fed through feed().
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "responses/responses_chat_mapping.hpp"
#include "support/chunk_stream.hpp"
#include "support/event_stream_check.hpp"
#include "support/split_input.hpp"
#include "types/chat_codec.hpp"

namespace {

[[noreturn]] void finding(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "%.*s\ninput: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

// The events with each response's creation time set to 0: the clock may tick between the two
// conversions compared. A "created_at" inside a text is escaped, so only members match.
std::string without_times(std::string_view events) {
  constexpr std::string_view member = "\"created_at\":";
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = events.find(member); at != std::string_view::npos;
       at = events.find(member, copied)) {
    const std::size_t digits = at + member.size();
    out.append(events.substr(copied, digits - copied));
    out += '0';
    copied = std::min(events.find_first_not_of("0123456789", digits), events.size());
  }
  out.append(events.substr(copied));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillfen::fuzz;
  using quillfen::responses::ChatToResponsesEvents;
  const SplitInput input = split_input(data, size);

  if (auto request = quillfen::responses::to_chat_request(input.stream, "local-model")) {
    if (!is_json(quillfen::types::encode_chat_request(*request))) {
      finding("the chat request does not encode to JSON", input.stream);
    }
  }

  const std::string answer = quillfen::responses::to_responses_answer(input.stream, "gpt-local");
  if (!is_json(answer) || answer.front() != '{') finding("the answer is not a JSON object", answer);

  ChatToResponsesEvents whole(nullptr, "gpt-local", 12);
  std::string events = whole.feed(input.stream);
  events += whole.finish();
  if (const std::string fault = event_stream_fault(events, true); !fault.empty()) {
    finding(fault, events);
  }

  ChatToResponsesEvents cut(std::make_unique<ChunkStream>(input.pieces), "gpt-local", 12);
  const Drained drained = drain(cut, false);
  // A line longer than the converter holds is only read when it arrives in one piece.
  if (longest_line_bytes(input.stream) <= ChatToResponsesEvents::max_line_bytes &&
      (drained.failed || without_times(drained.bytes) != without_times(events))) {
    finding("the cuts changed the events", input.stream);
  }
  return 0;
}
