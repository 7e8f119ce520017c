#include "server/metrics_hooks.hpp"

#include "metrics/exposition_writer.hpp"

namespace quillfen::server {
namespace {

using metrics::UpstreamErrorReason;
using Clock = std::chrono::steady_clock;

void count_client_error(metrics::Metrics& m, const http::ClientError& error) {
  if (error.timed_out) {
    m.count_upstream_error(UpstreamErrorReason::Timeout);
  } else if (error.phase == http::ClientError::Phase::Send) {
    m.count_upstream_error(UpstreamErrorReason::Connect);
  } else {
    m.count_upstream_error(UpstreamErrorReason::CutOff);
  }
}

void count_status(metrics::Metrics& m, unsigned status) {
  if (status >= 400 && status < 500) m.count_upstream_error(UpstreamErrorReason::Status4xx);
  if (status >= 500 && status < 600) m.count_upstream_error(UpstreamErrorReason::Status5xx);
}

// The upstream body of a streamed answer: a transfer that fails or times out midway counts as
// an upstream error, unless our side cancelled it (the client went away).
class CountedUpstreamBody final : public http::BodyStream {
 public:
  CountedUpstreamBody(std::unique_ptr<http::BodyStream> inner,
                      std::shared_ptr<metrics::Metrics> metrics)
      : inner_(std::move(inner)), metrics_(std::move(metrics)) {}

  boost::asio::awaitable<http::ChunkResult> next() override {
    http::ChunkResult item = co_await inner_->next();
    if (!item && !cancelled_ && !counted_) {
      counted_ = true;
      metrics_->count_upstream_error(item.error().kind == Error::Kind::Timeout
                                         ? UpstreamErrorReason::Timeout
                                         : UpstreamErrorReason::CutOff);
    }
    co_return item;
  }

  void cancel() override {
    cancelled_ = true;
    inner_->cancel();
  }

 private:
  std::unique_ptr<http::BodyStream> inner_;
  std::shared_ptr<metrics::Metrics> metrics_;
  bool cancelled_ = false;
  bool counted_ = false;
};

class OpenStreamBody final : public http::BodyStream {
 public:
  OpenStreamBody(std::unique_ptr<http::BodyStream> inner, metrics::Gauge& open)
      : inner_(std::move(inner)), hold_(open) {}

  boost::asio::awaitable<http::ChunkResult> next() override {
    http::ChunkResult item = co_await inner_->next();
    if (!item || !item->has_value()) hold_ = metrics::GaugeHold();  // the body is over
    co_return item;
  }
  void cancel() override { inner_->cancel(); }

 private:
  std::unique_ptr<http::BodyStream> inner_;
  metrics::GaugeHold hold_;
};

}  // namespace

void observe_overhead(const AppState& state, const RequestTiming& timing) {
  state.metrics->observe_overhead(Clock::now() - timing.body_read - timing.excluded);
}

boost::asio::awaitable<Result<http::ClientResponse, http::ClientError>> post_upstream(
    const AppState& state, const RequestTiming& timing, std::string url, http::Headers headers,
    std::string body) {
  observe_overhead(state, timing);
  auto& m = *state.metrics;
  auto answer =
      co_await state.http_client->post(std::move(url), std::move(headers), std::move(body));
  if (!answer) {
    count_client_error(m, answer.error());
    co_return answer;
  }
  m.observe_upstream_duration(answer->time_to_head);
  count_status(m, answer->status);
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
    co_return answer;
  }
  m.observe_upstream_duration(answer->time_to_head);
  count_status(m, answer->status);
  answer->body = std::make_unique<CountedUpstreamBody>(std::move(answer->body), state.metrics);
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
