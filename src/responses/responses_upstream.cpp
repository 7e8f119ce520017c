/*
 * Sends Responses requests to the upstream through the shared relay and hands that relay the hooks
 * this protocol needs. forward_whole gives it an accounting callback that reads the usage out of
 * the complete answer text; forward_stream gives it a factory that wraps the body in a tap, which
 * reports usage and error events while the stream passes. Both routes end in the record functions,
 * which update the shared statistics under their mutex and then the token metrics.
 */
#include "responses/responses_upstream.hpp"

#include <algorithm>
#include <mutex>

#include "responses/responses_event_tap.hpp"
#include "server/stats.hpp"

namespace quillfen::responses {
namespace {

namespace asio = boost::asio;
using server::AppState;

constexpr std::string_view relayed_request_headers[] = {
    "authorization", "openai-organization", "openai-project", "openai-beta", "content-type"};
constexpr std::string_view request_id_header = "x-request-id";

// Splits the input count so that cached tokens are not counted twice: input 1000 with 800 cached
// becomes 200 plain and 800 cached. The clamp keeps the unsigned subtraction from wrapping when
// the upstream reports more cached than input: 10 and 12 give 0 and 10.
void count_tokens(const AppState& state, const std::string& model_key, metrics::TokenSource source,
                  const ResponsesUsage& usage) {
  const std::uint64_t cached = std::min(usage.cached_input, usage.input);
  state.metrics->count_tokens(model_key, source, usage.input - cached, usage.output, cached, 0);
}

}  // namespace

UpstreamTarget upstream_target(const AppState& state, const http::Request& request,
                               std::string_view path) {
  return server::make_upstream_target(state.config.server.upstream_url, path, request,
                                      relayed_request_headers);
}

void record_remote_usage(const AppState& state, const std::string& model_key,
                         const ResponsesUsage& usage, bool bypass) {
  {
    std::unique_lock lock(state.stats->mutex);
    server::Stats& stats = state.stats->value;
    // record_bypass is not given any token counts, so they are added by hand to the overall totals
    // and to the model's entry. The inner braces release the mutex before the metrics are touched.
    if (bypass) {
      stats.record_bypass(model_key);
      stats.input_tokens += usage.input;
      stats.output_tokens += usage.output;
      server::ModelStats& model = stats.model(model_key);
      model.input_tokens += usage.input;
      model.output_tokens += usage.output;
    } else {
      stats.record_remote(model_key, usage.input, usage.output);
    }
  }
  count_tokens(state, model_key, metrics::TokenSource::Remote, usage);
}

void record_stream_usage(const AppState& state, const std::string& model_key,
                         const ResponsesUsage& usage) {
  {
    std::unique_lock lock(state.stats->mutex);
    server::Stats& stats = state.stats->value;
    // Streamed tokens have overall totals of their own, but share the per-model counters with
    // whole answers.
    stats.stream_input_tokens += usage.input;
    stats.stream_output_tokens += usage.output;
    server::ModelStats& model = stats.model(model_key);
    model.input_tokens += usage.input;
    model.output_tokens += usage.output;
  }
  count_tokens(state, model_key, metrics::TokenSource::Stream, usage);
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
      // An answer without readable usage is still recorded, with zero tokens.
      const ResponsesUsage usage = read_answer_usage(answer).value_or(ResponsesUsage{});
      record_remote_usage(state, model_key, usage, accounting == Accounting::Bypass);
      if (record) record->add_tokens(usage.input, std::min(usage.cached_input, usage.input), usage.output);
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
  // The tap goes on working while the body is being streamed, which can be after this coroutine
  // has returned. It therefore owns a copy of the state pointer and of model_key, where
  // forward_whole makes do with references.
  options.tap = [state, model_key, record = timing.record](std::unique_ptr<http::BodyStream> inner) {
    auto on_usage = [state, model_key, record](const ResponsesUsage& usage) {
      record_stream_usage(*state, model_key, usage);
      // The record gets the full input count with the cached part beside it, not the split
      // count_tokens makes.
      if (record) record->add_tokens(usage.input, std::min(usage.cached_input, usage.input), usage.output);
    };
    auto on_error_event = [metrics = state->metrics, record] {
      metrics->count_upstream_error(metrics::UpstreamErrorReason::ErrorEvent);
      if (record) record->set_error("error_event");
    };
    return std::unique_ptr<http::BodyStream>(std::make_unique<ResponsesEventTap>(
        std::move(inner), std::move(on_usage), std::move(on_error_event)));
  };
  co_return co_await server::relay_stream(std::move(state), timing, target, std::move(body),
                                          model_key, options, std::move(numbered));
}

}  // namespace quillfen::responses
