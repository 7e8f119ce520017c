// The OpenAI-compatible chat-completion records as Quillfen reads and writes them.
// Request bodies are decoded into ChatCompletionRequest (chat_codec.hpp), the pipeline works
// on its messages, and the upstream paths and the local LLM client write it back out.
// The fields below are the ones Quillfen reads or changes. Members of a request that no field
// models are not dropped: each record keeps them as the client wrote them (KeptMembers) and
// writes them back after its own fields, so that an upstream gets every instruction the client
// gave (response_format, max_completion_tokens, strict tools, ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace quillfen::types {

// Developer is what current SDKs send for reasoning models in place of System, and is treated
// like it everywhere; Function is the legacy result of a function call, forwarded as written.
// Values are appended, never inserted: roles are compared by value.
enum class MessageRole { System, User, Assistant, Tool, Developer, Function };

// The members of a JSON object that its record does not model, as the client wrote them: their
// source text, one span of the body copied once ("key":value pairs in their order, joined by
// commas, whitespace between tokens removed, escapes and number spellings untouched).
// Empty for records built in code and for objects without such members.
struct KeptMembers {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const KeptMembers&) const = default;
};

std::string_view to_string(MessageRole role);

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  KeptMembers kept{};
  bool operator==(const ImageUrl&) const = default;
};

struct TextPart {
  std::string text;
  KeptMembers kept{};
  bool operator==(const TextPart&) const = default;
};

struct ImageUrlPart {
  ImageUrl image_url;
  KeptMembers kept{};
  bool operator==(const ImageUrlPart&) const = default;
};

// A file given inline (`file_data`, a data URL) or by the id of an uploaded file, and its name.
// Every member is optional on the wire.
struct FileInput {
  std::optional<std::string> file_data;
  std::optional<std::string> file_id;
  std::optional<std::string> filename;
  KeptMembers kept{};
  bool operator==(const FileInput&) const = default;
};

struct FilePart {
  FileInput file;
  KeptMembers kept{};
  bool operator==(const FilePart&) const = default;
};

// Base64 audio and its format ("wav", "mp3", ...; any text is passed on).
struct InputAudio {
  std::string data;
  std::string format;
  KeptMembers kept{};
  bool operator==(const InputAudio&) const = default;
};

struct InputAudioPart {
  InputAudio input_audio;
  KeptMembers kept{};
  bool operator==(const InputAudioPart&) const = default;
};

// Tagged by "type" on the wire: "text", "image_url", "file" or "input_audio".
using ContentPart = std::variant<TextPart, ImageUrlPart, FilePart, InputAudioPart>;

// A message's content: a single string (text form), a list of parts (parts form), or none at
// all, which only an assistant message (one that carries only tool calls) and a legacy function
// message may have; none is written as "content":null and reads as empty text everywhere.
class MessageContent {
 public:
  MessageContent() = default;
  MessageContent(std::string text) : value_(std::move(text)) {}             // NOLINT
  MessageContent(const char* text) : value_(std::string(text)) {}           // NOLINT
  MessageContent(std::vector<ContentPart> parts) : value_(std::move(parts)) {}  // NOLINT
  static MessageContent none() {
    MessageContent content;
    content.value_ = std::monostate{};
    return content;
  }

  bool is_text() const { return std::holds_alternative<std::string>(value_); }
  bool is_parts() const { return std::holds_alternative<std::vector<ContentPart>>(value_); }
  bool is_none() const { return std::holds_alternative<std::monostate>(value_); }
  const std::string& text() const { return std::get<std::string>(value_); }
  const std::vector<ContentPart>& parts() const { return std::get<std::vector<ContentPart>>(value_); }
  // For the steps that rewrite a part in place (the image pipeline). Precondition: is_parts().
  std::vector<ContentPart>& mutable_parts() { return std::get<std::vector<ContentPart>>(value_); }

  // The plain text: the text form as is; the parts form's text parts joined by "\n",
  // image, file and audio parts contributing nothing. This is also the content's display form.
  std::string text_content() const;
  // text_content() without a copy for the text form; the parts form is joined into
  // `storage`, which must outlive the returned view.
  std::string_view text_view(std::string& storage) const;
  // Exact, case-sensitive substring test on text_content(); an empty needle always matches.
  bool contains(std::string_view needle) const;
  // True for empty text, a parts list with no parts at all, or no content.
  bool is_empty() const;

  bool operator==(const MessageContent&) const = default;

 private:
  std::variant<std::string, std::vector<ContentPart>, std::monostate> value_;
};

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // encoded JSON text, never parsed
  KeptMembers kept{};
  bool operator==(const ToolCallFunction&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;
  KeptMembers kept{};
  bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
  MessageRole role = MessageRole::User;
  MessageContent content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  KeptMembers kept{};
  bool operator==(const ChatMessage&) const = default;
};

// A JSON value kept exactly as the client wrote it: written back byte for byte (same members,
// same order, numbers in their original spelling). `raw` is compact JSON text.
struct RawJson {
  std::string raw;
  bool operator==(const RawJson&) const = default;
};

// A tool without arguments may leave out `parameters`, and `description` is optional too;
// both are written only when the client gave them.
struct ToolFunction {
  std::string name;
  std::optional<std::string> description;
  std::optional<RawJson> parameters;  // any JSON value, null included, as written
  KeptMembers kept{};
  bool operator==(const ToolFunction&) const = default;
};

struct Tool {
  std::string type;
  ToolFunction function;
  KeptMembers kept{};
  bool operator==(const Tool&) const = default;
};

struct ToolChoiceFunction {
  std::string name;
  KeptMembers kept{};
  bool operator==(const ToolChoiceFunction&) const = default;
};

struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;
  KeptMembers kept{};
  bool operator==(const ToolChoiceObject&) const = default;
};

// Untagged on the wire: a plain string or an object.
using ToolChoice = std::variant<std::string, ToolChoiceObject>;

// Untagged on the wire: one string or an array of strings, written back in the form it came in.
using StopSequences = std::variant<std::string, std::vector<std::string>>;

struct StreamOptions {
  bool include_usage = false;
  KeptMembers kept{};
  bool operator==(const StreamOptions&) const = default;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<StopSequences> stop;
  KeptMembers kept{};
  bool operator==(const ChatCompletionRequest&) const = default;
};

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
};

struct ChatCompletionChoice {
  std::uint32_t index = 0;
  ChatMessage message;
  std::string finish_reason;
};

// Read-only: decoded from the local LLM's answer.
struct ChatCompletionResponse {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string model;
  std::vector<ChatCompletionChoice> choices;
  Usage usage;
};

// The last message whose role is user, or nullptr when there is none.
const ChatMessage* last_user_message(const std::vector<ChatMessage>& messages);

}  // namespace quillfen::types
