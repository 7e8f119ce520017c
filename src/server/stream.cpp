/*
 * Answers a streaming chat request from the cache or from the upstream. The request body is
 * encoded first, since the cache lookup needs it as well as the upstream call. An upstream answer
 * is then wrapped in layers that record it, restore placeholders and count tokens as the client
 * reads.
 */
#include "server/stream.hpp"

#include <mutex>

#include "forwarding/rate_limit_headers.hpp"
#include "logging/logging.hpp"
#include "server/answer_restoring.hpp"
#include "server/cache_hooks.hpp"
#include "server/sse_tap.hpp"
#include "server/upstream.hpp"
#include "types/chat_codec.hpp"

namespace quillfen::server {

boost::asio::awaitable<Result<http::Response>> stream_chat_completions(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::optional<std::string> authorization, bool bypass, RequestTiming timing) {
  auto& log = logging::logger(logging::target_server);
  const std::string key = modified_model_name(request.model);
  // Filled in only when the client sent no stream options; options it did send are left alone.
  if (!request.stream_options) request.stream_options = types::StreamOptions{true};

  // Built before the co_await: GCC 12 destroys a conditional's temporary twice inside a
  // co_await expression.
  std::shared_ptr<redaction::PlaceholderTable> numbered;
  // The table stays null for a bypassed request, whose body is encoded without redaction.
  if (!bypass) numbered = restore_table(*state);
  std::string body;
  {
    // While this scope is open, the redaction sink finds the request's record and adds its counts
    // there. It closes before the next co_await, so it isn't held across a suspension.
    const history::RecordScope scope(timing.record.get());
    body = bypass ? types::encode_chat_request(request)
                  : upstream_body(*state, request, numbered.get());
  }
  std::string url = upstream_chat_url(*state);
  http::Headers headers = upstream_headers(authorization);
  // A stream answered from the cache uses no upstream tokens: it is not counted as one.
  auto stored = co_await cached_answer(*state, timing, url, headers, body);
  // Returning here skips both the stream count and the upstream call.
  if (stored) {
    co_return replay_stream(*state, timing, std::move(*stored), std::move(numbered));
  }
  {
    // Counted before the upstream is contacted, so failed attempts count too.
    std::unique_lock lock(state->stats->mutex);
    state->stats->value.record_stream(key);
  }
  auto answer = co_await post_upstream_stream(*state, timing, std::move(url), std::move(headers),
                                              std::move(body));
  if (!answer) {
    log.error("Stream upstream connection failed (model={}): {}", key, answer.error().message);
    co_return fail(Error::upstream("Failed to call upstream: " + answer.error().message));
  }
  // Such an answer is logged but still relayed with its own status and body; only a failed call
  // becomes an error.
  if (answer->status < 200 || answer->status > 299) {
    log.error("Stream upstream returned non-2xx: {} {} (model={})", answer->status,
              http::reason_phrase(answer->status), key);
  }

  http::Response response;
  response.status = answer->status;
  response.headers = {{"content-type", "text/event-stream"},
                      {"cache-control", "no-cache"},
                      {"x-accel-buffering", "no"}};
  forwarding::copy_rate_limit_headers(answer->headers, response.headers);
  // From the inside out, the recorder sees the upstream's bytes, the next layer restores
  // placeholders, and the tap reads what the client will get.
  auto recorded = recording_stream(*state, timing, answer->status, std::move(answer->body));
  auto tap = std::make_unique<SseTapStream>(
      key, restoring_event_stream(*state, numbered, std::move(recorded)), state->stats,
      state->metrics);
  tap->set_record(timing.record);
  response.body = std::move(tap);
  co_return response;
}

}  // namespace quillfen::server
