// The answers Quillfen writes itself on the Responses path, in the Responses wire form: error
// bodies ({"error":{"message","type","param","code"}}, what OpenAI clients parse on any
// failure), the objects a Response is made of, and the fixed local answer, whole or as the
// event stream a streaming client expects. Relayed answers never pass through here; they go
// to the client as the bytes that arrived.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "error/error.hpp"
#include "http/message.hpp"
#include "responses/responses_usage.hpp"

namespace quillfen::responses {

// {"error":{"message":<message>,"type":<type>,"param":null,"code":null}}, compact, both strings
// JSON-escaped.
std::string error_body(std::string_view type, std::string_view message);

// The error type for an HTTP status: server_error for 5xx, invalid_request_error otherwise.
std::string_view error_type_for_status(unsigned status);

// A JSON response with error_body(type, message).
http::Response error_response(unsigned status, std::string_view type, std::string_view message);
// The Responses form of a handler's error: its HTTP status, the type for that status and its
// display text as the message.
http::Response error_response(const Error& error);

// ---- the objects of a Response, shared by every answer written here ----

// What names a response wherever it is repeated: its id, the model and the creation time
// (Unix seconds).
struct ResponseHead {
  std::string id;
  std::string model;
  std::int64_t created_at = 0;
};

// The current time as a created_at.
std::int64_t unix_time_now();

// A Response object: id, object "response", created_at, status, error and incomplete_details
// (null; callers that need them overwrite them in place), model, output, parallel_tool_calls,
// tool_choice and tools (the defaults, for clients that read them), and usage (an object, or
// null while the response is in progress).
boost::json::object response_object(const ResponseHead& head, std::string_view status,
                                    boost::json::array output, boost::json::value usage);

// {"input_tokens","input_tokens_details":{"cached_tokens"},"output_tokens",
//  "output_tokens_details":{"reasoning_tokens":0},"total_tokens"}.
boost::json::object usage_object(const ResponsesUsage& usage);

// An assistant message output item with the given content parts.
boost::json::object message_item(std::string_view id, std::string_view status,
                                 boost::json::array content);
// An output_text content part without annotations.
boost::json::object output_text_part(std::string_view text);
// A function_call output item; `arguments` is JSON text.
boost::json::object function_call_item(std::string_view id, std::string_view status,
                                       std::string_view call_id, std::string_view name,
                                       std::string_view arguments);

// ---- the fixed local answer ----

// The fixed local answer as a whole Response: id resp_quillfen_local, status completed, one
// assistant message with one output_text part, `input_tokens` as given and a fixed output
// count.
std::string local_response_body(std::string_view model, std::uint64_t input_tokens,
                                std::string_view text);

// The same answer as a complete event stream: response.created, response.in_progress,
// response.output_item.added, response.content_part.added, response.output_text.delta (the
// whole text), response.output_text.done, response.content_part.done,
// response.output_item.done, response.completed (the whole Response with its usage). Each event
// is "event: <type>\ndata: <json>\n\n", the data's "type" equal to the event name and its
// sequence_number counting from 0.
std::string local_response_events(std::string_view model, std::uint64_t input_tokens,
                                  std::string_view text);

}  // namespace quillfen::responses
