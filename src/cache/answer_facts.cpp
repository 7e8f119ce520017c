#include "cache/answer_facts.hpp"

#include <algorithm>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace quillfen::cache {
namespace {

namespace json = boost::json;

// One server-sent event: its `event:` name and its `data:` lines joined by line feeds.
struct Event {
  std::string_view name;
  std::string data;
};

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The value of a `field: value` line (one optional space after the colon), or nullopt when
// the line is another field.
std::optional<std::string_view> field_value(std::string_view line, std::string_view field) {
  if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') {
    return std::nullopt;
  }
  std::string_view value = line.substr(field.size() + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  return value;
}

// Calls `on_event` for every event that was ended by a blank line; a last event without one
// was cut off and does not count.
template <typename OnEvent>
void for_each_event(std::string_view events, OnEvent on_event) {
  Event event;
  bool any = false;
  bool has_data = false;
  while (!events.empty()) {
    const auto end = events.find('\n');
    if (end == std::string_view::npos) return;  // a line without its end: cut off
    const std::string_view line = without_cr(events.substr(0, end));
    events.remove_prefix(end + 1);
    if (line.empty()) {
      if (any) on_event(event);
      event = Event{};
      any = false;
      has_data = false;
      continue;
    }
    if (auto name = field_value(line, "event")) {
      event.name = *name;
      any = true;
    } else if (auto data = field_value(line, "data")) {
      if (has_data) event.data += '\n';
      event.data += *data;
      has_data = true;
      any = true;
    }
  }
}

std::uint64_t integer(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

// The largest input and output a usage object reports across one answer: streamed usage is
// cumulative (a Messages stream reports its input at the start and its output at the end).
struct UsageSeen {
  std::uint64_t input = 0;
  std::uint64_t output = 0;

  void add(const json::value* usage) {
    if (usage == nullptr || !usage->is_object()) return;
    const json::object& u = usage->get_object();
    const std::uint64_t in = integer(u, "prompt_tokens") + integer(u, "input_tokens") +
                             integer(u, "cache_read_input_tokens") +
                             integer(u, "cache_creation_input_tokens");
    const std::uint64_t out = integer(u, "completion_tokens") + integer(u, "output_tokens");
    input = std::max(input, in);
    output = std::max(output, out);
  }
  // usage at the top (chat completions, a Messages answer or message_delta), inside `message`
  // (message_start) or inside `response` (a Response object's events).
  void add_from(const json::object& o) {
    add(o.if_contains("usage"));
    for (std::string_view inner : {"message", "response"}) {
      if (const auto* v = o.if_contains(inner); v != nullptr && v->is_object()) {
        add(v->get_object().if_contains("usage"));
      }
    }
  }
  std::uint64_t total() const { return input + output; }
};

std::string_view type_of(const json::object& o) {
  const json::value* t = o.if_contains("type");
  return t != nullptr && t->is_string() ? std::string_view(t->get_string()) : std::string_view();
}

// Whether `type` ends a complete answer of the protocol; an event that reports a failure (or
// an answer the upstream cut short) ends it as incomplete.
enum class EventMeaning { Other, Done, Failed };

EventMeaning meaning(metrics::Protocol protocol, std::string_view event_name,
                     const json::object* data) {
  if (event_name == "error") return EventMeaning::Failed;
  if (data == nullptr) return EventMeaning::Other;
  const std::string_view type = type_of(*data);
  if (type == "error" || (protocol == metrics::Protocol::Chat && data->contains("error"))) {
    return EventMeaning::Failed;
  }
  switch (protocol) {
    case metrics::Protocol::Chat:
      return EventMeaning::Other;
    case metrics::Protocol::Messages:
      return type == "message_stop" ? EventMeaning::Done : EventMeaning::Other;
    case metrics::Protocol::Responses:
      if (type == "response.completed") return EventMeaning::Done;
      if (type == "response.failed" || type == "response.incomplete") return EventMeaning::Failed;
      return EventMeaning::Other;
  }
  return EventMeaning::Other;
}

bool worth_reading(const Event& event) {
  if (event.name == "error") return true;
  if (event.data.empty()) return false;
  for (std::string_view word : {"usage", "error", "message_stop", "response.completed",
                                "response.failed", "response.incomplete"}) {
    if (event.data.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

AnswerFacts inspect_stream(metrics::Protocol protocol, std::string_view events) {
  bool done = false;
  bool failed = false;
  UsageSeen usage;
  for_each_event(events, [&](const Event& event) {
    if (failed) return;
    if (protocol == metrics::Protocol::Chat && event.data == "[DONE]") {
      done = true;
      return;
    }
    // Most events are pieces of text: only those that may report usage, an error or the end
    // are read as JSON.
    if (!worth_reading(event)) return;
    boost::system::error_code ec;
    const json::value doc = json::parse(event.data, ec);
    const json::object* data = !ec ? doc.if_object() : nullptr;
    if (data != nullptr) usage.add_from(*data);
    switch (meaning(protocol, event.name, data)) {
      case EventMeaning::Done:
        done = true;
        break;
      case EventMeaning::Failed:
        failed = true;
        break;
      case EventMeaning::Other:
        break;
    }
  });
  return AnswerFacts{done && !failed, usage.total()};
}

AnswerFacts inspect_whole(std::string_view body) {
  boost::system::error_code ec;
  const json::value doc = json::parse(body, ec);
  UsageSeen usage;
  if (!ec && doc.is_object()) usage.add_from(doc.get_object());
  return AnswerFacts{true, usage.total()};
}

}  // namespace quillfen::cache
