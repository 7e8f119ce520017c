// What the cache needs to know about an answer before it keeps it: whether a streamed answer
// ended the way a complete answer of its protocol ends — chat completions with `data: [DONE]`,
// Messages with `message_stop`, Responses with `response.completed` — with no error event on
// the way, and how many tokens the answer's usage reports (what a later hit saves).
//
// Pure functions over the bytes as they arrived; run on the cache's writer thread, never on a
// request's path. Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "metrics/registry.hpp"

namespace quillfen::cache {

struct AnswerFacts {
  // A whole answer is always complete; a stream only when it reached its protocol's end
  // marker and reported no error.
  bool complete = false;
  // Input (prompt-cache reads and writes included) plus output, as the answer's usage says;
  // 0 when it says nothing.
  std::uint64_t tokens = 0;
};

// A server-sent event stream, as relayed.
AnswerFacts inspect_stream(metrics::Protocol protocol, std::string_view events);

// A whole JSON answer.
AnswerFacts inspect_whole(std::string_view body);

}  // namespace quillfen::cache
