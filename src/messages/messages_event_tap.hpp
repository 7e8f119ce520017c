// MessagesEventTap: passes a Messages event stream (server-sent events: message_start,
// content_block_*, message_delta, message_stop, ping, error) through unchanged, chunk by
// chunk, while watching it for the answer's token counts and for error events. The counts
// are reported once per stream; error events as they pass, so that a stream which fails
// midway (an overloaded upstream) can be counted as failed although its status was 200.
//
// It keeps at most one unfinished line (bounded at max_pending_line_bytes) and parses JSON
// only for the data lines that can carry counts or an error: those of message_start,
// message_delta and error events, and those of events that name no type. Lines that cannot
// matter (content deltas, comments, other fields) are skipped without being copied.
//
// Used from one thread at a time, like every BodyStream.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/ready_chunk_source.hpp"
#include "messages/messages_usage.hpp"
#include "types/sse_line_splitter.hpp"

namespace quillfen::messages {

class MessagesEventTap final : public http::BodyStream, public http::ReadyChunkSource {
 public:
  static constexpr std::size_t max_pending_line_bytes = 65536;

  // Called exactly once, when the inner stream ends or fails, or the tap is cancelled or
  // destroyed, whichever comes first; not at all when the stream carried no counts. Input
  // and cache counts come from message_start, the output count from the last message_delta
  // (its counts are running totals; any input or cache count it repeats replaces the earlier
  // one).
  using UsageCallback = std::function<void(const MessagesUsage&)>;
  // Called once per error event: an event named "error", or one whose data has the type
  // "error".
  using ErrorEventCallback = std::function<void()>;

  // `inner` may be null when the tap is fed through tap() alone. Either callback may be
  // empty. Callbacks run on the stream's thread, from next(), cancel() or the destructor, and
  // must not throw.
  MessagesEventTap(std::unique_ptr<http::BodyStream> inner, UsageCallback on_usage,
                   ErrorEventCallback on_error_event = {});
  ~MessagesEventTap() override;

  MessagesEventTap(const MessagesEventTap&) = delete;
  MessagesEventTap& operator=(const MessagesEventTap&) = delete;

  boost::asio::awaitable<http::ChunkResult> next() override;
  std::optional<std::string> next_ready() override;
  bool at_end() const override;
  void cancel() override;

  // Scans one chunk of the stream. Public so that the line grammar can be exercised without
  // a network.
  void tap(std::string_view chunk);

 private:
  // What the current event is, as far as the tap cares; set by an "event:" line and reset by
  // the blank line that ends the event.
  enum class EventKind { Unnamed, MessageStart, MessageDelta, Error, Other };

  static EventKind event_kind(std::string_view name);
  // Whether the current event's data lines are read.
  bool data_matters() const;
  void examine_line(std::string_view line);
  void examine_data(std::string_view payload);
  void error_event();
  void report_usage();

  std::unique_ptr<http::BodyStream> inner_;
  UsageCallback on_usage_;
  ErrorEventCallback on_error_event_;

  types::SseLineSplitter lines_{max_pending_line_bytes};
  EventKind event_ = EventKind::Unnamed;
  bool error_in_event_ = false;  // the current event has already been reported as an error

  MessagesUsage usage_;
  bool usage_seen_ = false;
  bool usage_reported_ = false;
};

}  // namespace quillfen::messages
