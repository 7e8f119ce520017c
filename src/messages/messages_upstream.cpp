/*
 * Relays a Messages request to the configured Anthropic upstream, whole or as a stream, and books
 * the token usage its answer reports. The target from upstream_target goes, with the body, into
 * forward_whole or forward_stream. These two only set up relay options and leave the exchange to
 * the server's relay functions, whose callbacks come back here with the usage. It then goes to the
 * shared statistics, under their mutex, to the metrics, and to the request's record when there is
 * one.
 */
#include "messages/messages_upstream.hpp"

#include <mutex>

#include "messages/messages_event_tap.hpp"
#include "server/stats.hpp"

namespace quillfen::messages {
namespace {

namespace asio = boost::asio;
using server::AppState;

constexpr std::string_view relayed_request_headers[] = {
    "x-api-key", "authorization", "anthropic-version", "anthropic-beta", "content-type"};
constexpr std::string_view request_id_header = "request-id";

}  // namespace

UpstreamTarget upstream_target(const AppState& state, const http::Request& request,
                               Endpoint endpoint) {
  return server::make_upstream_target(
      state.config.server.anthropic_upstream_url,
      endpoint == Endpoint::Create ? "/messages" : "/messages/count_tokens", request,
      relayed_request_headers);
}

// The statistics take cached and fresh input as one sum, the metrics take the four counts apart.
// With input 10, cache_creation 20, cache_read 70 and output 5, the statistics grow by 100 and 5,
// while the metrics get 10, 5, 70 and 20.
void record_remote_usage(const AppState& state, const std::string& model_key,
                         const MessagesUsage& usage, bool bypass) {
  {
    std::unique_lock lock(state.stats->mutex);
    server::Stats& stats = state.stats->value;
    if (bypass) {
      // record_bypass gets only the model key, so the tokens are added here by hand, to the totals
      // and to the model's entry; record_remote is handed the counts instead.
      stats.record_bypass(model_key);
      stats.input_tokens += usage.total_input();
      stats.output_tokens += usage.output;
      server::ModelStats& model = stats.model(model_key);
      model.input_tokens += usage.total_input();
      model.output_tokens += usage.output;
    } else {
      stats.record_remote(model_key, usage.total_input(), usage.output);
    }
  }
  state.metrics->count_tokens(model_key, metrics::TokenSource::Remote, usage.input, usage.output,
                              usage.cache_read, usage.cache_creation);
}

void record_stream_usage(const AppState& state, const std::string& model_key,
                         const MessagesUsage& usage) {
  {
    std::unique_lock lock(state.stats->mutex);
    server::Stats& stats = state.stats->value;
    // Streams have totals of their own, but the model's entry is the one that bypassed answers
    // also add to.
    stats.stream_input_tokens += usage.total_input();
    stats.stream_output_tokens += usage.output;
    server::ModelStats& model = stats.model(model_key);
    model.input_tokens += usage.total_input();
    model.output_tokens += usage.output;
  }
  state.metrics->count_tokens(model_key, metrics::TokenSource::Stream, usage.input, usage.output,
                              usage.cache_read, usage.cache_creation);
}

asio::awaitable<Result<http::Response>> forward_whole(
    const AppState& state, const server::RequestTiming& timing, const UpstreamTarget& target,
    std::string body, const std::string& model_key, Accounting accounting,
    std::shared_ptr<redaction::PlaceholderTable> numbered) {
  server::RelayOptions options;
  options.request_id_header = request_id_header;
  if (accounting != Accounting::None) {
    // state and model_key are captured by reference, so the caller must keep both alive until this
    // coroutine has finished.
    options.account = [&state, &model_key, accounting,
                       record = timing.record](std::string_view answer) {
      // An answer without a readable usage object is still recorded, with zero tokens.
      const MessagesUsage usage = read_answer_usage(answer).value_or(MessagesUsage{});
      record_remote_usage(state, model_key, usage, accounting == Accounting::Bypass);
      if (record) record->add_tokens(usage.total_input(), usage.cache_read, usage.output);
    };
  }
  co_return co_await server::relay_whole(state, timing, target, std::move(body), options,
                                         std::move(numbered));
}

asio::awaitable<Result<http::Response>> forward_stream(
    std::shared_ptr<const AppState> state, const server::RequestTiming& timing,
    const UpstreamTarget& target, std::string body, const std::string& model_key,
    std::shared_ptr<redaction::PlaceholderTable> numbered) {
  server::RelayOptions options;
  options.request_id_header = request_id_header;
  // The tap and its callbacks hold copies, since the body stream they travel with may be read
  // after this coroutine has ended and model_key's referent is gone.
  options.tap = [state, model_key, record = timing.record](std::unique_ptr<http::BodyStream> inner) {
    auto on_usage = [state, model_key, record](const MessagesUsage& usage) {
      record_stream_usage(*state, model_key, usage);
      if (record) record->add_tokens(usage.total_input(), usage.cache_read, usage.output);
    };
    auto on_error_event = [metrics = state->metrics, record] {
      metrics->count_upstream_error(metrics::UpstreamErrorReason::ErrorEvent);
      if (record) record->set_error("error_event");
    };
    return std::unique_ptr<http::BodyStream>(std::make_unique<MessagesEventTap>(
        std::move(inner), std::move(on_usage), std::move(on_error_event)));
  };
  // The tap took its copy of state above, so the pointer can be moved away here.
  co_return co_await server::relay_stream(std::move(state), timing, target, std::move(body),
                                          model_key, options, std::move(numbered));
}

}  // namespace quillfen::messages
