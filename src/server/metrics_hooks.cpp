/*
 * Measures a chat request where it touches the upstream and feeds the metrics and, if there is
 * one, the history record. The two post functions note the overhead first, then await the call,
 * then count either the failure or the answer's duration and status. A streamed answer goes on
 * being measured after they return: its body is wrapped, and the wrappers pass chunks through
 * unchanged while they watch for a failure or the end. Apart from that wrapping, answers and
 * errors go back to the caller as they came.
 */
#include "server/metrics_hooks.hpp"

#include "http/ready_chunk_source.hpp"

#include "metrics/exposition_writer.hpp"

namespace quillfen::server {
namespace {

using metrics::UpstreamErrorReason;
using Clock = std::chrono::steady_clock;

// The timeout test comes first, so a timeout while sending counts as Timeout and not as Connect.
// client_error_reason uses the same order, which keeps the metrics and the history in agreement.
void count_client_error(metrics::Metrics& m, const http::ClientError& error) {
  if (error.timed_out) {
    m.count_upstream_error(UpstreamErrorReason::Timeout);
  } else if (error.phase == http::ClientError::Phase::Send) {
    m.count_upstream_error(UpstreamErrorReason::Connect);
  } else {
    m.count_upstream_error(UpstreamErrorReason::CutOff);
  }
}

// The history's name for a failed upstream call.
std::string_view client_error_reason(const http::ClientError& error) {
  if (error.timed_out) return "upstream_timeout";
  if (error.phase == http::ClientError::Phase::Send) return "upstream_connect";
  return "upstream_cut_off";
}

// What the history keeps of an upstream answer head: its timing, its request id and whether
// the upstream refused.
void record_head(history::RequestRecord* record, std::chrono::nanoseconds time_to_head,
                 unsigned status, const http::Headers& headers) {
  if (record == nullptr) return;
  record->set_upstream_head_time(time_to_head);
  if (status >= 400) record->set_error("upstream_status");
  for (std::string_view name : {"x-request-id", "request-id"}) {
    if (auto id = http::find_header(headers, name)) {
      record->set_request_id(*id);
      break;
    }
  }
}

// A 404 counts as Status4xx and a 503 as Status5xx; anything outside 400 to 599 counts nothing.
void count_status(metrics::Metrics& m, unsigned status) {
  if (status >= 400 && status < 500) m.count_upstream_error(UpstreamErrorReason::Status4xx);
  if (status >= 500 && status < 600) m.count_upstream_error(UpstreamErrorReason::Status5xx);
}

// The upstream body of a streamed answer: a transfer that fails or times out midway counts as
// an upstream error, unless our side cancelled it (the client went away). Bytes that have
// already arrived are handed on as they are, so the session can still send them with the head.
class CountedUpstreamBody final : public http::BodyStream, public http::ReadyChunkSource {
 public:
  CountedUpstreamBody(std::unique_ptr<http::BodyStream> inner,
                      std::shared_ptr<metrics::Metrics> metrics,
                      std::shared_ptr<history::RequestRecord> record)
      : inner_(std::move(inner)), metrics_(std::move(metrics)), record_(std::move(record)) {}

  boost::asio::awaitable<http::ChunkResult> next() override {
    http::ChunkResult item = co_await inner_->next();
    // An empty item is an error; a clean end is an item holding no chunk and passes by. counted_
    // keeps a repeated next() after a failure from counting it again.
    if (!item && !cancelled_ && !counted_) {
      counted_ = true;
      const bool timed_out = item.error().kind == Error::Kind::Timeout;
      metrics_->count_upstream_error(timed_out ? UpstreamErrorReason::Timeout
                                               : UpstreamErrorReason::CutOff);
      if (record_) record_->set_error(timed_out ? "upstream_timeout" : "upstream_cut_off");
    }
    co_return item;
  }

  void cancel() override {
    // Set before the inner cancel, so a read that fails because of it already finds the flag.
    cancelled_ = true;
    inner_->cancel();
  }

  std::optional<std::string> next_ready() override { return http::ready_chunk(*inner_); }
  bool at_end() const override { return http::known_at_end(*inner_); }

