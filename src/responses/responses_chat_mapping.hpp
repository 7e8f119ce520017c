// Serving Responses clients from the local LLM, which speaks only chat completions: the
// client's Responses request becomes a chat request, and the LLM's answer becomes a Response
// again, whole or as the Responses event stream while the chat stream arrives. Used when
// routing.local-answers is llm and a Responses request is routed to the local side.
//
// What the chat form cannot express is left out: reasoning items and settings, hosted tools
// (web search, file search, ...), custom tools, files, stored state (previous_response_id,
// store), metadata, text formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "http/message.hpp"
#include "responses/responses_event_writer.hpp"
#include "types/chat.hpp"
#include "types/chat_stream_reader.hpp"

namespace quillfen::responses {

// The chat request for a Responses request body, its model replaced by `local_model`:
// - instructions (a string) become a leading system message;
// - input as a string becomes one user message; as a list of items:
//   - a message item (type "message", or no type but a role) keeps its role, developer and
//     system giving a system message; its content is a string, or input_text/output_text parts
//     (their texts joined by "\n") and input_image parts with an image_url (then a list of text
//     and image_url parts in order);
//   - a function_call item becomes a tool call (id: call_id) of the assistant message before
//     it, or of a new assistant message when there is none;
//   - a function_call_output item becomes a tool message (tool_call_id: call_id; content: the
//     output, a string or the text of its parts);
//   - other items (reasoning, item references, hosted tool calls) are left out;
// - function tools become chat function tools (name, description, parameters); tool_choice
//   auto/none/required or {"type":"function","name"} carries over;
// - max_output_tokens becomes max_tokens; temperature, top_p and stream carry over; a
//   streaming request also asks for usage in the stream (stream_options.include_usage), so
//   that the converted stream can report the counts.
// The error is a message for a 400 answer naming the offending member, e.g.
// "input[2].content[0]: an input_image needs an image_url".
Result<types::ChatCompletionRequest, std::string> to_chat_request(std::string_view responses_body,
                                                                  std::string_view local_model);

// A whole chat completion answer as a Response named `model`: the first choice's text as one
// assistant message (also when empty and there are no tool calls), its tool calls as
// function_call items (call_id: the call's id; arguments as JSON text), prompt, cached and
// completion tokens as the usage. finish_reason length or content_filter gives status
// incomplete with the reason max_output_tokens or content_filter, anything else completed. An
// answer that cannot be read, or that is an error, gives an error body (server_error).
std::string to_responses_answer(std::string_view chat_answer_json, std::string_view model);

// A chat completion event stream ("data: {chat.completion.chunk}" lines, "data: [DONE]") turned
// into the Responses event stream as it arrives: response.created and response.in_progress
// with the first chunk; text as an assistant message item (added, its output_text part added,
// text deltas); each tool call as a function_call item (added, arguments deltas); at [DONE] or
// the end of the stream, the open item's done events and response.completed (or
// response.incomplete, as for a whole answer) with every item and the counts (the input count
// estimated when the stream gave none). An error object in the stream becomes an error event
// and response.failed, which end it. A transfer failure of the inner stream is passed on as it
// is. Never hands out an empty chunk.
//
// Holds at most one unfinished line (bounded at max_line_bytes; a longer line is dropped) and,
// for the closing events, the text and arguments written so far.
// Used from one thread at a time, like every BodyStream.
class ChatToResponsesEvents final : public http::BodyStream, private types::ChatStreamEvents {
 public:
  static constexpr std::size_t max_line_bytes = types::ChatStreamReader::max_line_bytes;

  // `model` names the response; `estimated_input_tokens` is the input count it reports when
  // the chat stream gives none. `inner` may be null when the converter is fed through feed()
  // and finish() alone.
  ChatToResponsesEvents(std::unique_ptr<http::BodyStream> inner, std::string model,
                        std::uint64_t estimated_input_tokens = 0);

  boost::asio::awaitable<http::ChunkResult> next() override;
  void cancel() override;

  // The Responses events for one more chunk of the chat stream, and those that end the
  // stream when the chat stream ends without [DONE]. Public so that the conversion can be
  // exercised without a network.
  std::string feed(std::string_view chunk);
  std::string finish();

 private:
  enum class Item { None, Message, FunctionCall };

  void on_start(std::string_view chunk_id) override;
  void on_text(std::string_view text) override;
  void on_tool_call(std::string_view id, std::string_view name) override;
  void on_tool_arguments(std::string_view text) override;
  void on_error(std::string_view message) override;
  void on_end() override;
  ResponsesEventWriter& writer();

  std::unique_ptr<http::BodyStream> inner_;
  std::string model_;
  std::uint64_t estimated_input_tokens_;
  types::ChatStreamReader reader_;
  std::optional<ResponsesEventWriter> writer_;  // made with the first event
  std::string base_id_;                         // what the response's and items' ids are made from
  std::string out_;                             // events written for the chunk being read
  Item open_ = Item::None;
  bool inner_done_ = false;
};

}  // namespace quillfen::responses
