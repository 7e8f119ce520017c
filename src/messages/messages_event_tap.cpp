#include "messages/messages_event_tap.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

namespace quillfen::messages {
namespace {

namespace json = boost::json;

// A data line of an event without a name is parsed only when its text could name one of the
// types that matter; a type spelled with \u escapes is the only way to hide it.
bool may_name_a_counted_type(std::string_view payload) {
  return payload.find("message_start") != std::string_view::npos ||
         payload.find("message_delta") != std::string_view::npos ||
         payload.find("error") != std::string_view::npos ||
         payload.find("\\u") != std::string_view::npos;
}

const json::object* member_object(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  return v == nullptr ? nullptr : v->if_object();
}

}  // namespace

MessagesEventTap::MessagesEventTap(std::unique_ptr<http::BodyStream> inner, UsageCallback on_usage,
                                   ErrorEventCallback on_error_event)
    : inner_(std::move(inner)),
      on_usage_(std::move(on_usage)),
      on_error_event_(std::move(on_error_event)) {}

MessagesEventTap::~MessagesEventTap() { report_usage(); }

boost::asio::awaitable<http::ChunkResult> MessagesEventTap::next() {
  http::ChunkResult item = co_await inner_->next();
  if (item && item->has_value()) {
    tap(**item);
  } else {
    report_usage();  // the stream is over, cleanly or not
  }
  co_return item;
}

std::optional<std::string> MessagesEventTap::next_ready() {
  auto chunk = http::ready_chunk(*inner_);
  if (chunk) tap(*chunk);
  return chunk;
}

bool MessagesEventTap::at_end() const { return inner_ && http::known_at_end(*inner_); }

void MessagesEventTap::cancel() {
  report_usage();
  if (inner_) inner_->cancel();
}

void MessagesEventTap::tap(std::string_view chunk) {
  lines_.feed(chunk);
  while (auto line = lines_.next_line()) {
    if (line->complete) {
      examine_line(line->text);
    } else if (!types::sse_line_may_matter(line->text, data_matters())) {
      // A line still arriving is held only while it can matter; the others are dropped from
      // their first bytes, so that a long text delta is never copied.
      lines_.skip_line();
    }
  }
}

bool MessagesEventTap::data_matters() const {
  return event_ != EventKind::Other && event_ != EventKind::Error;
}

MessagesEventTap::EventKind MessagesEventTap::event_kind(std::string_view name) {
  if (name.empty()) return EventKind::Unnamed;
  if (name == "message_start") return EventKind::MessageStart;
  if (name == "message_delta") return EventKind::MessageDelta;
  if (name == "error") return EventKind::Error;
  return EventKind::Other;
}

void MessagesEventTap::examine_line(std::string_view line) {
  if (line.empty()) {
    event_ = EventKind::Unnamed;
    error_in_event_ = false;
    return;
  }
  const types::SseField field = types::sse_field(line);
  if (field.name == "event") {
    event_ = event_kind(field.value);
    if (event_ == EventKind::Error) error_event();
  } else if (field.name == "data") {
    examine_data(field.value);
  }
}

void MessagesEventTap::examine_data(std::string_view payload) {
  // An error event was counted on its name; only its data would say more, which is not read.
  if (!data_matters()) return;
  if (event_ == EventKind::Unnamed && !may_name_a_counted_type(payload)) return;

  unsigned char scratch[4096];
  json::monotonic_resource resource(scratch, sizeof scratch);
  boost::system::error_code ec;
  const json::value doc = json::parse(payload, ec, &resource);
  if (ec || !doc.is_object()) return;
  const json::object& obj = doc.get_object();

  EventKind kind = event_;
  if (kind == EventKind::Unnamed) {
    const json::value* type = obj.if_contains("type");
    if (type == nullptr || !type->is_string()) return;
    kind = event_kind(type->get_string());
  }
  const json::object* usage = nullptr;
  switch (kind) {
    case EventKind::MessageStart:
      if (const json::object* message = member_object(obj, "message")) {
        usage = member_object(*message, "usage");
      }
      break;
    case EventKind::MessageDelta:
      usage = member_object(obj, "usage");
      break;
    case EventKind::Error:
      error_event();
      return;
    default:
      return;
  }
  if (usage != nullptr && update_usage(usage_, *usage)) usage_seen_ = true;
}

void MessagesEventTap::error_event() {
  if (error_in_event_) return;
  error_in_event_ = true;
  if (on_error_event_) on_error_event_();
}

void MessagesEventTap::report_usage() {
  if (usage_reported_) return;
  usage_reported_ = true;
  if (usage_seen_ && on_usage_) on_usage_(usage_);
}

}  // namespace quillfen::messages
