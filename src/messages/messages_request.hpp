// A Messages request (`POST /v1/messages`, `/v1/messages/count_tokens`) as Quillfen forwards
// it: the client's own bytes, plus where in them the texts sit that a later step may rewrite
// (compression of bulky user text, secret redaction). Only what Quillfen itself needs is
// judged: the body is JSON, an object, with a model, a messages array and, when present, a
// boolean stream flag. Every role, block type and member it does not know is accepted and
// forwarded untouched; the upstream judges those. Used by the Messages handlers and by
// build_upstream_body (messages_upstream_body.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "redaction/unmodelled_strings.hpp"
#include "types/inline_image.hpp"

namespace quillfen::messages {

// Which kind of place a text was found in.
enum class TextSource {
  SystemText,        // the top-level `system` string, or the `text` of one of its text blocks
  MessageString,     // a message's `content` given as a string
  TextBlock,         // the `text` of a text block in a message's content
  ToolResultString,  // a tool_result block's `content` given as a string
  ToolResultText,    // the `text` of a text block inside a tool_result's content
  DocumentText,      // the `data` of a document block whose source is plain text
  ToolUseInput,      // a tool_use block's `input`, as raw JSON
};

// "system_text", "message_string", ... for logs and test output.
std::string_view text_source_name(TextSource source);

// TextSpan::message_index of the top-level system prompt.
inline constexpr std::size_t system_message_index = SIZE_MAX;

struct TextSpan {
  std::size_t offset = 0;  // first byte of the JSON value in the body: its opening quote ('{'
                           // or whatever starts the value for ToolUseInput)
  std::size_t length = 0;  // bytes of that JSON value
  TextSource source = TextSource::MessageString;
  std::string role;  // "system" for the top-level system member, else the role of the message
                     // holding it as sent (empty when the message has no string role)
  std::size_t message_index = 0;  // index in `messages`; system_message_index for the top level
  std::string text;               // the decoded string; empty for ToolUseInput, whose JSON is
                                  // body.substr(offset, length)
};

struct MessagesRequest {
  std::string body;  // the client's bytes, never modified
  std::string model;
  bool stream = false;
  // `temperature` is the number 0: the client asks for the same answer every time.
  bool deterministic = false;
  std::size_t message_count = 0;
  std::vector<TextSpan> texts;  // in document order, never overlapping
  // Every other string that is not opaque (tool definitions, metadata, ...), in document
  // order: only the redaction reads them.
  std::vector<redaction::UnmodelledString> unmodelled;
  // Image blocks with a base64 source (in messages and in tool results), in document order:
  // the image pipeline reads them.
  std::vector<types::InlineImage> images;
};

// Reads `body`. The error is a message for a 400 answer: "the body is not valid JSON: <reason>
// at line L column C", "the body must be a JSON object", "model: a non-empty string is
// required", "messages: an array is required" or "stream: must be true or false".
//
// A member given twice counts with its last value (as most JSON readers, the upstream's
// included, take it), but the texts of every copy are collected, so that a secret under a
// repeated key is still found. Messages that are not objects and blocks of unknown types are
// skipped; thinking and redacted_thinking blocks (whose signature covers their bytes), image
// data, ids and all other members are never collected as texts (image blocks with a base64
// source are listed in `images`). A block that names several types is read as
// each of them. Nesting deeper than JsonSpanWalker::max_depth is refused as invalid JSON.
Result<MessagesRequest, std::string> read_messages_request(std::string body);

}  // namespace quillfen::messages
