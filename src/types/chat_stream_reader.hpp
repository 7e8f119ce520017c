// ChatStreamReader: reads a chat completion event stream ("data: {chat.completion.chunk}"
// lines, then "data: [DONE]") as it arrives and tells what it says piece by piece: the answer
// starts, text, tool calls and their arguments, an error, the end. Shared by the converters
// that serve Messages and Responses clients from a chat-completions LLM, which write those
// pieces in their own protocol's events; the counts and the finish reason are kept for their
// last event.
//
// Only the first choice is read. Pieces of text and of tool calls are reported in the order
// they arrive, one output at a time: a tool call, once another call or text came after it,
// takes no more arguments (what still arrives for it is dropped), so that each reader can
// close an output before it opens the next.
//
// Used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/sse_line_splitter.hpp"

namespace quillfen::types {

// What a chat stream said, in order. Views are valid during the call only.
class ChatStreamEvents {
 public:
  // The first chunk that is not an error arrived; `chunk_id` is its id (empty when it has
  // none). Called before any other piece.
  virtual void on_start(std::string_view chunk_id) = 0;
  // More text (never empty).
  virtual void on_text(std::string_view text) = 0;
  // A new tool call starts (id and name may be empty when the stream left them out).
  virtual void on_tool_call(std::string_view id, std::string_view name) = 0;
  // More arguments (never empty) of the tool call started last; nothing came between.
  virtual void on_tool_arguments(std::string_view text) = 0;
  // An error object in the stream: it ends the stream, nothing follows.
  virtual void on_error(std::string_view message) = 0;
  // [DONE], or the end of the stream without it (finish()): nothing follows.
  virtual void on_end() = 0;

 protected:
  ~ChatStreamEvents() = default;
};

class ChatStreamReader {
 public:
  // Bound of a line held while it arrives; a longer line is dropped.
  static constexpr std::size_t max_line_bytes = 1 << 20;

  // Reads one more chunk of the stream, telling `events` what it says.
  void feed(std::string_view chunk, ChatStreamEvents& events);
  // The stream ended: reads an unfinished last line as if it had ended (a stream cut after
  // its last chunk still says what it said), then calls on_end unless the stream already
  // ended.
  void finish(ChatStreamEvents& events);

  // As given by the stream so far. cached_prompt_tokens is usage.prompt_tokens_details
  // .cached_tokens.
  const std::optional<std::string>& finish_reason() const { return finish_reason_; }
  std::optional<std::uint64_t> prompt_tokens() const { return prompt_tokens_; }
  std::optional<std::uint64_t> cached_prompt_tokens() const { return cached_prompt_tokens_; }
  std::optional<std::uint64_t> completion_tokens() const { return completion_tokens_; }
  // Whether any tool call was reported.
  bool any_tool_call() const { return any_tool_call_; }

 private:
  enum class Open { None, Text, Tool };

  void line(std::string_view text, ChatStreamEvents& events);
  void chunk(std::string_view payload, ChatStreamEvents& events);
  void end(ChatStreamEvents& events);

  SseLineSplitter lines_{max_line_bytes};
  bool started_ = false;
  bool ended_ = false;  // on_end or on_error was called: the rest is ignored
  Open open_ = Open::None;
  std::int64_t open_tool_index_ = -1;  // the chat tool call index of the open tool call
  std::int64_t last_tool_index_ = -1;  // highest chat tool call index reported so far
  bool any_tool_call_ = false;
  std::optional<std::string> finish_reason_;
  std::optional<std::uint64_t> prompt_tokens_;
  std::optional<std::uint64_t> cached_prompt_tokens_;
  std::optional<std::uint64_t> completion_tokens_;
};

}  // namespace quillfen::types
