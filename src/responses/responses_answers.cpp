/*
 * Builds Responses API JSON from small parts: content part, output item, usage, then the Response
 * around them. The builders return Boost.JSON objects, so a caller can still change a member
 * before it serializes the whole. The fixed local answer uses them for its plain body, while its
 * streamed form hands the same ids, text and counts to a ResponsesEventWriter. Error bodies take a
 * separate path and share nothing with the Response objects.
 */
#include "responses/responses_answers.hpp"

#include <chrono>

#include <boost/json/serialize.hpp>

#include "responses/responses_event_writer.hpp"

namespace quillfen::responses {
namespace {

namespace json = boost::json;

constexpr std::string_view local_response_id = "resp_quillfen_local";
constexpr std::string_view local_message_id = "msg_quillfen_local";
// A constant reported whatever the length of the text; both forms of the local answer use it, so
// their usage agrees.
constexpr std::uint64_t local_output_tokens = 8;

}  // namespace

std::string error_body(std::string_view type, std::string_view message) {
  return json::serialize(json::object{
      {"error",
       json::object{{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}},
  });
}

std::string_view error_type_for_status(unsigned status) {
  // Everything below 500 is put down to the request, not just the 4xx codes.
  return status >= 500 ? "server_error" : "invalid_request_error";
}

http::Response error_response(unsigned status, std::string_view type, std::string_view message) {
  return http::Response::json(status, error_body(type, message));
}

http::Response error_response(const Error& error) {
  // The status is read once, so the HTTP status and the type in the body cannot disagree.
  const unsigned status = error.http_status();
  return error_response(status, error_type_for_status(status), error.display());
}

std::int64_t unix_time_now() {
  // Whole seconds; the fraction is cut off.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json::object response_object(const ResponseHead& head, std::string_view status, json::array output,
                             json::value usage) {
  // output and usage arrive by value and are moved in, so a caller that passes them with std::move
  // avoids copying the whole answer.
  return json::object{
      {"id", head.id},
      {"object", "response"},
      {"created_at", head.created_at},
      {"status", status},
      {"error", nullptr},
      {"incomplete_details", nullptr},
      {"model", head.model},
      {"output", std::move(output)},
      {"parallel_tool_calls", true},
      {"tool_choice", "auto"},
      {"tools", json::array{}},
      {"usage", std::move(usage)},
  };
}

json::object usage_object(const ResponsesUsage& usage) {
  // Cached tokens are a part of the input, not an addition to it: input 100, cached 40 and output
  // 20 give a total of 120.
  return json::object{
      {"input_tokens", usage.input},
      {"input_tokens_details", json::object{{"cached_tokens", usage.cached_input}}},
      {"output_tokens", usage.output},
      {"output_tokens_details", json::object{{"reasoning_tokens", 0}}},
      {"total_tokens", usage.input + usage.output},
  };
}

json::object message_item(std::string_view id, std::string_view status, json::array content) {
  return json::object{
      {"id", id},
      {"type", "message"},
      {"status", status},
      {"role", "assistant"},
      {"content", std::move(content)},
  };
}

json::object output_text_part(std::string_view text) {
  return json::object{{"type", "output_text"}, {"text", text}, {"annotations", json::array{}}};
}

json::object function_call_item(std::string_view id, std::string_view status,
                                std::string_view call_id, std::string_view name,
                                std::string_view arguments) {
  // The arguments go in as a JSON string, not as a nested object, so serializing escapes their
  // quotes.
  return json::object{
      {"id", id},     {"type", "function_call"}, {"status", status}, {"call_id", call_id},
      {"name", name}, {"arguments", arguments},
  };
}

std::string local_response_body(std::string_view model, std::uint64_t input_tokens,
                                std::string_view text) {
  const ResponseHead head{std::string(local_response_id), std::string(model), unix_time_now()};
  json::array output{
      message_item(local_message_id, "completed", json::array{output_text_part(text)})};
  return json::serialize(response_object(head, "completed", std::move(output),
                                         usage_object({input_tokens, 0, local_output_tokens})));
}

std::string local_response_events(std::string_view model, std::uint64_t input_tokens,
                                  std::string_view text) {
  ResponsesEventWriter writer(
      ResponseHead{std::string(local_response_id), std::string(model), unix_time_now()});
  std::string out;
  // Only a size estimate to save reallocations: a 20-character model and a 100-character text
  // reserve 4096 + 40 + 400 = 4536 bytes. A longer stream just grows the string.
  out.reserve(4096 + 2 * model.size() + 4 * text.size());
  // The order matters: the response is started before an item is opened, the item before its text,
  // and the usage comes last with the completion.
  writer.start(out);
  writer.open_message(std::string(local_message_id), out);
  writer.text(text, out);
  writer.complete({input_tokens, 0, local_output_tokens}, out);
  return out;
}

}  // namespace quillfen::responses
