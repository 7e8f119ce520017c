/*
 * Builds the handler that requests enter through, and the small JSON endpoints it can answer
 * itself. The handler first separates the private paths, which get their own guard and headers,
 * from the rest, which get preflight handling, stream tracking and the configured CORS headers.
 * Requests that are neither refused nor a preflight go on to route, which tries its paths from top
 * to bottom. The state is shared and const, yet the counters behind it keep changing, so
 * stats_handler reads them under their locks.
 */
#include "server/routes.hpp"

#include <mutex>
#include <shared_mutex>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "dashboard/dashboard_routes.hpp"
#include "forwarding/other_paths.hpp"
#include "history/history_api.hpp"
#include "history/private_endpoint.hpp"
#include "messages/messages_handler.hpp"
#include "responses/responses_handler.hpp"
#include "server/chat_handler.hpp"
#include "server/cors.hpp"
#include "server/metrics_hooks.hpp"
#include "server/sorted_json.hpp"

namespace quillfen::server {
namespace {

namespace json = boost::json;
namespace asio = boost::asio;

asio::awaitable<http::Response> route(const std::shared_ptr<const AppState>& state,
                                      http::Request& request) {
  const std::string_view path = request.path();
  if (path == "/v1/chat/completions") co_return co_await chat_completions_handler(state, request);
  if (path == "/v1/messages") {
    co_return co_await messages::messages_handler(state, request, messages::Endpoint::Create);
  }
  if (path == "/v1/messages/count_tokens") {
    co_return co_await messages::messages_handler(state, request, messages::Endpoint::CountTokens);
  }
  // The slash in the prefix matters: "/v1/responses/abc" matches, while "/v1/responsesabc" falls
  // through to the checks below.
  if (path == "/v1/responses" || path.starts_with("/v1/responses/")) {
    co_return co_await responses::responses_handler(state, request);
  }
  if (path == "/v1/models") co_return models_handler(*state);
  if (path == "/health") co_return health_handler();
  if (path == "/stats") co_return stats_handler(*state);
  if (path == "/metrics") co_return metrics_handler(*state);
  if (path == "/api/history") {
    // The history calls get the whole target, not just the path compared above.
    co_return co_await history::history_api(state->history, request.target);
  }
  if (path == "/api/summary") {
    co_return co_await history::summary_api(state->history, state->config, request.target);
  }
  if (dashboard::is_dashboard_path(path)) co_return dashboard::dashboard_handler(request);
  // Comes after all of Quillfen's own paths, so forwarding can never shadow one of them. When the
  // option is off, or other_path_url yields no URL for this method and target, the request ends in
  // the 404.
  if (state->config.server.forward_other_paths) {
    const auto& server = state->config.server;
    if (auto url =
            forwarding::other_path_url(server.upstream_url, request.method, request.target)) {
      co_return co_await forwarding::forward_other_path(*state->http_client, std::move(*url),
                                                        request);
    }
  }
  co_return http::Response::empty(404);
}

// The total is computed at read time, not stored: 120 input and 30 output tokens are shown with a
// total of 150.
json::object model_stats_json(const ModelStats& m) {
  return {{"input_tokens", m.input_tokens},
          {"output_tokens", m.output_tokens},
          {"requests", m.requests},
          {"stream_requests", m.stream_requests},
          {"total_tokens", m.input_tokens + m.output_tokens}};
}

}  // namespace

http::Handler make_router(std::shared_ptr<const AppState> state) {
  // Read from the configuration once, before the state is moved into the closure below; all
  // requests then share this one policy.
  auto cors = std::make_shared<const CorsPolicy>(state->config.server.cors_allowed_origins);
  // The body is a coroutine that reaches state and cors through the closure, not through copies in
  // its own frame, so the returned handler must outlive every request it is serving.
  return [state = std::move(state),
          cors = std::move(cors)](http::Request& request) -> boost::asio::awaitable<http::Response> {
    // What went through Quillfen is shown only to this machine: the private paths have their
    // own Host check and cross-origin rule, which the configured "*" does not open.
    if (history::is_private_path(request.path())) {
      // Runs before route, so a refused request never reaches a private handler. This branch also
      // returns before the preflight check below, which leaves preflights for private paths to the
      // guard.
      if (auto refused = history::guard_private_request(request, state->config.server)) {
        co_return std::move(*refused);
      }
      http::Response response = co_await route(state, request);
      history::add_private_cors_headers(request, state->config.server, response);
      co_return response;
    }
    // Answered here without calling route, so a preflight never reaches an endpoint or the
    // upstream.
    if (CorsPolicy::is_preflight(request)) co_return cors->preflight_response(request);
    http::Response response = co_await route(state, request);
    track_open_stream(*state, response);
    cors->add_headers(request, response);
    co_return response;
  };
}

http::Response health_handler() {
  return http::Response::json(
      200, serialize_sorted(json::object{
               {"service", "quillfen"}, {"status", "healthy"}, {"version", "0.1.0"}}));
}

// Lists exactly one model, the one configured for the local LLM, with a constant creation time;
// the upstream is not asked for its models.
http::Response models_handler(const AppState& state) {
  json::object model{{"created", 1700000000},
                     {"id", state.config.llm.model},
                     {"object", "model"},
                     {"owned_by", "quillfen"}};
  json::object body{{"data", json::array{std::move(model)}}, {"object", "list"}};
  return http::Response::json(200, serialize_sorted(body));
}

http::Response stats_handler(const AppState& state) {
  std::uint64_t requests_processed = 0;
  {
    // Copied out in its own scope so that this lock is released before the stats lock is taken.
    // The two are never held together here, so this count and the figures below may be from
    // slightly different moments.
    std::shared_lock lock(state.requests_processed->mutex);
    requests_processed = state.requests_processed->value;
  }
  json::object body;
  {
    // Held until the body is built, because s refers to the live counters: all of these figures
    // belong to one moment. Serializing happens after the release.
    std::shared_lock lock(state.stats->mutex);
    const Stats& s = state.stats->value;
    json::object per_model;
    for (const auto& [name, m] : s.per_model) per_model[name] = model_stats_json(m);
    // Streamed and other remote tokens are counted apart and added only here: 30 streamed and 10
    // other input tokens give 40, and with 20 output tokens the total is 60. The local estimate is
    // not part of it.
    const std::uint64_t total_input = s.stream_input_tokens + s.input_tokens;
    const std::uint64_t total_output = s.stream_output_tokens + s.output_tokens;
    body = {
        {"image_pipeline_enabled", state.config.image_pipeline.enabled},
        {"local",
         json::object{{"input_tokens_estimated", s.local_input_tokens_estimated},
                      {"requests", s.local_requests}}},
        {"local_llm", state.config.llm.endpoint},
        {"per_model", std::move(per_model)},
        {"remote", json::object{{"bypass_requests", s.bypass_requests},
                                {"input_tokens", s.input_tokens},
                                {"output_tokens", s.output_tokens},
                                {"requests", s.remote_requests},
                                {"stream_input_tokens", s.stream_input_tokens},
                                {"stream_output_tokens", s.stream_output_tokens},
                                {"stream_requests", s.stream_requests},
                                {"total_input_tokens", total_input},
                                {"total_output_tokens", total_output},
                                {"total_tokens", total_input + total_output}}},
        {"requests_processed", requests_processed},
        {"tool_execution_enabled", state.config.tool_execution.enabled},
        {"upstream", state.config.server.upstream_url},
    };
  }
  return http::Response::json(200, serialize_sorted(body));
}

}  // namespace quillfen::server
