/*
 * Translates between the Messages API on the client's side and the chat completions API on the
 * local LLM's side. to_chat_request() checks a Messages body and rebuilds it as a chat request,
 * with a MessageReader for each message; to_messages_answer() converts a complete chat answer;
 * ChatToMessagesEvents converts a streamed one chunk by chunk. In the stream, next() feeds each
 * inner chunk to reader_, the on_* callbacks append events to out_, and next() hands out what has
 * gathered there. open_ and next_block_index_ keep the content blocks one after another.
 */
#include "messages/chat_mapping.hpp"

#include <limits>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "messages/messages_answers.hpp"
#include "types/chat_answer_reader.hpp"
#include "types/chat_content_builder.hpp"

namespace quillfen::messages {
namespace {

namespace json = boost::json;
using types::ChatMessage;
using types::MessageRole;

constexpr std::string_view fallback_message_id = "msg_quillfen_local";

// ---- request ----

const json::string* string_member(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  // Absent and not a string look the same to the caller: both give null, so one message such as
  // ".type: a string is required" covers both.
  return v == nullptr ? nullptr : v->if_string();
}

std::string_view as_view(const json::string& s) { return {s.data(), s.size()}; }

// Fills `out` with the text of a content given as a string or as blocks (their text blocks
// joined by "\n", other blocks ignored); false when it is neither.
bool joined_text(const json::value& content, std::string& out) {
  if (const auto* s = content.if_string()) {
    out.assign(s->data(), s->size());
    return true;
  }
  const auto* blocks = content.if_array();
  if (blocks == nullptr) return false;
  out.clear();
  // Separators hang on this flag, not on out being empty, so an empty first text still counts: the
  // texts "" and "b" give "\nb".
  bool first = true;
  for (const json::value& block : *blocks) {
    const auto* obj = block.if_object();
    if (obj == nullptr) continue;
    const json::string* type = string_member(*obj, "type");
    const json::string* text = string_member(*obj, "text");
    if (type == nullptr || *type != "text" || text == nullptr) continue;
    if (!first) out.push_back('\n');
    first = false;
    out.append(text->data(), text->size());
  }
  return true;
}

// What one Messages message turns into: tool messages for its tool results, then at most one
// message for the rest.
class MessageReader {
 public:
  // Serves one message: read() is meant to be called once, as flush() gives away what was
  // collected. The out list must outlive the reader, which appends to it directly.
  MessageReader(std::string path, MessageRole role, std::vector<ChatMessage>& out)
      : path_(std::move(path)), role_(role), out_(out) {}

  // nullopt when all went well, else the error text.
  std::optional<std::string> read(const json::value& content) {
    if (const auto* s = content.if_string()) {
      content_.add_text(as_view(*s));
      return flush();
    }
    const auto* blocks = content.if_array();
    if (blocks == nullptr) return path_ + ".content: a string or an array of blocks is required";
    for (std::size_t i = 0; i < blocks->size(); ++i) {
      if (auto error = block((*blocks)[i], path_ + ".content[" + std::to_string(i) + "]")) {
        return error;
      }
    }
    return flush();
  }

