// What every event stream Quillfen writes itself (the Messages and Responses streams made from
// a local model's chat stream) must look like to a client: events of exactly an "event: <type>"
// line and a "data: <JSON object>" line whose "type" is that name, each ended by a blank line;
// with `numbered`, each data also carries a sequence_number counting up from 0 (Responses).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillfen::fuzz {

// Empty when `events` is well formed, else what is wrong with it.
std::string event_stream_fault(std::string_view events, bool numbered);

// Whether `text` is one JSON value (with Boost.JSON, nesting up to `max_depth`).
bool is_json(std::string_view text, std::size_t max_depth = 1024);

}  // namespace quillfen::fuzz
