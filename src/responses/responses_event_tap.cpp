/*
 * Each chunk passes to the reader unchanged, after tap() has cut it into lines. An event line sets
 * event_, which decides whether the data lines after it are scanned for counts or skipped, and a
 * blank line resets it. Found counts wait in usage_ until report_usage() hands them over when the
 * stream ends, is cancelled or is destroyed.
 */
#include "responses/responses_event_tap.hpp"

namespace quillfen::responses {

ResponsesEventTap::ResponsesEventTap(std::unique_ptr<http::BodyStream> inner,
                                     UsageCallback on_usage, ErrorEventCallback on_error_event)
    : inner_(std::move(inner)),
      on_usage_(std::move(on_usage)),
      on_error_event_(std::move(on_error_event)) {}

ResponsesEventTap::~ResponsesEventTap() { report_usage(); }

boost::asio::awaitable<http::ChunkResult> ResponsesEventTap::next() {
  http::ChunkResult item = co_await inner_->next();
  if (item && item->has_value()) {
    tap(**item);
  } else {
    report_usage();  // the stream is over, cleanly or not
  }
  co_return item;
}

std::optional<std::string> ResponsesEventTap::next_ready() {
  auto chunk = http::ready_chunk(*inner_);
  // Finding no chunk here does not report the counts; that is left to next(), cancel() or the
  // destructor.
  if (chunk) tap(*chunk);
  return chunk;
}

bool ResponsesEventTap::at_end() const { return inner_ && http::known_at_end(*inner_); }

void ResponsesEventTap::cancel() {
  report_usage();
  if (inner_) inner_->cancel();
}

void ResponsesEventTap::tap(std::string_view chunk) {
  constexpr std::string_view data_field = "data:";
  lines_.feed(chunk);
  while (auto line = lines_.next_line()) {
    if (line->continued) {
      // A later piece of the data line whose start went to begin_data(); end_data() judges the
      // line once its last piece is in.
      data_.feed(line->text);
      if (line->complete) end_data();
    } else if (line->complete) {
      examine_line(line->text);
    } else if (line->text.starts_with(data_field) && data_matters()) {
      // Read from here on as it arrives, however long it grows.
      begin_data(line->text.substr(data_field.size()));
      lines_.stream_line();
    } else if (!types::sse_line_may_matter(line->text, data_matters())) {
      lines_.skip_line();
    }
  }
}

ResponsesEventTap::EventKind ResponsesEventTap::event_kind(std::string_view name) {
  if (name.empty()) return EventKind::Unnamed;
  if (name == "response.completed" || name == "response.incomplete" || name == "response.failed") {
    return EventKind::Final;
  }
  if (name == "error") return EventKind::Error;
  return EventKind::Other;
}

bool ResponsesEventTap::data_matters() const {
  // An error event was counted on its name; only its data would say more, which is not read.
  return event_ == EventKind::Unnamed || event_ == EventKind::Final;
}

void ResponsesEventTap::examine_line(std::string_view line) {
  if (line.empty()) {
    event_ = EventKind::Unnamed;
    error_in_event_ = false;
    return;
  }
  const types::SseField field = types::sse_field(line);
  if (field.name == "event") {
    event_ = event_kind(field.value);
    if (event_ == EventKind::Error) error_event();
  } else if (field.name == "data" && data_matters()) {
    begin_data(field.value);
    end_data();
  }
}

void ResponsesEventTap::begin_data(std::string_view payload) {
  data_.reset();
  data_.feed(payload);
}

void ResponsesEventTap::end_data() {
  if (!data_.finish()) return;
  // The type inside the data decides only when no event line named the event, so an unnamed event
  // of type response.completed still gives its counts.
  const EventKind kind = event_ == EventKind::Unnamed ? event_kind(data_.type()) : event_;
  if (kind == EventKind::Error) {
    error_event();
  } else if (kind == EventKind::Final && data_.usage()) {
    usage_ = *data_.usage();
    usage_seen_ = true;
  }
}

void ResponsesEventTap::error_event() {
  // Two data lines of type error within one unnamed event count once; the blank line clears the
  // flag.
  if (error_in_event_) return;
  error_in_event_ = true;
  if (on_error_event_) on_error_event_();
}

void ResponsesEventTap::report_usage() {
  if (usage_reported_) return;
  // Set before the callback runs and even when no counts were seen, so cancel() followed by the
  // destructor reports once, and counts found later are not reported.
  usage_reported_ = true;
  if (usage_seen_ && on_usage_) on_usage_(usage_);
}

}  // namespace quillfen::responses
