/*
 * Lets a chat-completions model serve Responses API clients by translating in both directions.
 * to_chat_request() turns the request into chat messages, tools and settings, and stops at the
 * first invalid member with a message that names its path. The answer comes back whole through
 * to_responses_answer() or, when streamed, through ChatToResponsesEvents. There the chat reader
 * calls the on_ methods, these make the writer append events to out_, and next() hands that text
 * on. Both answer paths share the id helpers and the mapping of finish reasons.
 */
#include "responses/responses_chat_mapping.hpp"

#include <limits>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "responses/responses_answers.hpp"
#include "types/chat_answer_reader.hpp"
#include "types/chat_content_builder.hpp"

namespace quillfen::responses {
namespace {

namespace json = boost::json;
using types::ChatMessage;
using types::MessageRole;

// What ids are made from when the local model's answer has none.
constexpr std::string_view fallback_id = "quillfen_local";

// ---- request ----

const json::string* string_member(const json::object& obj, std::string_view key) {
  // A missing member and one of another type both give null. Where the two must be told apart, as
  // for arguments or instructions, the caller looks the member up itself.
  const json::value* v = obj.if_contains(key);
  return v == nullptr ? nullptr : v->if_string();
}

// The view points into the parsed document, so text that goes into the chat request is copied out
// of it.
std::string_view as_view(const json::string& s) { return {s.data(), s.size()}; }

bool is_text_part(std::string_view type) { return type == "input_text" || type == "output_text"; }

std::string indexed(std::string_view path, std::size_t index) {
  // For example "input" and 2 give "input[2]", the path shown in an error.
  return std::string(path) + "[" + std::to_string(index) + "]";
}

std::optional<MessageRole> role_for(std::string_view role) {
  if (role == "user") return MessageRole::User;
  if (role == "assistant") return MessageRole::Assistant;
  // Both names map to the one system role used for chat messages here.
  if (role == "system" || role == "developer") return MessageRole::System;
  return std::nullopt;
}

// A message item: at most one chat message, none when it says nothing a chat model can read.
std::optional<std::string> read_message(const json::object& item, const std::string& path,
                                        std::vector<ChatMessage>& out) {
  // In the read_ functions a returned string is an error and nullopt means success, even when no
  // message was added.
  const json::string* role_name = string_member(item, "role");
  const auto role = role_name == nullptr ? std::nullopt : role_for(as_view(*role_name));
  if (!role) return path + ".role: must be user, assistant, system or developer";
  const json::value* content = item.if_contains("content");
  if (content == nullptr) return path + ".content: a string or an array of parts is required";

  types::ChatContentBuilder builder;
  if (const auto* text = content->if_string()) {
    builder.add_text(as_view(*text));
  } else if (const auto* parts = content->if_array()) {
    // Every part must be an object with a string type, including kinds that are then left out, so
    // a malformed part fails the request while a well-formed unknown one is ignored.
    for (std::size_t i = 0; i < parts->size(); ++i) {
      const std::string part_path = indexed(path + ".content", i);
      const auto* part = (*parts)[i].if_object();
      if (part == nullptr) return part_path + ": a part must be an object";
      const json::string* type = string_member(*part, "type");
      if (type == nullptr) return part_path + ".type: a string is required";
      if (is_text_part(as_view(*type))) {
        const json::string* text = string_member(*part, "text");
        if (text == nullptr) return part_path + ".text: a string is required";
        builder.add_text(as_view(*text));
      } else if (*type == "input_image") {
        const json::string* url = string_member(*part, "image_url");
        if (url == nullptr) return part_path + ": an input_image needs an image_url";
        types::ImageUrl image;
        image.url = std::string(as_view(*url));
        // The detail is optional, and one that is not a string is treated as absent.
        if (const json::string* detail = string_member(*part, "detail")) {
          image.detail = std::string(as_view(*detail));
        }
        builder.add_image(std::move(image));
      }
      // Files, audio and refusals have no chat form and are left out.
    }
  } else {
    return path + ".content: a string or an array of parts is required";
  }
  // Reached with nothing collected when, for example, all parts were files. Adding no message
  // avoids sending the model an empty turn.
  if (builder.empty()) return std::nullopt;
  ChatMessage message;
  message.role = *role;
  message.content = builder.take();
  out.push_back(std::move(message));
  return std::nullopt;
}

// A function_call item: a tool call of the assistant turn it belongs to, which is the message
// just before it when that is the assistant's (its text, or another call of the same turn).
std::optional<std::string> read_function_call(const json::object& item, const std::string& path,
                                              std::vector<ChatMessage>& out) {
  const json::string* call_id = string_member(item, "call_id");
  if (call_id == nullptr) return path + ".call_id: a string is required";
  const json::string* name = string_member(item, "name");
  if (name == nullptr) return path + ".name: a string is required";
  types::ToolCall call;
  call.id = std::string(as_view(*call_id));
  call.type = "function";
  call.function.name = std::string(as_view(*name));
  // Used when the item has no arguments member, so the call still carries valid JSON. A string
  // that is present is passed on unchanged, even if it is empty.
  call.function.arguments = "{}";
  if (const json::value* arguments = item.if_contains("arguments")) {
    const auto* text = arguments->if_string();
    if (text == nullptr) return path + ".arguments: a string is required";
    call.function.arguments = std::string(as_view(*text));
  }
  // Two function_call items in a row end up in one assistant message with two calls. Once a
  // function_call_output has added a tool message, the next call opens a new assistant message.
  if (out.empty() || out.back().role != MessageRole::Assistant) {
    ChatMessage message;
    message.role = MessageRole::Assistant;
    message.content = types::MessageContent::none();
    out.push_back(std::move(message));
  }
  // Taken only after the possible push_back above, which may move the vector's elements and would
  // leave an earlier reference dangling.
  auto& calls = out.back().tool_calls;
  if (!calls) calls.emplace();
  calls->push_back(std::move(call));
  return std::nullopt;
}

std::optional<std::string> read_function_call_output(const json::object& item,
                                                     const std::string& path,
                                                     std::vector<ChatMessage>& out) {
  const json::string* call_id = string_member(item, "call_id");
  if (call_id == nullptr) return path + ".call_id: a string is required";
  // Without an output member the text stays empty, but the tool message is still added so that the
  // call has its answer.
  std::string text;
  if (const json::value* output = item.if_contains("output")) {
    if (const auto* s = output->if_string()) {
      text = std::string(as_view(*s));
    } else if (const auto* parts = output->if_array()) {
      // A flag rather than a test for empty text, so that an empty first part still counts: the
      // parts "" and "b" give "\nb".
      bool first = true;
      for (const json::value& part_value : *parts) {
        const auto* part = part_value.if_object();
        const json::string* type = part == nullptr ? nullptr : string_member(*part, "type");
        const json::string* part_text = part == nullptr ? nullptr : string_member(*part, "text");
        // More lenient than read_message: parts that are malformed or not text are skipped without
        // an error.
        if (type == nullptr || !is_text_part(as_view(*type)) || part_text == nullptr) continue;
        if (!first) text.push_back('\n');
        first = false;
        text.append(as_view(*part_text));
      }
    } else {
      return path + ".output: a string or an array of parts is required";
    }
  }
  ChatMessage message;
  message.role = MessageRole::Tool;
  message.content = std::move(text);
  message.tool_call_id = std::string(as_view(*call_id));
  out.push_back(std::move(message));
  return std::nullopt;
}

std::optional<std::string> read_input(const json::value& input, std::vector<ChatMessage>& out) {
  // The short form of input: a bare string is one user message.
  if (const auto* text = input.if_string()) {
    ChatMessage message;
    message.role = MessageRole::User;
    message.content = std::string(as_view(*text));
    out.push_back(std::move(message));
    return std::nullopt;
  }
  const auto* items = input.if_array();
  if (items == nullptr) return std::string("input: a string or an array of items is required");
  for (std::size_t i = 0; i < items->size(); ++i) {
    const std::string path = indexed("input", i);
    const auto* item = (*items)[i].if_object();
    if (item == nullptr) return path + ": an item must be an object";
    const json::string* type = string_member(*item, "type");
    // Stays empty for an item type that matches no branch below, which is how such items are
    // skipped without failing the request.
    std::optional<std::string> error;
    if (type == nullptr) {
      // An item without a usable type is read as a message, provided it has a role.
      if (!item->contains("role")) return path + ": an item needs a type or a role";
      error = read_message(*item, path, out);
    } else if (*type == "message") {
      error = read_message(*item, path, out);
    } else if (*type == "function_call") {
      error = read_function_call(*item, path, out);
    } else if (*type == "function_call_output") {
      error = read_function_call_output(*item, path, out);
    }
    // Reasoning, item references and the calls of hosted tools are left out.
    if (error) return error;
  }
  return std::nullopt;
}

std::optional<std::string> read_tools(const json::value& value, types::ChatCompletionRequest& out) {
  const auto* tools = value.if_array();
  // An explicit null is refused here as well, unlike the null accepted for instructions,
  // max_output_tokens and stream.
  if (tools == nullptr) return std::string("tools: an array is required");
  std::vector<types::Tool> chat_tools;
  for (std::size_t i = 0; i < tools->size(); ++i) {
    const std::string path = indexed("tools", i);
    const auto* tool = (*tools)[i].if_object();
    if (tool == nullptr) return path + ": a tool must be an object";
    const json::string* type = string_member(*tool, "type");
    if (type == nullptr) return path + ".type: a string is required";
    // Hosted tools (web search, file search, ...) and custom tools have no chat form.
    if (*type != "function") continue;
    const json::string* name = string_member(*tool, "name");
    if (name == nullptr) return path + ".name: a string is required";
    types::Tool chat_tool;
    chat_tool.type = "function";
    chat_tool.function.name = std::string(as_view(*name));
    if (const json::string* description = string_member(*tool, "description")) {
      chat_tool.function.description = std::string(as_view(*description));
    }
    // The schema is serialized again and carried as raw JSON text, so no schema keyword needs to
    // be understood here. A missing or null schema leaves parameters unset.
    if (const json::value* parameters = tool->if_contains("parameters");
        parameters != nullptr && !parameters->is_null()) {
      chat_tool.function.parameters = types::RawJson{json::serialize(*parameters)};
    }
    chat_tools.push_back(std::move(chat_tool));
  }
  // If only hosted tools were listed, the field stays unset instead of becoming an empty list.
  if (!chat_tools.empty()) out.tools = std::move(chat_tools);
  return std::nullopt;
}

std::optional<std::string> read_tool_choice(const json::value& value,
                                            types::ChatCompletionRequest& out) {
  if (const auto* mode = value.if_string()) {
    if (*mode != "auto" && *mode != "none" && *mode != "required") {
      return std::string("tool_choice: must be auto, none, required or an object");
    }
    out.tool_choice = std::string(as_view(*mode));
    return std::nullopt;
  }
  const auto* choice = value.if_object();
  // A null type covers several cases at once: a value that is no object, an object without a type,
  // and a type that is not a string.
  const json::string* type = choice == nullptr ? nullptr : string_member(*choice, "type");
  if (type == nullptr) return std::string("tool_choice: must be auto, none, required or an object");
  // A choice among hosted tools or allowed tools names nothing the chat request has.
  if (*type != "function") return std::nullopt;
  // The Responses form has the name directly in the choice; the chat form nests it under function.
  const json::string* name = string_member(*choice, "name");
  if (name == nullptr) return std::string("tool_choice.name: a string is required");
  types::ToolChoiceObject object;
  object.type = "function";
  object.function.name = std::string(as_view(*name));
  out.tool_choice = std::move(object);
  return std::nullopt;
}

std::optional<float> number_as_float(const json::value& value) {
  // Boost.JSON keeps the written number's kind, so a temperature of 1 arrives as an integer and
  // 1.0 as a double. Without the integer branches a plain 1 would be refused.
  if (value.is_double()) return static_cast<float>(value.get_double());
  if (value.is_int64()) return static_cast<float>(value.get_int64());
  if (value.is_uint64()) return static_cast<float>(value.get_uint64());
  return std::nullopt;
}

// ---- answer ----

// The id of the message item at `output_index`: the first has the plain id, as a whole answer's
// only message does, later ones (a text after a tool call) their index too.
std::string message_item_id(std::string_view base_id, std::size_t output_index) {
  // With the base id "abc", index 0 gives "msg_abc" and index 2 gives "msg_abc_2".
  std::string id = "msg_" + std::string(base_id);
  if (output_index != 0) id += "_" + std::to_string(output_index);
  return id;
}

std::string call_id_for(std::string_view given, std::size_t output_index) {
  if (!given.empty()) return std::string(given);
  // The output index differs for each item of a response, so two calls without ids still get
  // different ones.
  return "call_quillfen_" + std::to_string(output_index);
}

// The item's own id, kept distinct from the call_id that a later function_call_output refers to.
std::string call_item_id(std::string_view call_id) { return "fc_" + std::string(call_id); }

// Why a response whose chat answer finished so is incomplete, if it is.
std::optional<std::string_view> incomplete_reason(std::string_view finish_reason) {
  // Other reasons, including "stop", "tool_calls" and an empty one, mean that the response is
  // complete.
  if (finish_reason == "length") return "max_output_tokens";
  if (finish_reason == "content_filter") return "content_filter";
  return std::nullopt;
}

}  // namespace

Result<types::ChatCompletionRequest, std::string> to_chat_request(std::string_view responses_body,
                                                                  std::string_view local_model) {
  // With the error code overload a syntax error is reported through ec instead of being thrown.
  boost::system::error_code ec;
  const json::value doc = json::parse(responses_body, ec);
  if (ec) return fail("the body is not valid JSON: " + ec.message());
  const auto* body = doc.if_object();
  if (body == nullptr) return fail(std::string("the body must be a JSON object"));
  // The client must name a model, as the API demands, but its value is not used: the request goes
  // out with local_model.
  if (string_member(*body, "model") == nullptr) {
    return fail(std::string("model: a string is required"));
  }

  types::ChatCompletionRequest request;
  request.model = std::string(local_model);

  // Handled before input so that the instructions become the first message. Null and an empty
  // string add no message; any other type is an error.
  if (const json::value* instructions = body->if_contains("instructions");
      instructions != nullptr && !instructions->is_null()) {
    const auto* text = instructions->if_string();
    if (text == nullptr) return fail(std::string("instructions: a string is required"));
    if (!text->empty()) {
      ChatMessage message;
      message.role = MessageRole::System;
      message.content = std::string(as_view(*text));
      request.messages.push_back(std::move(message));
    }
  }
  const json::value* input = body->if_contains("input");
  if (input == nullptr)
    return fail(std::string("input: a string or an array of items is required"));
  // Messages are appended in the order of the items, after the instructions if there were any.
  if (auto error = read_input(*input, request.messages)) return fail(std::move(*error));

  if (const json::value* tools = body->if_contains("tools")) {
    if (auto error = read_tools(*tools, request)) return fail(std::move(*error));
  }
  if (const json::value* choice = body->if_contains("tool_choice")) {
    if (auto error = read_tool_choice(*choice, request)) return fail(std::move(*error));
  }
  if (const json::value* max_tokens = body->if_contains("max_output_tokens");
      max_tokens != nullptr && !max_tokens->is_null()) {
    const auto value = types::json_count(max_tokens);
    if (!value) return fail(std::string("max_output_tokens: a non-negative integer is required"));
    constexpr std::uint64_t max_u32 = std::numeric_limits<std::uint32_t>::max();
    // Clamped because a plain cast would wrap: 5000000000 becomes 4294967295 instead of 705032704,
    // so a huge limit does not turn into a smaller one.
    request.max_tokens = static_cast<std::uint32_t>(*value < max_u32 ? *value : max_u32);
  }
  // Pairs each member name with a pointer to the request field it fills, so both settings share
  // the same null handling and error text. The range of the number is not checked here.
  for (const auto& [key, field] :
       {std::pair{"temperature", &types::ChatCompletionRequest::temperature},
        std::pair{"top_p", &types::ChatCompletionRequest::top_p}}) {
    const json::value* value = body->if_contains(key);
    if (value == nullptr || value->is_null()) continue;
    auto number = number_as_float(*value);
    if (!number) return fail(std::string(key) + ": a number is required");
    request.*field = *number;
  }
  if (const json::value* stream = body->if_contains("stream");
      stream != nullptr && !stream->is_null()) {
    if (!stream->is_bool()) return fail(std::string("stream: must be true or false"));
    request.stream = stream->get_bool();
    // Stream options accompany only a streamed request; false, null or a missing member leaves
    // them unset.
    if (stream->get_bool()) request.stream_options = types::StreamOptions{true};
  }
  return request;
}

std::string to_responses_answer(std::string_view chat_answer_json, std::string_view model) {
  auto answer = types::read_chat_answer(chat_answer_json);
  // The result is a plain string in either case, so an unreadable chat answer shows up only as an
  // error body in it.
  if (!answer) return error_body("server_error", answer.error());

  const std::string base_id = answer->id.empty() ? std::string(fallback_id) : answer->id;
  const ResponseHead head{"resp_" + base_id, std::string(model), unix_time_now()};
  json::array output;
  // An answer with neither text nor calls still gets a message with empty text, so the output list
  // is never empty. An answer of calls alone gets no message.
  if (!answer->text.empty() || answer->tool_calls.empty()) {
    output.push_back(message_item(message_item_id(base_id, 0), "completed",
                                  json::array{output_text_part(answer->text)}));
  }
  for (const types::ChatAnswerToolCall& call : answer->tool_calls) {
    // The size before the push is the index this call will get. After a text message, a first call
    // without an id becomes "call_quillfen_1" and its item "fc_call_quillfen_1".
    const std::string call_id = call_id_for(call.id, output.size());
    output.push_back(
        function_call_item(call_item_id(call_id), "completed", call_id, call.name, call.arguments));
  }
  // Counts the chat answer lacks are reported as 0; no estimate is available on this path.
  const ResponsesUsage usage{answer->prompt_tokens.value_or(0),
                             answer->cached_prompt_tokens.value_or(0),
                             answer->completion_tokens.value_or(0)};
  const auto reason = incomplete_reason(answer->finish_reason);
  json::object response = response_object(head, reason ? "incomplete" : "completed",
                                          std::move(output), usage_object(usage));
  // Replaces the null that response_object put there, so the member keeps its place.
  if (reason) response["incomplete_details"] = json::object{{"reason", *reason}};
  return json::serialize(response);
}

// ---- ChatToResponsesEvents ----

ChatToResponsesEvents::ChatToResponsesEvents(std::unique_ptr<http::BodyStream> inner,
                                             std::string model,
                                             std::uint64_t estimated_input_tokens)
    : inner_(std::move(inner)),
      model_(std::move(model)),
      estimated_input_tokens_(estimated_input_tokens) {}

boost::asio::awaitable<http::ChunkResult> ChatToResponsesEvents::next() {
  // Keeps reading while chunks yield no events, for instance when one ends in the middle of a chat
  // event, so the caller does not get an empty piece of text.
  while (!inner_done_) {
    http::ChunkResult item = co_await inner_->next();
    // A failed read is passed on as it is, without finish() and its closing events.
    if (!item) co_return item;
    std::string out;
    if (item->has_value()) {
      out = feed(**item);
    } else {
      // The closing events go out in this call and the end marker in the next. The flag keeps that
      // next call from reading the exhausted inner stream again.
      inner_done_ = true;
      out = finish();
    }
    if (!out.empty()) co_return std::optional<std::string>(std::move(out));
  }
  co_return std::optional<std::string>();
}

void ChatToResponsesEvents::cancel() {
  if (inner_) inner_->cancel();
}

std::string ChatToResponsesEvents::feed(std::string_view chunk) {
  // The reader calls the on_ methods while it is being fed, and they append to out_. The exchange
  // then takes the text and leaves out_ empty for the next chunk.
  reader_.feed(chunk, *this);
  return std::exchange(out_, {});
}

std::string ChatToResponsesEvents::finish() {
  reader_.finish(*this);
  return std::exchange(out_, {});
}

ResponsesEventWriter& ChatToResponsesEvents::writer() {
  // Built on first use because the response id depends on the first chat chunk. If an error or the
  // end comes before that, the fallback id gives "resp_quillfen_local". Once built, the writer
  // keeps its id.
  if (!writer_) {
    if (base_id_.empty()) base_id_ = fallback_id;
    writer_.emplace(ResponseHead{"resp_" + base_id_, model_, unix_time_now()});
  }
  return *writer_;
}

void ChatToResponsesEvents::on_start(std::string_view chunk_id) {
  // Must be set before writer() is called, which reads it to form the response id and replaces an
  // empty one with the fallback.
  base_id_ = chunk_id;
  writer().start(out_);
}

void ChatToResponsesEvents::on_text(std::string_view text) {
  // Fetched first because this call may fill in base_id_, which the message id below is made from.
  ResponsesEventWriter& w = writer();
  // Consecutive pieces of text continue the open message. Text after a tool call opens a new one,
  // whose id carries its index.
  if (open_ != Item::Message) {
    w.open_message(message_item_id(base_id_, w.next_output_index()), out_);
    open_ = Item::Message;
  }
  w.text(text, out_);
}

void ChatToResponsesEvents::on_tool_call(std::string_view id, std::string_view name) {
  ResponsesEventWriter& w = writer();
  // The index is read before the item is opened, so it is the one this call will occupy.
  const std::string call_id = call_id_for(id, w.next_output_index());
  w.open_function_call(call_item_id(call_id), call_id, std::string(name), out_);
  // Set without a look at the previous value: each call gets its own item, and later text sees
  // that no message is open.
  open_ = Item::FunctionCall;
}

void ChatToResponsesEvents::on_tool_arguments(std::string_view text) {
  // Carries no call id, so the pieces belong to the call opened last.
  writer().arguments(text, out_);
}

void ChatToResponsesEvents::on_error(std::string_view message) {
  writer().fail(message, out_);
  open_ = Item::None;
}

void ChatToResponsesEvents::on_end() {
  ResponsesEventWriter& w = writer();
  // A chat stream that ended without a single chunk has not started the response yet, and the
  // opening events must precede the closing one.
  if (!w.started()) w.start(out_);
  // The estimate stands in only when the chat stream reported no prompt count; a reported 0 is
  // kept.
  const ResponsesUsage usage{reader_.prompt_tokens().value_or(estimated_input_tokens_),
                             reader_.cached_prompt_tokens().value_or(0),
                             reader_.completion_tokens().value_or(0)};
  // A stream without a finish reason is read as an empty one and so counts as complete. The reason
  // found is a view of a string literal, so it stays valid after the temporary it was derived
  // from.
  if (const auto reason = incomplete_reason(reader_.finish_reason().value_or(""))) {
    w.incomplete(*reason, usage, out_);
  } else {
    w.complete(usage, out_);
  }
  open_ = Item::None;
}

}  // namespace quillfen::responses