 private:
  std::optional<std::string> block(const json::value& value, const std::string& path) {
    const auto* obj = value.if_object();
    if (obj == nullptr) return path + ": a block must be an object";
    const json::string* type = string_member(*obj, "type");
    if (type == nullptr) return path + ".type: a string is required";
    if (*type == "text") {
      const json::string* text = string_member(*obj, "text");
      if (text == nullptr) return path + ".text: a string is required";
      content_.add_text(as_view(*text));
    } else if (*type == "image") {
      auto url = image_url(*obj);
      if (!url) return path + ": an image needs a base64 or url source";
      types::ImageUrl image;
      image.url = std::move(*url);
      content_.add_image(std::move(image));
    } else if (*type == "tool_use" && role_ == MessageRole::Assistant) {
      // Only an assistant message gets here. A tool_use under another role matches no branch and
      // is left out without an error, as is a tool_result outside a user message.
      const json::string* id = string_member(*obj, "id");
      const json::string* name = string_member(*obj, "name");
      if (id == nullptr || name == nullptr) return path + ": a tool_use needs an id and a name";
      const json::value* input = obj->if_contains("input");
      types::ToolCall call;
      call.id = std::string(as_view(*id));
      call.type = "function";
      call.function.name = std::string(as_view(*name));
      // Chat arguments are JSON text, not a JSON value: an input object {"n":1} becomes a string
      // with those seven characters, and a missing input becomes an empty object so that the
      // string still parses.
      call.function.arguments = input == nullptr ? "{}" : json::serialize(*input);
      tool_calls_.push_back(std::move(call));
    } else if (*type == "tool_result" && role_ == MessageRole::User) {
      const json::string* id = string_member(*obj, "tool_use_id");
      if (id == nullptr) return path + ".tool_use_id: a string is required";
      std::string text;
      // A result without content still yields a tool message, with empty text, so that its call
      // has an answer in the chat.
      if (const json::value* content = obj->if_contains("content")) {
        if (!joined_text(*content, text)) {
          return path + ".content: a string or an array of blocks is required";
        }
      }
      ChatMessage message;
      message.role = MessageRole::Tool;
      message.content = std::move(text);
      message.tool_call_id = std::string(as_view(*id));
      // This goes out at once while texts and images wait for flush(), so a user message of text,
      // then tool_result, gives the tool message first. The chat API expects tool messages
      // straight after the assistant message that made the calls.
      out_.push_back(std::move(message));
    }
    // Any other block (thinking, documents, ...) has no chat form and is left out.
    return std::nullopt;
  }

