// ResponsesEventTap: passes a Responses event stream (server-sent events: response.created,
// output item and part events, text and argument deltas, response.completed, error, ...)
// through unchanged, chunk by chunk, while watching it for the answer's token counts and for
// error events. The counts come with the event that ends the response (response.completed,
// response.incomplete or response.failed) and are reported once per stream; error events as
// they pass, so that a stream which fails midway can be counted as failed although its status
// was 200. A response.failed event is the response's end, not an error event of its own.
//
// The data line of the last event repeats the whole response (instructions, tools, every
// output item) and may be of any length: it is read as it passes, piece by piece, and never
// held. Other lines are held only while they can matter (an event line, the start of a line),
// at most max_pending_line_bytes of one line; the data of events that cannot carry counts or an
// error (deltas, output items) is skipped without being copied or parsed.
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
#include "responses/responses_usage.hpp"
#include "types/sse_line_splitter.hpp"

namespace quillfen::responses {

class ResponsesEventTap final : public http::BodyStream, public http::ReadyChunkSource {
 public:
  static constexpr std::size_t max_pending_line_bytes = 65536;

  // Called exactly once, when the inner stream ends or fails, or the tap is cancelled or
  // destroyed, whichever comes first; not at all when the stream carried no counts. The counts
  // are those of the last completed, incomplete or failed event that had a usage object.
  using UsageCallback = std::function<void(const ResponsesUsage&)>;
  // Called once per error event: an event named "error", or an event without a name whose
  // data has the type "error".
  using ErrorEventCallback = std::function<void()>;

  // `inner` may be null when the tap is fed through tap() alone. Either callback may be
  // empty. Callbacks run on the stream's thread, from next(), cancel() or the destructor, and
  // must not throw.
  ResponsesEventTap(std::unique_ptr<http::BodyStream> inner, UsageCallback on_usage,
                    ErrorEventCallback on_error_event = {});
  ~ResponsesEventTap() override;

  ResponsesEventTap(const ResponsesEventTap&) = delete;
  ResponsesEventTap& operator=(const ResponsesEventTap&) = delete;

  boost::asio::awaitable<http::ChunkResult> next() override;
  std::optional<std::string> next_ready() override;
  bool at_end() const override;
  void cancel() override;

  // Scans one chunk of the stream. Public so that the line grammar can be exercised without
  // a network.
  void tap(std::string_view chunk);

 private:
  // What the current event is, as far as the tap cares; set by an "event:" line and reset by
  // the blank line that ends the event. Final: the events that end a response.
  enum class EventKind { Unnamed, Final, Error, Other };

  static EventKind event_kind(std::string_view name);
  // Whether the current event's data lines are read.
  bool data_matters() const;
  void examine_line(std::string_view line);
  // A data line is scanned in pieces: its start, then (for a line still arriving) the rest.
  void begin_data(std::string_view payload);
  void end_data();
  void error_event();
  void report_usage();

  std::unique_ptr<http::BodyStream> inner_;
  UsageCallback on_usage_;
  ErrorEventCallback on_error_event_;

  types::SseLineSplitter lines_{max_pending_line_bytes};
  EventKind event_ = EventKind::Unnamed;
  bool error_in_event_ = false;  // the current event has already been reported as an error
  ResponsesUsageScanner data_{ResponsesUsageScanner::Source::Event};

  ResponsesUsage usage_;
  bool usage_seen_ = false;
  bool usage_reported_ = false;
};

}  // namespace quillfen::responses
