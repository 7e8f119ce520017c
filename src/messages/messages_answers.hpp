// The answers Quillfen writes itself on the Messages path, in the Messages wire form: error
// bodies ({"type":"error","error":{...}}, what Messages clients parse on any failure) and the
// fixed local answer, whole or as the event stream a streaming client expects. Relayed
// answers never pass through here; they go to the client as the bytes that arrived.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "http/message.hpp"

namespace quillfen::messages {

// {"type":"error","error":{"type":<type>,"message":<message>}}, compact, both strings
// JSON-escaped.
std::string error_body(std::string_view type, std::string_view message);

// The error type Messages clients expect for an HTTP status: invalid_request_error for 400
// and the 4xx statuses without a type of their own, authentication_error 401,
// permission_error 403, not_found_error 404, request_too_large 413, rate_limit_error 429,
// overloaded_error 529, api_error for every other 5xx.
std::string_view error_type_for_status(unsigned status);

// A JSON response with error_body(type, message).
http::Response error_response(unsigned status, std::string_view type, std::string_view message);
// The Messages form of a handler's error: its HTTP status, the type for that status and its
// display text as the message.
http::Response error_response(const Error& error);

// The fixed local answer as a whole Messages answer: one text block, stop_reason end_turn,
// `input_tokens` as given and a fixed output count.
std::string local_message_body(std::string_view model, std::uint64_t input_tokens,
                               std::string_view text);

// The same answer as a complete event stream: message_start (empty content), one text block
// (start, one text delta, stop), message_delta (end_turn and the output count), message_stop.
// Each event is "event: <type>\ndata: <json>\n\n", the data's "type" equal to the event name.
std::string local_message_events(std::string_view model, std::uint64_t input_tokens,
                                 std::string_view text);

}  // namespace quillfen::messages