 private:
  std::unique_ptr<http::BodyStream> inner_;
  std::shared_ptr<metrics::Metrics> metrics_;
  std::shared_ptr<history::RequestRecord> record_;
  bool cancelled_ = false;
  bool counted_ = false;
};

// Keeps the stream counted in the open-streams gauge while the body runs. The hold is given back
// when next() reports the end or a failure, or with the object if the session stops asking first.
class OpenStreamBody final : public http::BodyStream, public http::ReadyChunkSource {
 public:
  OpenStreamBody(std::unique_ptr<http::BodyStream> inner, metrics::Gauge& open)
      : inner_(std::move(inner)), hold_(open) {}

  boost::asio::awaitable<http::ChunkResult> next() override {
    http::ChunkResult item = co_await inner_->next();
    if (!item || !item->has_value()) hold_ = metrics::GaugeHold();  // the body is over
    co_return item;
  }
  void cancel() override { inner_->cancel(); }
  std::optional<std::string> next_ready() override { return http::ready_chunk(*inner_); }
  bool at_end() const override { return http::known_at_end(*inner_); }

 private:
  std::unique_ptr<http::BodyStream> inner_;
  metrics::GaugeHold hold_;
};

}  // namespace

// Own time up to now: with the body read at 0 ms, now at 12 ms and 9 ms excluded, 3 ms are
// observed. Each call adds one observation, so a path that goes through the post functions must
// not call it as well.
void observe_overhead(const AppState& state, const RequestTiming& timing) {
  const auto overhead = Clock::now() - timing.body_read - timing.excluded;
  state.metrics->observe_overhead(overhead);
  if (timing.record) timing.record->set_overhead(overhead);
}

boost::asio::awaitable<Result<http::ClientResponse, http::ClientError>> post_upstream(
    const AppState& state, const RequestTiming& timing, std::string url, http::Headers headers,
    std::string body) {
  // Must precede the co_await, or the upstream's time would count as overhead.
  observe_overhead(state, timing);
  auto& m = *state.metrics;
  auto answer =
      co_await state.http_client->post(std::move(url), std::move(headers), std::move(body));
  if (!answer) {
    count_client_error(m, answer.error());
    if (timing.record) timing.record->set_error(client_error_reason(answer.error()));
    co_return answer;
  }
  m.observe_upstream_duration(answer->time_to_head);
  // A 4xx or 5xx is still an answer here: its duration is observed, its status counted, and it is
  // returned as a value, not as an error.
  count_status(m, answer->status);
  record_head(timing.record.get(), answer->time_to_head, answer->status, answer->headers);
  co_return answer;
}

boost::asio::awaitable<Result<http::StreamingResponse, http::ClientError>> post_upstream_stream(
    const AppState& state, const RequestTiming& timing, std::string url, http::Headers headers,
    std::string body) {
  observe_overhead(state, timing);
  auto& m = *state.metrics;
  auto answer =
      co_await state.http_client->post_stream(std::move(url), std::move(headers), std::move(body));
  if (!answer) {
    count_client_error(m, answer.error());
    if (timing.record) timing.record->set_error(client_error_reason(answer.error()));
    co_return answer;
  }
  m.observe_upstream_duration(answer->time_to_head);
  count_status(m, answer->status);
  record_head(timing.record.get(), answer->time_to_head, answer->status, answer->headers);
  // The body outlives this coroutine, so it gets shared ownership of the metrics and the record
  // rather than references.
  answer->body =
      std::make_unique<CountedUpstreamBody>(std::move(answer->body), state.metrics, timing.record);
  co_return answer;
}

void track_open_stream(const AppState& state, http::Response& response) {
  if (!response.is_streamed()) return;
  auto& body = std::get<std::unique_ptr<http::BodyStream>>(response.body);
  body = std::make_unique<OpenStreamBody>(std::move(body), state.metrics->open_streams());
}

http::Response metrics_handler(const AppState& state) {
  http::Response response;
  response.status = 200;
  response.headers.emplace_back("content-type", std::string(metrics::exposition_content_type));
  response.body = state.metrics->render();
  return response;
}

}  // namespace quillfen::server
