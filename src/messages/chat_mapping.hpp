// Serving Messages clients from the local LLM, which speaks only chat completions: the
// client's Messages request becomes a chat request, and the LLM's answer becomes a Messages
// answer again, whole or as the Messages event stream while the chat stream arrives. Used when
// routing.local-answers is llm and a Messages request is routed to the local side.
//
// What the chat form cannot express is left out: thinking blocks, documents, cache controls,
// metadata, and the images and server tools a local model could not use anyway.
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
#include "types/chat.hpp"
#include "types/chat_stream_reader.hpp"

namespace quillfen::messages {

// The chat request for a Messages request body, its model replaced by `local_model`:
// - system (a string, or text blocks joined by "\n") becomes a leading system message;
// - each message keeps its role (user or assistant; "system" gives a system message) and its
//   text: a string, or its text blocks joined by "\n"; with images the content is a list of
//   text and image_url parts in block order, a base64 image as a data: URL;
// - an assistant's tool_use blocks become its tool_calls (arguments: the input as JSON text);
// - a user's tool_result blocks become tool messages (tool_call_id: tool_use_id; content: the
//   result's text), placed before whatever else the message says;
// - tools (client tools with a name) become function tools with input_schema as parameters,
//   tool_choice auto/any/tool/none becomes auto/required/the function/none;
// - max_tokens, temperature, top_p, stop_sequences (as stop) and stream carry over; a
//   streaming request also asks for usage in the stream (stream_options.include_usage), so
//   that the converted stream can report the counts.
// Blocks of other types are skipped. The error is a message for a 400 answer naming the
// offending member, e.g. "messages[2].content[0]: an image needs a base64 or url source".
Result<types::ChatCompletionRequest, std::string> to_chat_request(std::string_view messages_body,
                                                                  std::string_view local_model);

// A whole chat completion answer as a Messages answer named `model`: the first choice's text as
// a text block, its tool calls as tool_use blocks (input: the arguments parsed; {} when they
// are not a JSON object), finish_reason stop/length/tool_calls/content_filter as
// end_turn/max_tokens/tool_use/refusal (tool_use whenever there are tool calls), and
// prompt/completion tokens as input/output tokens. An answer that cannot be read, or that is
// an error, gives a Messages error body (api_error).
std::string to_messages_answer(std::string_view chat_answer_json, std::string_view model);

// A chat completion event stream ("data: {chat.completion.chunk}" lines, "data: [DONE]") turned
// into the Messages event stream as it arrives: message_start with the first chunk; text as a
// text block of text_delta events; each tool call as a tool_use block of input_json_delta
// events; at [DONE] or the end of the stream, the open block's stop, message_delta (the stop
// reason, and the output count, with the input count when the stream gave usage) and
// message_stop. An error object in the stream becomes an error event, which ends it. A
// transfer failure of the inner stream is passed on as it is.
//
// Holds at most one unfinished line (bounded at max_line_bytes; a longer line is dropped).
// Used from one thread at a time, like every BodyStream.
class ChatToMessagesEvents final : public http::BodyStream, private types::ChatStreamEvents {
 public:
  static constexpr std::size_t max_line_bytes = types::ChatStreamReader::max_line_bytes;

  // `model` names the answer; `estimated_input_tokens` goes into message_start, before the
  // stream has said how many there were. `inner` may be null when the converter is fed
  // through feed() and finish() alone.
  ChatToMessagesEvents(std::unique_ptr<http::BodyStream> inner, std::string model,
                       std::uint64_t estimated_input_tokens = 0);

  boost::asio::awaitable<http::ChunkResult> next() override;
  void cancel() override;

  // The Messages events for one more chunk of the chat stream, and those that end the stream
  // when the chat stream ends without [DONE]. Public so that the conversion can be exercised
  // without a network.
  std::string feed(std::string_view chunk);
  std::string finish();

 private:
  enum class Block { None, Text, Tool };

  void on_start(std::string_view chunk_id) override;
  void on_text(std::string_view text) override;
  void on_tool_call(std::string_view id, std::string_view name) override;
  void on_tool_arguments(std::string_view text) override;
  void on_error(std::string_view message) override;
  void on_end() override;
  void close_block();

  std::unique_ptr<http::BodyStream> inner_;
  std::string model_;
  std::uint64_t estimated_input_tokens_;
  types::ChatStreamReader reader_;
  std::string out_;  // events written for the chunk being read

  bool started_ = false;  // message_start sent
  bool inner_done_ = false;
  Block open_ = Block::None;
  std::size_t next_block_index_ = 0;
};

}  // namespace quillfen::messages
