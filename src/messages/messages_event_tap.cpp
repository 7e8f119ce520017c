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
  std::size_t pos = 0;
  // Finish the line that an earlier chunk started.
  if (skipping_line_ || !pending_.empty()) {
    const auto lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      if (!skipping_line_) {
        if (pending_.size() + chunk.size() > max_pending_line_bytes) {
          pending_.clear();
          skipping_line_ = true;
        } else {
          pending_.append(chunk);
          settle_pending();
        }
      }
      return;
    }
    if (!skipping_line_ && pending_.size() + lf <= max_pending_line_bytes) {
      pending_.append(chunk.substr(0, lf));
      examine_line(pending_);
    }
    pending_.clear();
    skipping_line_ = false;
    pos = lf + 1;
  }
  // Whole lines inside this chunk are examined in place, without a copy.
  for (;;) {
    const auto lf = chunk.find('\n', pos);
    if (lf == std::string_view::npos) break;
    examine_line(chunk.substr(pos, lf - pos));
    pos = lf + 1;
  }
  const std::string_view rest = chunk.substr(pos);
  if (rest.empty()) return;
  if (rest.size() > max_pending_line_bytes) {
    skipping_line_ = true;
    return;
  }
  pending_.assign(rest);
  settle_pending();
}

void MessagesEventTap::settle_pending() {
  if (pending_.size() > max_pending_line_bytes || !may_matter(pending_)) {
    pending_.clear();
    skipping_line_ = true;
  }
}

bool MessagesEventTap::may_matter(std::string_view start) const {
  constexpr std::string_view data_field = "data:";
  constexpr std::string_view event_field = "event:";
  // Blank lines end an event; "event" without a colon names the empty event.
  constexpr std::string_view blank_line = "\r";
  constexpr std::string_view bare_event = "event\r";
  if (start.starts_with(data_field)) {
    return event_ != EventKind::Other && event_ != EventKind::Error;
  }
  if (start.starts_with(event_field)) return true;
  return data_field.starts_with(start) || event_field.starts_with(start) ||
         bare_event.starts_with(start) || start == blank_line;
}

MessagesEventTap::EventKind MessagesEventTap::event_kind(std::string_view name) {
  if (name.empty()) return EventKind::Unnamed;
  if (name == "message_start") return EventKind::MessageStart;
  if (name == "message_delta") return EventKind::MessageDelta;
  if (name == "error") return EventKind::Error;
  return EventKind::Other;
}

void MessagesEventTap::examine_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    event_ = EventKind::Unnamed;
    error_in_event_ = false;
    return;
  }
  if (line.front() == ':') return;  // a comment
  // "field: value" or "field:value"; a line without a colon is a field with an empty value.
  const auto colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    event_ = event_kind(value);
    if (event_ == EventKind::Error) error_event();
  } else if (field == "data") {
    examine_data(value);
  }
}

void MessagesEventTap::examine_data(std::string_view payload) {
  // An error event was counted on its name; only its data would say more, which is not read.
  if (event_ == EventKind::Other || event_ == EventKind::Error) return;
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
