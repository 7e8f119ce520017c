/*
 * Builds Messages errors and the fixed local answer as Boost.JSON objects and serializes them, so
 * caller text is escaped by the library and never spliced in by hand. An Error passes through its
 * HTTP status to an error type, then into the body and the response. The whole and streamed local
 * answers share one message builder and one output count, which keeps the two forms in step. No
 * state is kept between calls.
 */
#include "messages/messages_answers.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace quillfen::messages {
namespace {

namespace json = boost::json;

constexpr std::string_view local_message_id = "msg_quillfen_local";
// Fixed whatever the text's length; both the whole answer and the closing message_delta report it,
// so the two forms agree.
constexpr std::uint64_t local_output_tokens = 8;

// The message object both local forms share; the stream's first event carries it with no
// content yet and the output count a stream starts with.
json::object local_message(std::string_view model, json::array content, json::value stop_reason,
                           std::uint64_t input_tokens, std::uint64_t output_tokens) {
  return json::object{
      {"id", local_message_id},
      {"type", "message"},
      {"role", "assistant"},
      {"model", model},
      {"content", std::move(content)},
      {"stop_reason", std::move(stop_reason)},
      {"stop_sequence", nullptr},
      {"usage", json::object{{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}},
  };
}

// The serialized JSON has no raw line breaks, since those inside strings are escaped, so one data
// line always holds the whole object. The blank line ends the event. The type is not checked
// against the one in the data; callers must pass the same name in both.
void append_event(std::string& out, std::string_view type, const json::object& data) {
  out += "event: ";
  out += type;
  out += "\ndata: ";
  out += json::serialize(data);
  out += "\n\n";
}

}  // namespace

std::string error_body(std::string_view type, std::string_view message) {
  return json::serialize(json::object{
      {"type", "error"},
      {"error", json::object{{"type", type}, {"message", message}}},
  });
}

std::string_view error_type_for_status(unsigned status) {
  // Statuses with a type of their own must be matched before the range test below: 529 would
  // otherwise become api_error.
  switch (status) {
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:
      return "rate_limit_error";
    case 529:
      return "overloaded_error";
    default:
      break;
  }
  // For example, 503 gives api_error and 422 gives invalid_request_error; any unlisted status
  // below 500 takes the latter, even one that is not an error.
  return status >= 500 ? "api_error" : "invalid_request_error";
}

http::Response error_response(unsigned status, std::string_view type, std::string_view message) {
  return http::Response::json(status, error_body(type, message));
}

http::Response error_response(const Error& error) {
  // Read once, so that the response's status and the type in its body come from the same number.
  const unsigned status = error.http_status();
  return error_response(status, error_type_for_status(status), error.display());
}

std::string local_message_body(std::string_view model, std::uint64_t input_tokens,
                               std::string_view text) {
  json::array content{json::object{{"type", "text"}, {"text", text}}};
  return json::serialize(
      local_message(model, std::move(content), "end_turn", input_tokens, local_output_tokens));
}

std::string local_message_events(std::string_view model, std::uint64_t input_tokens,
                                 std::string_view text) {
  std::string out;
  // Only a size hint: JSON escaping can make the text longer than text.size(), and the string then
  // grows as usual.
  out.reserve(1024 + model.size() + text.size());
  append_event(
      out, "message_start",
      json::object{{"type", "message_start"},
                   {"message", local_message(model, json::array{}, nullptr, input_tokens, 1)}});
  // The start, delta and stop events must carry the same index, 0 here, because that is how a
  // client ties them to one block. The block opens empty and the single delta brings the whole
  // text.
  append_event(out, "content_block_start",
               json::object{{"type", "content_block_start"},
                            {"index", 0},
                            {"content_block", json::object{{"type", "text"}, {"text", ""}}}});
  append_event(out, "content_block_delta",
               json::object{{"type", "content_block_delta"},
                            {"index", 0},
                            {"delta", json::object{{"type", "text_delta"}, {"text", text}}}});
  append_event(out, "content_block_stop",
               json::object{{"type", "content_block_stop"}, {"index", 0}});
  // Replaces the null stop_reason and the starting output count of 1 sent in message_start with
  // the final end_turn and 8.
  append_event(
      out, "message_delta",
      json::object{{"type", "message_delta"},
                   {"delta", json::object{{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                   {"usage", json::object{{"output_tokens", local_output_tokens}}}});
  append_event(out, "message_stop", json::object{{"type", "message_stop"}});
  return out;
}

}  // namespace quillfen::messages
