/*
 * Turns the raw bytes of a chat completion stream into calls on ChatStreamEvents. `feed` cuts
 * chunks into lines, `line` keeps the `data` fields, and `chunk` parses each payload and reports
 * what it holds. `started_`, `ended_`, `open_` and the two tool indexes carry over between
 * payloads and decide which event comes next, so one reader serves one stream, with `finish`
 * called after the last `feed`.
 */
#include "types/chat_stream_reader.hpp"

#include <limits>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "types/chat_answer_reader.hpp"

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

const json::array* array_member(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  return v == nullptr ? nullptr : v->if_array();
}

std::string_view view_or_empty(const json::string* s) {
  return s == nullptr ? std::string_view() : std::string_view(s->data(), s->size());
}

}  // namespace

void ChatStreamReader::feed(std::string_view chunk, ChatStreamEvents& events) {
  lines_.feed(chunk);
  while (auto l = lines_.next_line()) {
    if (l->complete) line(l->text, events);  // an unfinished line is kept for the next chunk
  }
}

void ChatStreamReader::finish(ChatStreamEvents& events) {
  if (auto last = lines_.last_line()) line(*last, events);
  end(events);
}

void ChatStreamReader::end(ChatStreamEvents& events) {
  if (ended_) return;
  ended_ = true;
  events.on_end();
}

void ChatStreamReader::line(std::string_view text, ChatStreamEvents& events) {
  // Lines may still come out of the splitter after the end, and `finish` also goes through here,
  // so this check keeps events from following on_end or on_error.
  if (ended_) return;
  const SseField field = sse_field(text);
  if (field.name != "data") return;  // blank lines, comments, other fields
  if (field.value == "[DONE]") {
    end(events);
    return;
  }
  chunk(field.value, events);
}

void ChatStreamReader::chunk(std::string_view payload, ChatStreamEvents& events) {
  unsigned char scratch[4096];
  // Parsing fills the stack buffer first and takes heap memory only for larger payloads. The views
  // handed to `events` point into `doc`, which is gone when this returns.
  json::monotonic_resource resource(scratch, sizeof scratch);
  boost::system::error_code ec;
  const json::value doc = json::parse(payload, ec, &resource);
  // A payload that does not parse or is not an object is skipped; the stream goes on with the next
  // line.
  if (ec || !doc.is_object()) return;
  const json::object& chunk = doc.get_object();

  if (auto message = chat_error_message(chunk)) {
    // Set directly rather than through `end`, which would also call on_end after the error.
    ended_ = true;
    events.on_error(*message);
    return;
  }
  if (!started_) {
    started_ = true;
    events.on_start(view_or_empty(string_member(chunk, "id")));
  }
  if (const json::object* usage = object_member(chunk, "usage")) {
    // Counts are replaced only when a new one could be read, so a later chunk without them keeps
    // the earlier values.
    if (auto n = json_count(usage->if_contains("prompt_tokens"))) prompt_tokens_ = n;
    if (auto n = json_count(usage->if_contains("completion_tokens"))) completion_tokens_ = n;
    if (const json::object* details = object_member(*usage, "prompt_tokens_details")) {
      if (auto n = json_count(details->if_contains("cached_tokens"))) cached_prompt_tokens_ = n;
    }
  }
  const json::array* choices = array_member(chunk, "choices");
  // A chunk may carry usage and no choices, which is why the counts are read before this return.
  if (choices == nullptr || choices->empty()) return;
  const json::object* choice = (*choices)[0].if_object();
  if (choice == nullptr) return;

  if (const json::object* delta = object_member(*choice, "delta")) {
    if (const json::string* text = string_member(*delta, "content");
        text != nullptr && !text->empty()) {
      open_ = Open::Text;
      events.on_text(view_or_empty(text));
    }
    const json::array* calls = array_member(*delta, "tool_calls");
    for (std::size_t i = 0; calls != nullptr && i < calls->size(); ++i) {
      const json::object* call = (*calls)[i].if_object();
      if (call == nullptr) continue;
      const json::string* id = string_member(*call, "id");
      const json::object* function = object_member(*call, "function");
      // Which call this piece belongs to: its index; without one, a piece with a new id
      // starts the next call and any other continues the open one.
      std::int64_t index = -1;
      const json::value* given = call->if_contains("index");
      if (given != nullptr && given->is_int64()) {
        index = given->get_int64();
      } else if (given != nullptr && given->is_uint64()) {
        index = std::numeric_limits<std::int64_t>::max();
      } else if (open_ == Open::Tool && id == nullptr) {
        index = open_tool_index_;
      } else {
        // With no call reported yet this gives -1 + 1 = 0.
        index = last_tool_index_ + 1;
      }
      if (open_ != Open::Tool || index != open_tool_index_) {
        // Pieces of a call that another output already followed cannot be added any more.
        if (index <= last_tool_index_) continue;
        open_ = Open::Tool;
        open_tool_index_ = index;
        last_tool_index_ = index;
        any_tool_call_ = true;
        events.on_tool_call(
            view_or_empty(id),
            view_or_empty(function == nullptr ? nullptr : string_member(*function, "name")));
      }
      const json::string* arguments =
          function == nullptr ? nullptr : string_member(*function, "arguments");
      if (arguments != nullptr && !arguments->empty()) {
        events.on_tool_arguments(view_or_empty(arguments));
      }
    }
  }
  if (const json::string* finish = string_member(*choice, "finish_reason")) {
    // Copied because the string belongs to `doc`; the last reason given wins.
    finish_reason_ = std::string(view_or_empty(finish));
  }
}

}  // namespace quillfen::types
