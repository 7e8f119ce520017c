#include "messages/messages_handler.hpp"

#include <mutex>

#include "logging/logging.hpp"
#include "messages/messages_answers.hpp"
#include "messages/messages_request.hpp"
#include "messages/messages_routed.hpp"
#include "messages/messages_upstream_body.hpp"
#include "server/answer_restoring.hpp"
#include "server/body_reader.hpp"
#include "server/cache_hooks.hpp"
#include "server/client_headers.hpp"
#include "server/history_hooks.hpp"
#include "server/image_step.hpp"
#include "server/stats.hpp"

namespace quillfen::messages {
namespace {

namespace asio = boost::asio;
using server::AppState;

// The Messages API takes requests of up to 32 MB (images and documents travel
// inline); a body is held once, as the bytes that go upstream.
constexpr std::size_t body_limit_bytes = 32 * 1024 * 1024;

asio::awaitable<Result<MessagesRequest, http::Response>> read_request(http::Request &request) {
  auto content_type = request.header("content-type");
  if (!content_type || !server::is_json_content_type(*content_type)) {
    co_return fail(error_response(415, "invalid_request_error",
                                  "Expected request with `Content-Type: application/json`"));
  }
  auto body = co_await request.body->read_all(body_limit_bytes);
  if (!body) {
    const bool too_large = body.error().kind == http::BodyReadError::Kind::TooLarge;
    co_return fail(error_response(too_large ? 413 : 400,
                                  too_large ? "request_too_large" : "invalid_request_error",
                                  "Failed to buffer the request body: " + body.error().message));
  }
  auto parsed = read_messages_request(std::move(*body));
  if (!parsed) co_return fail(error_response(400, "invalid_request_error", parsed.error()));
  co_return std::move(*parsed);
}

// The body as it goes upstream without processing: as the client sent it when
// bypassed, otherwise with its secrets redacted.
std::string unprocessed_body(const AppState &state, const MessagesRequest &request, bool bypass,
                             redaction::PlaceholderTable *numbered) {
  if (bypass) return request.body;
  return build_upstream_body(request, {}, state.upstream_redaction, numbered).body;
}

// The request with its inline images processed and spliced into its body, read again so that
// every later step (redaction, routing, the history) sees the bytes that go upstream.
asio::awaitable<MessagesRequest> with_processed_images(std::shared_ptr<const AppState> state,
                                                       MessagesRequest request,
                                                       const server::RequestTiming &timing) {
  auto body = co_await server::process_body_images(state, request.body, request.images, timing);
  if (!body) co_return request;
  // Only the contents of strings changed, so the body reads as before.
  auto again = read_messages_request(std::move(*body));
  if (!again) co_return request;
  co_return std::move(*again);
}

// count_tokens carries the same content as a request, so it is redacted (and its images
// processed) the same way; its answer is a count, not a completion, and is not counted as
// usage.
asio::awaitable<Result<http::Response>> count_tokens(std::shared_ptr<const AppState> state,
                                                     MessagesRequest request,
                                                     const UpstreamTarget &target, bool bypass,
                                                     const server::RequestTiming &timing) {
  if (!bypass) request = co_await with_processed_images(state, std::move(request), timing);
  std::string body = unprocessed_body(*state, request, bypass, nullptr);
  co_return co_await forward_whole(*state, timing, target, std::move(body),
                                   server::modified_model_name(request.model), Accounting::None);
}

// Streams skip the pipeline unless routing.process-streams sends the ones not
// bypassed through it; only a bypassed request also skips redaction and the image step.
asio::awaitable<http::Response> dispatch(std::shared_ptr<const AppState> state,
                                         MessagesRequest request, UpstreamTarget target,
                                         bool bypass, server::RequestTiming timing) {
  if (!bypass) request = co_await with_processed_images(state, std::move(request), timing);
  const std::string key = server::modified_model_name(request.model);
  if (request.stream && (bypass || !state->config.routing.process_streams)) {
    std::shared_ptr<redaction::PlaceholderTable> numbered;
    if (!bypass) numbered = server::restore_table(*state);
    std::string body;
    {
      const history::RecordScope scope(timing.record.get());
      body = unprocessed_body(*state, request, bypass, numbered.get());
    }
    auto answer = co_await forward_stream(state, timing, target, std::move(body), key, numbered);
    server::count_unprocessed_stream(*state, timing, metrics::Protocol::Messages);
    co_return answer ? std::move(*answer) : error_response(answer.error());
  }
  if (bypass) {
    state->metrics->count_request(metrics::RequestPath::Bypass, std::nullopt,
                                  metrics::AnsweredBy::Remote, metrics::Protocol::Messages);
    auto answer =
        co_await forward_whole(*state, timing, target, request.body, key, Accounting::Bypass);
    co_return answer ? std::move(*answer) : error_response(answer.error());
  }
  co_return co_await processed_messages(std::move(state), std::move(request), std::move(target),
                                        timing);
}

}  // namespace

asio::awaitable<http::Response> messages_handler(std::shared_ptr<const AppState> state,
                                                 http::Request &request, Endpoint endpoint) {
  auto parsed = co_await read_request(request);
  if (!parsed) co_return std::move(parsed).error();
  MessagesRequest messages = std::move(*parsed);
  server::RequestTiming timing;  // the body is in: Quillfen's own time starts now

  UpstreamTarget target = upstream_target(*state, request, endpoint);
  const bool bypass = server::read_bypass(request);
  auto &log = logging::logger(logging::target_server);
  if (endpoint == Endpoint::CountTokens) {
    log.info("Messages count_tokens request: model={}, bypass={}", messages.model, bypass);
    auto answer = co_await count_tokens(state, std::move(messages), target, bypass, timing);
    co_return answer ? std::move(*answer) : error_response(answer.error());
  }

  {
    std::unique_lock lock(state->requests_processed->mutex);
    state->requests_processed->value += 1;
  }
  log.info("Messages request: model={}, messages={}, stream={}, bypass={}", messages.model,
           messages.message_count, messages.stream, bypass);
  timing.record = server::start_record(*state, "messages", messages.model, messages.stream, bypass,
                                       messages.body.size(), timing);
  timing.cache = server::open_cache_ticket(*state, request, metrics::Protocol::Messages,
                                           messages.deterministic, bypass);
  http::Response response =
      co_await dispatch(std::move(state), std::move(messages), std::move(target), bypass, timing);
  server::label_cache_result(timing, response);
  co_return server::finish_record(timing, std::move(response));
}

}  // namespace quillfen::messages
