// JSON codec of the chat records. Decoding reports two kinds of failure, which the chat entry
// turns into 400 (syntax) and 422 (schema) answers; the message carries the path of the
// offending value when it is not at the top level and ends with "at line L column C".
#pragma once

#include <string>
#include <string_view>

#include "error/result.hpp"
#include "types/chat.hpp"

namespace quillfen::types {

struct DecodeError {
  enum class Kind { Syntax, Schema };
  Kind kind;
  // e.g. "messages[0].content: data did not match any variant of untagged enum MessageContent
  // at line 1 column 52" or "missing field `model` at line 1 column 2".
  std::string message;
};

Result<ChatCompletionRequest, DecodeError> decode_chat_request(std::string_view body);
// Strict decoding of the local LLM's answer.
Result<ChatCompletionResponse, DecodeError> decode_chat_response(std::string_view body);

// Compact JSON: fields in declaration order, optional fields without value left out, then
// each record's kept members as the client wrote them. Tool parameters are written as their
// raw text ("null" when a tool built in code has empty text).
std::string encode_chat_request(const ChatCompletionRequest& request);
// Appends the same text to `out` (reserving room for it first).
void encode_chat_request(const ChatCompletionRequest& request, std::string& out);

// Shortest decimal text that reads back as the same f32, never in exponent form
// ("0.7", "2", "0.0000001"); "null" for NaN and infinities (JSON has no such numbers).
std::string format_f32_json(float value);

}  // namespace quillfen::types
