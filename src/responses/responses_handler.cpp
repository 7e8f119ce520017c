#include "responses/responses_handler.hpp"

#include <mutex>

#include "logging/logging.hpp"
#include "responses/responses_answers.hpp"
#include "responses/responses_request.hpp"
#include "responses/responses_routed.hpp"
#include "responses/responses_upstream.hpp"
#include "responses/responses_upstream_body.hpp"
#include "server/answer_restoring.hpp"
#include "server/body_reader.hpp"
#include "server/cache_hooks.hpp"
#include "server/client_headers.hpp"
#include "server/history_hooks.hpp"
#include "server/image_step.hpp"
#include "server/stats.hpp"

namespace quillfen::responses {
namespace {

namespace asio = boost::asio;
using server::AppState;

// Inputs carry images and files inline; a body is held once, as the bytes that go upstream.
constexpr std::size_t body_limit_bytes = 32 * 1024 * 1024;
// The body of a side endpoint (cancel) is small or empty.
constexpr std::size_t side_body_limit_bytes = 64 * 1024;
constexpr std::string_view prefix = "/v1/responses";

asio::awaitable<Result<ResponsesRequest, http::Response>> read_request(http::Request& request) {
  auto content_type = request.header("content-type");
  if (!content_type || !server::is_json_content_type(*content_type)) {
    co_return fail(error_response(415, "invalid_request_error",
                                  "Expected request with `Content-Type: application/json`"));
  }
  auto body = co_await request.body->read_all(body_limit_bytes);
  if (!body) {
    const bool too_large = body.error().kind == http::BodyReadError::Kind::TooLarge;
    co_return fail(error_response(too_large ? 413 : 400, "invalid_request_error",
                                  "Failed to buffer the request body: " + body.error().message));
  }
  auto parsed = read_responses_request(std::move(*body));
  if (!parsed) co_return fail(error_response(400, "invalid_request_error", parsed.error()));
  co_return std::move(*parsed);
}

// The body as it goes upstream without processing: as the client sent it when bypassed,
// otherwise with its secrets redacted.
std::string unprocessed_body(const AppState& state, const ResponsesRequest& request, bool bypass,
                             redaction::PlaceholderTable* numbered) {
  if (bypass) return request.body;
  return build_upstream_body(request, {}, state.upstream_redaction, numbered).body;
}

// The request with its inline images processed and spliced into its body, read again so that
// every later step (redaction, routing, the history) sees the bytes that go upstream.
asio::awaitable<ResponsesRequest> with_processed_images(std::shared_ptr<const AppState> state,
                                                        ResponsesRequest request,
                                                        const server::RequestTiming& timing) {
  auto body = co_await server::process_body_images(state, request.body, request.images, timing);
  if (!body) co_return request;
  // Only the contents of strings changed, so the body reads as before.
  auto again = read_responses_request(std::move(*body));
  if (!again) co_return request;
  co_return std::move(*again);
}

// Streams skip the pipeline unless routing.process-streams sends the ones not bypassed
// through it; only a bypassed request also skips redaction and the image step.
asio::awaitable<http::Response> create(std::shared_ptr<const AppState> state,
                                       ResponsesRequest request, UpstreamTarget target, bool bypass,
                                       server::RequestTiming timing) {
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
    server::count_unprocessed_stream(*state, timing, metrics::Protocol::Responses);
    co_return answer ? std::move(*answer) : error_response(answer.error());
  }
  if (bypass) {
    state->metrics->count_request(metrics::RequestPath::Bypass, std::nullopt,
                                  metrics::AnsweredBy::Remote, metrics::Protocol::Responses);
    auto answer =
        co_await forward_whole(*state, timing, target, request.body, key, Accounting::Bypass);
    co_return answer ? std::move(*answer) : error_response(answer.error());
  }
  co_return co_await processed_responses(std::move(state), std::move(request), std::move(target),
                                         timing);
}

// A stored response's id, as the upstream writes them: letters, digits, '_' and '-'. Anything
// else (a '/', "..", an escape) could make the upstream path name something else.
bool is_response_id(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The side endpoints, relayed as they are: GET or DELETE /v1/responses/{id}, POST
// /v1/responses/{id}/cancel, GET /v1/responses/{id}/input_items. nullopt for anything else.
std::optional<std::string> side_endpoint_path(const http::Request& request) {
  std::string_view rest = request.path().substr(prefix.size());  // "/{id}[/...]"
  if (!rest.starts_with('/')) return std::nullopt;
  rest.remove_prefix(1);
  const auto slash = rest.find('/');
  const std::string_view id = rest.substr(0, slash);
  const std::string_view action = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (!is_response_id(id)) return std::nullopt;
  const std::string_view method = request.method;
  const bool known = (action.empty() && (method == "GET" || method == "DELETE")) ||
                     (action == "/cancel" && method == "POST") ||
                     (action == "/input_items" && method == "GET");
  if (!known) return std::nullopt;
  return "/responses/" + std::string(id) + std::string(action);
}

asio::awaitable<http::Response> side_endpoint(std::shared_ptr<const AppState> state,
                                              http::Request& request, std::string path) {
  auto body = co_await request.body->read_all(side_body_limit_bytes);
  if (!body) {
    co_return error_response(400, "invalid_request_error",
                             "Failed to buffer the request body: " + body.error().message);
  }
  const UpstreamTarget target = upstream_target(*state, request, path);
  auto answer = co_await server::relay_as_is(*state, request.method, target, std::move(*body),
                                             "x-request-id");
  co_return answer ? std::move(*answer) : error_response(answer.error());
}

}  // namespace

asio::awaitable<http::Response> responses_handler(std::shared_ptr<const AppState> state,
                                                  http::Request& request) {
  const std::string_view path = request.path();
  const bool is_create = path == prefix;
  const bool is_input_tokens = path == "/v1/responses/input_tokens";
  if (!is_create && !is_input_tokens) {
    auto side = side_endpoint_path(request);
    if (!side) co_return http::Response::empty(404);
    co_return co_await side_endpoint(std::move(state), request, std::move(*side));
  }

  auto parsed = co_await read_request(request);
  if (!parsed) co_return std::move(parsed).error();
  ResponsesRequest responses = std::move(*parsed);
  server::RequestTiming timing;  // the body is in: Quillfen's own time starts now
  const bool bypass = server::read_bypass(request);
  auto& log = logging::logger(logging::target_server);

  if (is_input_tokens) {
    // The same input as a create request, so it is redacted the same way; the answer is a
    // count, not a completion.
    log.info("Responses input_tokens request: model={}, bypass={}", responses.model, bypass);
    if (!bypass) responses = co_await with_processed_images(state, std::move(responses), timing);
    const UpstreamTarget target = upstream_target(*state, request, "/responses/input_tokens");
    auto answer = co_await forward_whole(*state, timing, target,
                                         unprocessed_body(*state, responses, bypass, nullptr),
                                         responses.model, Accounting::None);
    co_return answer ? std::move(*answer) : error_response(answer.error());
  }

  {
    std::unique_lock lock(state->requests_processed->mutex);
    state->requests_processed->value += 1;
  }
  log.info("Responses request: model={}, input items={}, stream={}, bypass={}", responses.model,
           responses.input_items, responses.stream, bypass);
  UpstreamTarget target = upstream_target(*state, request, "/responses");
  timing.record = server::start_record(*state, "responses", responses.model, responses.stream,
                                       bypass, responses.body.size(), timing);
  // A request that continues a conversation stored upstream is answered from state the body
  // does not show: never from the cache.
  const bool cacheable = responses.deterministic && !responses.depends_on_stored_state;
  timing.cache =
      server::open_cache_ticket(*state, request, metrics::Protocol::Responses, cacheable, bypass);
  http::Response response =
      co_await create(std::move(state), std::move(responses), std::move(target), bypass, timing);
  server::label_cache_result(timing, response);
  co_return server::finish_record(timing, std::move(response));
}

}  // namespace quillfen::responses
