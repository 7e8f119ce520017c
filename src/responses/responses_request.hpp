// A Responses request (`POST /v1/responses`) as Quillfen forwards it: the client's own bytes,
// plus where in them the texts sit that a later step may rewrite (compression of bulky user
// text, secret redaction). Only what Quillfen itself needs is judged: the body is JSON, an
// object, with a model, an input that is a string or an array when present, and a boolean
// stream flag when present. Every item type, role, tool and member it does not know (store,
// include, prompt_cache_key, client_metadata, ...) is accepted and forwarded untouched; the
// upstream judges those. Used by the Responses handlers and by build_upstream_body
// (responses_upstream_body.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "redaction/unmodelled_strings.hpp"
#include "types/inline_image.hpp"

namespace quillfen::responses {

// Which kind of place a text was found in. Every one is a JSON string in the body.
enum class TextSource {
  Instructions,           // the top-level `instructions` string
  InputString,            // `input` given as a string
  MessageContentString,   // a message item's `content` given as a string
  InputText,              // the `text` of an input_text part of a message
  OutputText,             // the `text` of an output_text part (a model's earlier answer), or a
                          // custom_tool_call's `input`: redacted but never rewritten
  FunctionCallOutput,     // the `output` string of a function_call_output,
                          // custom_tool_call_output or local_shell_call_output item, or the
                          // `text` of an input_text part of such an output array
  FunctionCallArguments,  // a function_call's `arguments`: JSON text inside a string, never
                          // rewritten
};

// "instructions", "input_string", ... for logs and test output.
std::string_view text_source_name(TextSource source);

// TextSpan::item_index of the top-level instructions.
inline constexpr std::size_t instructions_item_index = SIZE_MAX;

struct TextSpan {
  std::size_t offset = 0;  // first byte of the JSON string in the body: its opening quote
  std::size_t length = 0;  // bytes of that JSON string, quotes included
  TextSource source = TextSource::InputText;
  std::string role;  // the role of the message item holding it as sent ("user", "developer",
                     // "system", "assistant", ...); empty for other items and for a message
                     // without a string role. "system" for the instructions and "user" for
                     // an input string, which the upstream reads as such messages.
  std::size_t item_index = 0;  // index in `input` (0 for an input string);
                               // instructions_item_index for the instructions
  std::string text;            // the decoded string
};

struct ResponsesRequest {
  std::string body;  // the client's bytes, never modified
  std::string model;
  bool stream = false;
  // `temperature` is the number 0: the client asks for the same answer every time.
  bool deterministic = false;
  // The request continues a conversation the upstream stores (a non-empty
  // `previous_response_id`, or a `conversation` naming one): what came before is not in the
  // body, so the request cannot be answered anywhere else.
  bool depends_on_stored_state = false;
  std::size_t input_items = 0;  // elements of an `input` array; 1 for a string; 0 when absent
  std::vector<TextSpan> texts;  // in document order, never overlapping
  // Every other string that is not opaque (tool definitions, metadata, ...), in document
  // order: only the redaction reads them.
  std::vector<redaction::UnmodelledString> unmodelled;
  // input_image parts whose image_url is a string (in messages and in function call outputs),
  // in document order: the image pipeline reads the data URLs among them.
  std::vector<types::InlineImage> images;
};

// Reads `body`. The error is a message for a 400 answer: "the body is not valid JSON: <reason>
// at line L column C", "the body must be a JSON object", "model: a non-empty string is
// required", "input: a string or an array of items is required" or "stream: must be true or
// false" (null reads as absent for stream, not for input).
//
// An input item is read by its `type` ("message", "function_call", "function_call_output"); an
// item without a string `type` but with a `role` is a message. A member given twice counts
// with its last value (as most JSON readers, the upstream's included, take it), but the texts
// of every copy are collected, so that a secret under a repeated key is still found. An item
// that names several types is read as each of them; a part that names both input_text and
// output_text is read as output_text. Items that are not objects, items and
// parts of other types (reasoning with its encrypted_content, images, files, tool calls of
// built-in tools, ...), ids, tools and all other members are never collected. Nesting deeper
// than JsonSpanWalker::max_depth is refused as invalid JSON.
Result<ResponsesRequest, std::string> read_responses_request(std::string body);

}  // namespace quillfen::responses
