// Serving Messages clients from the local model, fed arbitrary bytes (input: a cut table, then
// the bytes; support/split_input.hpp) as each reader of outside bytes there: the client's
// request, the model's whole answer and its chat stream. The request converter either refuses
// the body or makes a chat request that encodes to JSON; the answer converter always writes a
// JSON object; the stream converter writes well-formed Messages events, the same whatever cuts
// the chat stream arrives with, and the same read through next() as fed through feed().
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "messages/chat_mapping.hpp"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillfen::fuzz;
  using quillfen::messages::ChatToMessagesEvents;
  const SplitInput input = split_input(data, size);

  if (auto request = quillfen::messages::to_chat_request(input.stream, "local-model")) {
    if (!is_json(quillfen::types::encode_chat_request(*request))) {
      finding("the chat request does not encode to JSON", input.stream);
    }
  }

  const std::string answer = quillfen::messages::to_messages_answer(input.stream, "claude-local");
  if (!is_json(answer) || answer.front() != '{') finding("the answer is not a JSON object", answer);

  ChatToMessagesEvents whole(nullptr, "claude-local", 12);
  std::string events = whole.feed(input.stream);
  events += whole.finish();
  if (const std::string fault = event_stream_fault(events, false); !fault.empty()) {
    finding(fault, events);
  }

  ChatToMessagesEvents cut(std::make_unique<ChunkStream>(input.pieces), "claude-local", 12);
  const Drained drained = drain(cut, false);
  // A line longer than the converter holds is only read when it arrives in one piece.
  if (longest_line_bytes(input.stream) <= ChatToMessagesEvents::max_line_bytes &&
      (drained.failed || drained.bytes != events)) {
    finding("the cuts changed the events", input.stream);
  }
  return 0;
}
