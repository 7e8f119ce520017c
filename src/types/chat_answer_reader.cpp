/*
 * Turns a chat completion body into a flat ChatAnswer. Small lookup helpers give a null pointer
 * both for an absent member and for one of the wrong type, so an optional value is read or skipped
 * with one test. read_chat_answer parses, looks for an error, then finds the first choice's
 * message; only these steps can fail. What follows fills in text, calls, finish reason and counts,
 * leaving the default where a value is unusable.
 */
#include "types/chat_answer_reader.hpp"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace quillfen::types {
namespace {

namespace json = boost::json;

const json::string* string_member(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  return v == nullptr ? nullptr : v->if_string();
}

const json::object* object_member(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  return v == nullptr ? nullptr : v->if_object();
}

std::string as_string(const json::string& s) { return {s.data(), s.size()}; }

// A content given as a string, or the text parts of a list joined by "\n".
std::string content_text(const json::value* content) {
  // A missing content, a null and any other unexpected type all give empty text rather than an
  // error.
  if (content == nullptr) return {};
  if (const auto* s = content->if_string()) return as_string(*s);
  std::string text;
  const auto* parts = content->if_array();
  if (parts == nullptr) return text;
  bool first = true;
  for (const json::value& part : *parts) {
    const auto* obj = part.if_object();
    if (obj == nullptr) continue;
    const json::string* type = string_member(*obj, "type");
    const json::string* part_text = string_member(*obj, "text");
    if (type == nullptr || *type != "text" || part_text == nullptr) continue;
    if (!first) text.push_back('\n');
    // Set even for an empty text part, so the parts "" and "a" give "\na".
    first = false;
    text.append(part_text->data(), part_text->size());
  }
  return text;
}

std::string arguments_text(const json::value* arguments) {
  if (arguments == nullptr) return "{}";
  if (const auto* s = arguments->if_string()) return as_string(*s);
  if (arguments->is_object()) return json::serialize(*arguments);
  // Null, arrays, numbers and booleans are replaced by an empty object, so a caller does not
  // receive arguments of those types unless they came inside a string.
  return "{}";
}

}  // namespace

std::optional<std::uint64_t> json_count(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  // Boost.JSON parses an integer that fits as int64 and uses uint64 only above that range, so an
  // ordinary count such as 12 arrives here. 12.0 is a double and gives nullopt.
  if (value->is_int64() && value->get_int64() >= 0) {
    return static_cast<std::uint64_t>(value->get_int64());
  }
  return std::nullopt;
}

std::optional<std::string> chat_error_message(const json::object& chat) {
  const json::value* error = chat.if_contains("error");
  if (error == nullptr || error->is_null()) return std::nullopt;
  if (const auto* text = error->if_string()) return as_string(*text);
  if (const auto* obj = error->if_object()) {
    if (const json::string* message = string_member(*obj, "message")) return as_string(*message);
  }
  // An object without a string message is shown whole: {"code":5} comes back as that text.
  return json::serialize(*error);
}

Result<ChatAnswer, std::string> read_chat_answer(std::string_view body) {
  boost::system::error_code ec;
  const json::value doc = json::parse(body, ec);
  if (ec || !doc.is_object()) {
    return fail(std::string("the local model's answer is not a JSON object"));
  }
  const json::object& chat = doc.get_object();
  // Checked before the choices, because an error answer usually has none and would otherwise be
  // reported as having no message.
  if (auto message = chat_error_message(chat)) {
    return fail("the local model failed: " + *message);
  }
  const json::value* choices_value = chat.if_contains("choices");
  const json::array* choices = choices_value == nullptr ? nullptr : choices_value->if_array();
  // Only the first choice is read. An empty list is caught before indexing, and each later lookup
  // passes a null on.
  const json::object* choice =
      choices == nullptr || choices->empty() ? nullptr : (*choices)[0].if_object();
  const json::object* message = choice == nullptr ? nullptr : object_member(*choice, "message");
  if (message == nullptr) return fail(std::string("the local model's answer has no message"));

  ChatAnswer answer;
  if (const json::string* id = string_member(chat, "id")) answer.id = as_string(*id);
  answer.text = content_text(message->if_contains("content"));
  const json::value* calls_value = message->if_contains("tool_calls");
  if (const json::array* calls = calls_value == nullptr ? nullptr : calls_value->if_array()) {
    for (const json::value& call_value : *calls) {
      const json::object* call = call_value.if_object();
      const json::object* function = call == nullptr ? nullptr : object_member(*call, "function");
      const json::string* name = function == nullptr ? nullptr : string_member(*function, "name");
      // The name is reached through call and function, so both are non-null below this line.
      if (name == nullptr) continue;
      ChatAnswerToolCall tool_call;
      if (const json::string* id = string_member(*call, "id")) tool_call.id = as_string(*id);
      tool_call.name = as_string(*name);
      tool_call.arguments = arguments_text(function->if_contains("arguments"));
      answer.tool_calls.push_back(std::move(tool_call));
    }
  }
  // choice is non-null here because message was found through it.
  if (const json::string* finish = string_member(*choice, "finish_reason")) {
    answer.finish_reason = as_string(*finish);
  }
  if (const json::object* usage = object_member(chat, "usage")) {
    answer.prompt_tokens = json_count(usage->if_contains("prompt_tokens"));
    answer.completion_tokens = json_count(usage->if_contains("completion_tokens"));
    if (const json::object* details = object_member(*usage, "prompt_tokens_details")) {
      answer.cached_prompt_tokens = json_count(details->if_contains("cached_tokens"));
    }
  }
  return answer;
}

}  // namespace quillfen::types
