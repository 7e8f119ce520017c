/*
 * Relays a request to an upstream as the client's bytes and turns the reply into the response for
 * the client. Whole answers and streams first look in the cache, and only a miss reaches the
 * network. On a miss the answer is handed to the cache hooks as the upstream wrote it, then
 * placeholders are restored, and only then does the protocol's own accounting or tap see it. Side
 * endpoints take a shorter path without cache, counting or restoring. Failed calls on all three
 * paths become errors through one mapping, while an upstream's error status is relayed as an
 * answer.
 */
#include "server/upstream_relay.hpp"

#include <mutex>

#include "forwarding/rate_limit_headers.hpp"
#include "logging/logging.hpp"
#include "server/answer_restoring.hpp"
#include "server/cache_hooks.hpp"
#include "server/client_headers.hpp"
#include "server/stats.hpp"

namespace quillfen::server {
namespace {

namespace asio = boost::asio;

// The question mark is part of the result, so "/v1/messages?beta=true" gives "?beta=true" and can
// be appended to a path directly; a target without a query gives an empty string.
std::string query_of(const http::Request& request) {
  const auto mark = request.target.find('?');
  return mark == std::string::npos ? std::string() : request.target.substr(mark);
}

// The answer headers a client may act on: its pacing and the upstream's request id.
void copy_answer_headers(const http::Headers& upstream, std::string_view request_id_header,
                         http::Headers& out) {
  forwarding::copy_rate_limit_headers(upstream, out);
  // An empty name means the protocol has no request id to relay.
  if (request_id_header.empty()) return;
  if (auto id = http::find_header(upstream, request_id_header)) {
    out.emplace_back(std::string(request_id_header), std::string(*id));
  }
}

// Adds exactly one content-type, with JSON as the fallback. relay_whole depends on this when it
// dereferences the header it looks up for store_whole.
void copy_content_type(const http::Headers& upstream, http::Headers& out) {
  const auto content_type = http::find_header(upstream, "content-type");
  out.emplace_back("content-type", content_type ? std::string(*content_type) : "application/json");
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

}  // namespace

// The URL and headers built here go to the cache lookup as well as to the POST, so a name added to
// `relayed` changes the input of both. Headers the client did not send are left out.
UpstreamTarget make_upstream_target(std::string_view base, std::string_view path,
                                    const http::Request& request,
                                    std::span<const std::string_view> relayed) {
  UpstreamTarget target;
  target.url = std::string(base) + std::string(path) + query_of(request);
  for (std::string_view name : relayed) {
    if (auto value = header_text(request, name)) {
      target.headers.emplace_back(std::string(name), std::move(*value));
    }
  }
  return target;
}

Error upstream_relay_error(const http::ClientError& error) {
  // Looked at before the phase, so a deadline that passes while sending is reported as a timeout
  // and not as a failed call.
  if (error.timed_out) {
    return Error::timeout("The upstream did not answer in time: " + error.message);
  }
  if (error.phase == http::ClientError::Phase::Send) {
    return Error::upstream("Failed to call upstream: " + error.message);
  }
  return Error::upstream("Failed to read upstream response: " + error.message);
}

// The state, timing, target and options are references used after suspension points, so the caller
// must keep them alive until this coroutine has finished.
asio::awaitable<Result<http::Response>> relay_whole(
    const AppState& state, const RequestTiming& timing, const UpstreamTarget& target,
    std::string body, const RelayOptions& options,
    std::shared_ptr<redaction::PlaceholderTable> numbered) {
  // A hit reports no usage: no upstream tokens were spent on it.
  auto stored = co_await cached_answer(state, timing, target.url, target.headers, body);
  if (stored) {
    co_return replay_whole(state, timing, std::move(*stored), numbered);
  }
  // The body is moved only now because the cache lookup above still needed it.
  auto answer = co_await post_upstream(state, timing, target.url, target.headers, std::move(body));
  if (!answer) co_return fail(upstream_relay_error(answer.error()));

  http::Response response;
  response.status = answer->status;
  copy_content_type(answer->headers, response.headers);
  // Kept as the upstream wrote it: placeholders are restored per request, on every replay.
  store_whole(state, timing, answer->status, *http::find_header(response.headers, "content-type"),
              answer->body);
  // Comes after store_whole, so one request's restored values do not enter the stored copy, and
  // before account, which expects the restored text.
  if (numbered) answer->body = restored_answer(state, *numbered, std::move(answer->body));
  // Has to read the body before it is moved into the response below.
  if (options.account) options.account(answer->body);
  copy_answer_headers(answer->headers, options.request_id_header, response.headers);
  response.body = std::move(answer->body);
  co_return response;
}

asio::awaitable<Result<http::Response>> relay_stream(
    std::shared_ptr<const AppState> state, const RequestTiming& timing,
    const UpstreamTarget& target, std::string body, const std::string& model_key,
    const RelayOptions& options, std::shared_ptr<redaction::PlaceholderTable> numbered) {
  // A stream answered from the cache uses no upstream tokens: it is not counted as one, and its
  // events are not tapped for usage.
  auto stored = co_await cached_answer(*state, timing, target.url, target.headers, body);
  if (stored) {
    co_return replay_stream(*state, timing, std::move(*stored), std::move(numbered));
  }
  {
    // Counted before the upstream is contacted, so failed attempts count too.
    std::unique_lock lock(state->stats->mutex);
    // The lock's block closes before the next co_await, so the mutex is not held while the
    // coroutine is suspended.
    state->stats->value.record_stream(model_key);
  }
  auto answer =
      co_await post_upstream_stream(*state, timing, target.url, target.headers, std::move(body));
  auto& log = logging::logger(logging::target_server);
  // Covers only a call that brought no answer at all; an answer with an error status continues
  // below.
  if (!answer) {
    log.error("Stream upstream connection failed (model={}): {}", model_key,
              answer.error().message);
    co_return fail(upstream_relay_error(answer.error()));
  }

  http::Response response;
  response.status = answer->status;
  if (is_success(answer->status)) {
    // These headers are set here rather than copied from the upstream. "x-accel-buffering: no"
    // tells an nginx proxy in front not to collect the events before passing them on.
    response.headers = {{"content-type", "text/event-stream"},
                        {"cache-control", "no-cache"},
                        {"x-accel-buffering", "no"}};
  } else {
    log.error("Stream upstream returned non-2xx: {} {} (model={})", answer->status,
              http::reason_phrase(answer->status), model_key);
    copy_content_type(answer->headers, response.headers);
  }
  copy_answer_headers(answer->headers, options.request_id_header, response.headers);
  // The wrappers nest from the inside out: recording reads the upstream's own bytes, restoring
  // reads what recording passes on, and the tap sees restored events. Swapping the first two would
  // record one client's restored values. An answer with an error status goes through the same
  // chain, and recording is given the status.
  auto recorded = recording_stream(*state, timing, answer->status, std::move(answer->body));
  auto relayed = restoring_event_stream(*state, std::move(numbered), std::move(recorded));
  response.body = options.tap ? options.tap(std::move(relayed)) : std::move(relayed);
  co_return response;
}

// Uses the HTTP client directly instead of the post_upstream helpers. The body is handed over as a
// stream, so the response can start before the upstream has finished sending.
asio::awaitable<Result<http::Response>> relay_as_is(const AppState& state, std::string method,
                                                    const UpstreamTarget& target, std::string body,
                                                    std::string_view request_id_header) {
  auto answer = co_await state.http_client->send_stream(std::move(method), target.url,
                                                        target.headers, std::move(body));
  if (!answer) co_return fail(upstream_relay_error(answer.error()));
  http::Response response;
  response.status = answer->status;
  copy_content_type(answer->headers, response.headers);
  copy_answer_headers(answer->headers, request_id_header, response.headers);
  response.body = std::move(answer->body);
  co_return response;
}

}  // namespace quillfen::server
