// Where the protocol handlers meet the request history: a record started when a request's body
// is in, and finished with the answer — at once for a whole answer, at the end of the body
// for a streamed one (its bytes counted as they go, a failure or a client that went away
// noted). One code path for the three protocols and both HTTP versions.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "history/request_record.hpp"
#include "http/message.hpp"
#include "server/app_state.hpp"
#include "server/metrics_hooks.hpp"

namespace quillfen::server {

// A new record for `timing`'s request, or null when history is off. protocol: "chat",
// "messages", "responses".
std::shared_ptr<history::RequestRecord> start_record(const AppState& state,
                                                     std::string_view protocol,
                                                     std::string_view model, bool stream,
                                                     bool bypass, std::uint64_t bytes_in,
                                                     const RequestTiming& timing);

// The answer as it goes to the client, its record finished now or when its body ends.
http::Response finish_record(const RequestTiming& timing, http::Response response);

// The Content-Length the client sent, or 0.
std::uint64_t declared_body_bytes(const http::Request& request);

}  // namespace quillfen::server