  // Builds the one URL string a chat image carries: inline data becomes a data URL, such as
  // data:image/png;base64,AAAA, and a url source is passed on as it is. std::nullopt stands for a
  // missing or mistyped member as well as an unknown source type, and block() reports them with a
  // single message.
  static std::optional<std::string> image_url(const json::object& block) {
    const json::value* source_value = block.if_contains("source");
    const json::object* source = source_value == nullptr ? nullptr : source_value->if_object();
    if (source == nullptr) return std::nullopt;
    const json::string* type = string_member(*source, "type");
    if (type == nullptr) return std::nullopt;
    if (*type == "base64") {
      const json::string* media_type = string_member(*source, "media_type");
      const json::string* data = string_member(*source, "data");
      if (media_type == nullptr || data == nullptr) return std::nullopt;
      std::string url = "data:";
      url.append(as_view(*media_type));
      url.append(";base64,");
      url.append(as_view(*data));
      return url;
    }
    if (*type == "url") {
      if (const json::string* url = string_member(*source, "url")) {
        return std::string(as_view(*url));
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> flush() {
    // A user message made up of tool results leaves nothing here, so no empty user message follows
    // its tool messages.
    if (content_.empty() && tool_calls_.empty()) return std::nullopt;
    ChatMessage message;
    message.role = role_;
    message.content = content_.take();  // none for a message of tool calls only
    if (!tool_calls_.empty()) message.tool_calls = std::move(tool_calls_);
    out_.push_back(std::move(message));
    return std::nullopt;
  }

  std::string path_;
  MessageRole role_;
  std::vector<ChatMessage>& out_;
  types::ChatContentBuilder content_;  // texts and images in block order
  std::vector<types::ToolCall> tool_calls_;
};

std::optional<std::string> read_tools(const json::value& value, types::ChatCompletionRequest& out) {
  const auto* tools = value.if_array();
  if (tools == nullptr) return "tools: an array is required";
  std::vector<types::Tool> chat_tools;
  for (std::size_t i = 0; i < tools->size(); ++i) {
    const auto* tool = (*tools)[i].if_object();
    const std::string path = "tools[" + std::to_string(i) + "]";
    if (tool == nullptr) return path + ": a tool must be an object";
    // Tools the API runs itself (web search, code execution, ...) have a type of their own.
    const json::string* type = string_member(*tool, "type");
    // A tool without a type counts as custom. The index in error paths still counts skipped tools,
    // so it matches the client's own array.
    if (type != nullptr && *type != "custom") continue;
    const json::string* name = string_member(*tool, "name");
    if (name == nullptr) return path + ".name: a string is required";
    types::Tool chat_tool;
    chat_tool.type = "function";
    chat_tool.function.name = std::string(as_view(*name));
    if (const json::string* description = string_member(*tool, "description")) {
      chat_tool.function.description = std::string(as_view(*description));
    }
    if (const json::value* schema = tool->if_contains("input_schema")) {
      chat_tool.function.parameters = types::RawJson{json::serialize(*schema)};
    }
    chat_tools.push_back(std::move(chat_tool));
  }
  // When all tools were skipped, the field stays unset rather than going out as an empty list.
  if (!chat_tools.empty()) out.tools = std::move(chat_tools);
  return std::nullopt;
}

std::optional<std::string> read_tool_choice(const json::value& value,
                                            types::ChatCompletionRequest& out) {
  const auto* choice = value.if_object();
  const json::string* type = choice == nullptr ? nullptr : string_member(*choice, "type");
  if (type == nullptr) return "tool_choice: an object with a type is required";
  // The names auto and none are the same in both APIs, any becomes required, and tool becomes a
  // function choice by name. An unknown type is refused instead of being left to the LLM's
  // default.
  if (*type == "auto" || *type == "none") {
    out.tool_choice = std::string(as_view(*type));
  } else if (*type == "any") {
    out.tool_choice = std::string("required");
  } else if (*type == "tool") {
    const json::string* name = string_member(*choice, "name");
    if (name == nullptr) return "tool_choice.name: a string is required";
    types::ToolChoiceObject object;
    object.type = "function";
    object.function.name = std::string(as_view(*name));
    out.tool_choice = std::move(object);
  } else {
    return "tool_choice.type: must be auto, any, tool or none";
  }
  return std::nullopt;
}

// JSON numbers arrive as one of three kinds: 1 is an int64, 0.7 a double, and values above the
// int64 range a uint64. Without the integer cases a temperature of 1 would be refused.
std::optional<float> number_as_float(const json::value& value) {
  if (value.is_double()) return static_cast<float>(value.get_double());
  if (value.is_int64()) return static_cast<float>(value.get_int64());
  if (value.is_uint64()) return static_cast<float>(value.get_uint64());
  return std::nullopt;
}

// ---- answer ----

std::string stop_reason_for(std::string_view finish_reason, bool tool_calls) {
  // A tool call decides the reason whatever finish_reason says, so "stop" with a call still tells
  // the client to run the tool. With no call, "stop", an empty reason and unknown values end up as
  // end_turn.
  if (tool_calls || finish_reason == "tool_calls" || finish_reason == "function_call") {
    return "tool_use";
  }
  if (finish_reason == "length") return "max_tokens";
  if (finish_reason == "content_filter") return "refusal";
  return "end_turn";
}

// A tool call's arguments as the tool_use input: the JSON object they spell, else an empty
// object, which is what a client can still hand to a tool.
json::value tool_input(std::string_view arguments) {
  boost::system::error_code ec;
  // The error_code overload reports bad input without throwing. Empty arguments, cut-off JSON and
  // a bare array such as [1] all come out as {}.
  json::value parsed = json::parse(arguments, ec);
  if (!ec && parsed.is_object()) return parsed;
  return json::object{};
}

// An id of chatcmpl-7 becomes msg_chatcmpl-7; without one from the LLM the fixed fallback is used,
// so the result is never empty.
std::string message_id(std::string_view chat_id) {
  if (chat_id.empty()) return std::string(fallback_message_id);
  return "msg_" + std::string(chat_id);
}

// ---- stream ----

void append_event(std::string& out, std::string_view type, const json::object& data) {
  // Writes one server-sent event: two fields and the blank line that ends it. Serialized JSON
  // escapes line breaks inside strings, so the data stays on one line whatever the text holds.
  out += "event: ";
  out += type;
  out += "\ndata: ";
  out += json::serialize(data);
  out += "\n\n";
}

}  // namespace

// Checks run in a fixed order and the first failure is returned as text naming the member, such as
// messages[2].content[0].type: a string is required. Members of the body that are not read here do
// not reach the chat request.
Result<types::ChatCompletionRequest, std::string> to_chat_request(std::string_view messages_body,
                                                                  std::string_view local_model) {
  boost::system::error_code ec;
  const json::value doc = json::parse(messages_body, ec);
  if (ec) return fail("the body is not valid JSON: " + ec.message());
  const auto* body = doc.if_object();
  if (body == nullptr) return fail(std::string("the body must be a JSON object"));
  // The client's model must be present, but its value is not used: local_model takes its place.
  if (string_member(*body, "model") == nullptr) {
    return fail(std::string("model: a string is required"));
  }
  const json::value* messages_value = body->if_contains("messages");
  const json::array* messages = messages_value == nullptr ? nullptr : messages_value->if_array();
  if (messages == nullptr) return fail(std::string("messages: an array is required"));

  types::ChatCompletionRequest request;
  request.model = std::string(local_model);

  // This runs before the messages are read, so the system text becomes the first chat message. A
  // null system counts as absent, and an empty text adds no message.
  if (const json::value* system = body->if_contains("system"); system && !system->is_null()) {
    std::string text;
    if (!joined_text(*system, text)) {
      return fail(std::string("system: a string or an array of text blocks is required"));
    }
    if (!text.empty()) {
      ChatMessage message;
      message.role = MessageRole::System;
      message.content = std::move(text);
      request.messages.push_back(std::move(message));
    }
  }

  for (std::size_t i = 0; i < messages->size(); ++i) {
    const std::string path = "messages[" + std::to_string(i) + "]";
    const auto* message = (*messages)[i].if_object();
    if (message == nullptr) return fail(path + ": a message must be an object");
    const json::string* role_name = string_member(*message, "role");
    MessageRole role;
    if (role_name != nullptr && *role_name == "user") {
      role = MessageRole::User;
    } else if (role_name != nullptr && *role_name == "assistant") {
      role = MessageRole::Assistant;
    } else if (role_name != nullptr && *role_name == "system") {
      role = MessageRole::System;
    } else {
      return fail(path + ".role: must be user or assistant");
    }
    const json::value* content = message->if_contains("content");
    if (content == nullptr)
      return fail(path + ".content: a string or an array of blocks is required");
    MessageReader reader(path, role, request.messages);
    if (auto error = reader.read(*content)) return fail(std::move(*error));
  }

  if (const json::value* tools = body->if_contains("tools")) {
    if (auto error = read_tools(*tools, request)) return fail(std::move(*error));
  }
  if (const json::value* choice = body->if_contains("tool_choice")) {
    if (auto error = read_tool_choice(*choice, request)) return fail(std::move(*error));
  }
  if (const json::value* max_tokens = body->if_contains("max_tokens")) {
    std::uint64_t value = 0;
    // Boost.JSON stores a non-negative integer as int64 when it fits, so both kinds have to be
    // accepted. Fractions, negatives and null are refused.
    if (max_tokens->is_uint64()) {
      value = max_tokens->get_uint64();
    } else if (max_tokens->is_int64() && max_tokens->get_int64() >= 0) {
      value = static_cast<std::uint64_t>(max_tokens->get_int64());
    } else {
      return fail(std::string("max_tokens: a non-negative integer is required"));
    }
    constexpr std::uint64_t max_u32 = std::numeric_limits<std::uint32_t>::max();
    // The value is clamped, not wrapped: 5000000000 becomes 4294967295, where a plain cast would
    // leave 705032704.
    request.max_tokens = static_cast<std::uint32_t>(value < max_u32 ? value : max_u32);
  }
  // Each key is paired with a pointer to the member it fills, so both go through the same checks;
  // null counts as absent.
  for (const auto& [key, field] :
       {std::pair{"temperature", &types::ChatCompletionRequest::temperature},
        std::pair{"top_p", &types::ChatCompletionRequest::top_p}}) {
    const json::value* value = body->if_contains(key);
    if (value == nullptr || value->is_null()) continue;
    auto number = number_as_float(*value);
    if (!number) return fail(std::string(key) + ": a number is required");
    request.*field = *number;
  }
  if (const json::value* stops = body->if_contains("stop_sequences")) {
    const auto* list = stops->if_array();
    if (list == nullptr)
      return fail(std::string("stop_sequences: an array of strings is required"));
    std::vector<std::string> stop;
    for (const json::value& s : *list) {
      if (!s.is_string())
        return fail(std::string("stop_sequences: an array of strings is required"));
      stop.emplace_back(as_view(s.get_string()));
    }
    if (!stop.empty()) request.stop = std::move(stop);
  }
  if (const json::value* stream = body->if_contains("stream")) {
    if (!stream->is_bool()) return fail(std::string("stream: must be true or false"));
    request.stream = stream->get_bool();
    // In the chat API stream_options goes only with a streamed request, so it stays unset
    // otherwise.
    if (stream->get_bool()) request.stream_options = types::StreamOptions{true};
  }
  return request;
}

// There is no separate failure result: an answer that read_chat_answer() cannot use becomes an
// api_error body. The model is the name shown to the client and is not taken from the answer.
std::string to_messages_answer(std::string_view chat_answer_json, std::string_view model) {
  auto answer = types::read_chat_answer(chat_answer_json);
  if (!answer) return error_body("api_error", answer.error());

  json::array content;
  if (!answer->text.empty()) {
    content.push_back(json::object{{"type", "text"}, {"text", answer->text}});
  }
  // Text comes first and the calls follow in their order. A call without an id gets one from its
  // position, such as toolu_quillfen_0, so the client can refer to it in its tool_result.
  for (std::size_t i = 0; i < answer->tool_calls.size(); ++i) {
    const types::ChatAnswerToolCall& call = answer->tool_calls[i];
    content.push_back(json::object{
        {"type", "tool_use"},
        {"id", call.id.empty() ? "toolu_quillfen_" + std::to_string(i) : call.id},
        {"name", call.name},
        {"input", tool_input(call.arguments)},
    });
  }
  // Keeps content from being empty when the LLM returned neither text nor calls.
  if (content.empty()) content.push_back(json::object{{"type", "text"}, {"text", ""}});

  return json::serialize(json::object{
      {"id", message_id(answer->id)},
      {"type", "message"},
      {"role", "assistant"},
      {"model", model},
      {"content", std::move(content)},
      {"stop_reason", stop_reason_for(answer->finish_reason, !answer->tool_calls.empty())},
      {"stop_sequence", nullptr},
      {"usage", json::object{{"input_tokens", answer->prompt_tokens.value_or(0)},
                             {"output_tokens", answer->completion_tokens.value_or(0)}}},
  });
}

// ---- ChatToMessagesEvents ----

ChatToMessagesEvents::ChatToMessagesEvents(std::unique_ptr<http::BodyStream> inner,
                                           std::string model, std::uint64_t estimated_input_tokens)
    : inner_(std::move(inner)),
      model_(std::move(model)),
      estimated_input_tokens_(estimated_input_tokens) {}

// A chunk that yields no event makes the loop read on instead of handing out an empty string. A
// read error is passed on as it is, with no event made for it. When the inner stream ends, the
// closing events go out first and the following call returns std::nullopt.
boost::asio::awaitable<http::ChunkResult> ChatToMessagesEvents::next() {
  while (!inner_done_) {
    http::ChunkResult item = co_await inner_->next();
    if (!item) co_return item;
    std::string out;
    if (item->has_value()) {
      out = feed(**item);
    } else {
      inner_done_ = true;
      out = finish();
    }
    if (!out.empty()) co_return std::optional<std::string>(std::move(out));
  }
  co_return std::optional<std::string>();
}

void ChatToMessagesEvents::cancel() {
  if (inner_) inner_->cancel();
}

std::string ChatToMessagesEvents::feed(std::string_view chunk) {
  reader_.feed(chunk, *this);
  // std::exchange leaves out_ empty for the next chunk, so no event is handed out twice.
  return std::exchange(out_, {});
}

std::string ChatToMessagesEvents::finish() {
  reader_.finish(*this);
  return std::exchange(out_, {});
}

// The input count is the estimate given at construction, because message_start goes out before the
// final totals are known; on_end() sends the reported count if there is one. started_ tells
// on_end() that the message has been opened.
void ChatToMessagesEvents::on_start(std::string_view chunk_id) {
  started_ = true;
  append_event(out_, "message_start",
               json::object{
                   {"type", "message_start"},
                   {"message",
                    json::object{
                        {"id", message_id(chunk_id)},
                        {"type", "message"},
                        {"role", "assistant"},
                        {"model", model_},
                        {"content", json::array{}},
                        {"stop_reason", nullptr},
                        {"stop_sequence", nullptr},
                        {"usage", json::object{{"input_tokens", estimated_input_tokens_},
                                               {"output_tokens", 0}}},
                    }},
               });
}

void ChatToMessagesEvents::on_text(std::string_view text) {
  // Text after text continues the open block; text after a tool call closes that block and opens a
  // new one.
  if (open_ != Block::Text) {
    close_block();
    open_ = Block::Text;
    append_event(out_, "content_block_start",
                 json::object{{"type", "content_block_start"},
                              {"index", next_block_index_++},
                              {"content_block", json::object{{"type", "text"}, {"text", ""}}}});
  }
  // next_block_index_ is one ahead once a block is open: a block started with index 2 leaves 3
  // here, and its deltas carry 3 - 1 = 2.
  append_event(out_, "content_block_delta",
               json::object{{"type", "content_block_delta"},
                            {"index", next_block_index_ - 1},
                            {"delta", json::object{{"type", "text_delta"}, {"text", text}}}});
}

void ChatToMessagesEvents::on_tool_call(std::string_view id, std::string_view name) {
  close_block();
  open_ = Block::Tool;
  // The id is built before the index moves on, so a made-up one carries its own block's index: a
  // call opening block 1 gets toolu_quillfen_1.
  const std::string block_id =
      id.empty() ? "toolu_quillfen_" + std::to_string(next_block_index_) : std::string(id);
  append_event(out_, "content_block_start",
               json::object{{"type", "content_block_start"},
                            {"index", next_block_index_++},
                            {"content_block", json::object{{"type", "tool_use"},
                                                           {"id", block_id},
                                                           {"name", name},
                                                           {"input", json::object{}}}}});
}

void ChatToMessagesEvents::on_tool_arguments(std::string_view text) {
  // Pieces are passed on as they come, without the check in tool_input(), since one piece need not
  // be valid JSON. The index is that of the latest block, so the call's block must still be the
  // open one.
  append_event(
      out_, "content_block_delta",
      json::object{{"type", "content_block_delta"},
                   {"index", next_block_index_ - 1},
                   {"delta", json::object{{"type", "input_json_delta"}, {"partial_json", text}}}});
}

void ChatToMessagesEvents::on_error(std::string_view message) {
  append_event(out_, "error",
               json::object{{"type", "error"},
                            {"error", json::object{{"type", "api_error"}, {"message", message}}}});
}

void ChatToMessagesEvents::on_end() {
  // A stream that never started still gets message_start, with the fallback id, so that
  // message_delta and message_stop are not sent on their own.
  if (!started_) on_start({});
  close_block();
  json::object usage;
  // The input count is left out when unknown, so the estimate from message_start stands;
  // output_tokens is sent in any case, as 0 if need be.
  if (auto prompt = reader_.prompt_tokens()) usage["input_tokens"] = *prompt;
  usage["output_tokens"] = reader_.completion_tokens().value_or(0);
  append_event(
      out_, "message_delta",
      json::object{{"type", "message_delta"},
                   {"delta", json::object{{"stop_reason",
                                           stop_reason_for(reader_.finish_reason().value_or(""),
                                                           reader_.any_tool_call())},
                                          {"stop_sequence", nullptr}}},
                   {"usage", std::move(usage)}});
  append_event(out_, "message_stop", json::object{{"type", "message_stop"}});
}

void ChatToMessagesEvents::close_block() {
  // With no block open there is nothing to stop, so callers need not check first, and a block gets
  // just one stop event.
  if (open_ == Block::None) return;
  append_event(out_, "content_block_stop",
               json::object{{"type", "content_block_stop"}, {"index", next_block_index_ - 1}});
  open_ = Block::None;
}

}  // namespace quillfen::messages
