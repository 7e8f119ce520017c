// Reading a chat completion answer leniently, for the adapters that serve other protocols'
// clients from a chat-completions LLM: what they need of the first choice (text, tool calls,
// finish reason) and the counts, whatever the LLM server left out or wrote loosely (arguments
// as an object, content as parts). The strict decoder in chat_codec.hpp is for answers the
// proxy itself depends on; this one is for answers it only translates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "error/result.hpp"

namespace quillfen::types {

struct ChatAnswerToolCall {
  std::string id;  // empty when the answer gave none
  std::string name;
  // The arguments as JSON text: as given when a string, written out when the server sent the
  // value itself, "{}" when missing.
  std::string arguments;
};

struct ChatAnswer {
  std::string id;  // empty when the answer gave none
  // The message's content: a string, or its text parts joined by "\n".
  std::string text;
  std::vector<ChatAnswerToolCall> tool_calls;  // calls without a function name are left out
  std::string finish_reason;                   // empty when missing or null
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> cached_prompt_tokens;  // usage.prompt_tokens_details.cached_tokens
  std::optional<std::uint64_t> completion_tokens;
};

// The answer, or why it cannot be read, as a sentence for an error body: "the local model's
// answer is not a JSON object", "the local model failed: <its error message>", "the local
// model's answer has no message".
Result<ChatAnswer, std::string> read_chat_answer(std::string_view body);

// The message of a chat error object, {"error":{"message":...}} or {"error":"..."} (any other
// error value written out as JSON); nullopt when there is no error or it is null.
std::optional<std::string> chat_error_message(const boost::json::object& chat);

// A token count: a non-negative integer, else nullopt (missing, negative, fractional, too
// large, not a number).
std::optional<std::uint64_t> json_count(const boost::json::value* value);

}  // namespace quillfen::types
