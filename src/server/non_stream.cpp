#include "server/non_stream.hpp"

#include <chrono>
#include <mutex>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "logging/logging.hpp"
#include "pipeline/pipeline.hpp"
#include "server/sorted_json.hpp"
#include "server/upstream.hpp"
#include "types/chat_codec.hpp"

namespace quillfen::server {
namespace {

namespace json = boost::json;
using types::Route;

constexpr std::uint64_t local_completion_tokens = 8;

// Forwards `request` and relays the answer; `routed` adds x-quillfen-request-id.
boost::asio::awaitable<Result<http::Response>> forward(const AppState& state,
                                                       const types::ChatCompletionRequest& request,
                                                       const std::optional<std::string>& authorization,
                                                       bool routed) {
  auto answer = co_await state.http_client->post(
      upstream_chat_url(state), upstream_headers(authorization), upstream_body(state, request));
  if (!answer) co_return fail(upstream_call_error(answer.error()));

  if (auto usage = read_usage(answer->body)) {
    std::unique_lock lock(state.stats->mutex);
    state.stats->value.record_remote(modified_model_name(request.model), usage->prompt,
                                     usage->completion);
  }
  http::Response response = http::Response::json(answer->status, std::move(answer->body));
  if (routed) {
    if (auto id = http::find_header(answer->headers, "x-request-id")) {
      response.headers.emplace_back("x-quillfen-request-id", std::string(*id));
    }
  }
  co_return response;
}

http::Response answer_locally(const AppState& state, const types::ChatCompletionRequest& request,
                              const types::PipelineResult& result) {
  if (!result.local_commands.empty()) {
    logging::logger(logging::target_server)
        .info("Pre-executing {} local commands", result.local_commands.size());
  }
  const std::uint64_t estimate = estimate_input_tokens(request.messages);
  {
    std::unique_lock lock(state.stats->mutex);
    state.stats->value.local_requests += 1;
    state.stats->value.local_input_tokens_estimated += estimate;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return http::Response::json(200, local_answer_body(state.config.llm.model, estimate, now));
}

http::Response cache_notice() {
  return http::Response::json(
      200, R"({"error":{"code":"CACHE_NOT_IMPLEMENTED","message":"Caching is not yet implemented"}})");
}

}  // namespace

std::uint64_t estimate_input_tokens(const std::vector<types::ChatMessage>& messages) {
  std::uint64_t total = 0;
  std::string storage;
  for (const auto& m : messages) total += m.content.text_view(storage).size() / 4;
  return total;
}

std::string local_answer_body(const std::string& model, std::uint64_t prompt_tokens,
                              std::int64_t created_unix_secs) {
  json::object message{{"content", "Task handled locally by QUILLFEN."}, {"role", "assistant"}};
  json::object choice{{"finish_reason", "stop"}, {"index", 0}, {"message", std::move(message)}};
  json::object body{
      {"choices", json::array{std::move(choice)}},
      {"created", created_unix_secs},
      {"id", "quillfen-local"},
      {"model", model},
      {"object", "chat.completion"},
      {"usage", json::object{{"completion_tokens", local_completion_tokens},
                             {"prompt_tokens", prompt_tokens},
                             {"total_tokens", prompt_tokens + local_completion_tokens}}},
  };
  return serialize_sorted(body);
}

boost::asio::awaitable<Result<http::Response>> non_stream_chat_completions(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::optional<std::string> authorization) {
  auto& log = logging::logger(logging::target_server);
  types::ProcessRequest process_request{request.messages, {}, request.tools};
  auto result = co_await state->pipeline->process(std::move(process_request));
  if (!result) {
    log.error("Pipeline error: {}", result.error().display());
    co_return co_await forward(*state, request, authorization, false);
  }

  log.info("Intent: {}, Route: {}, Local: {}", types::to_string(result->classification.intent),
           types::to_string(result->route), result->is_local);
  switch (result->route) {
    case Route::LocalOnly:
      co_return answer_locally(*state, request, *result);
    case Route::LocalThenRemote:
    case Route::RemoteOnly: {
      // Only the messages change; every other field goes out as the client sent it.
      request.messages = std::move(result->processed_messages);
      co_return co_await forward(*state, request, authorization, true);
    }
    case Route::Cached:
      co_return cache_notice();
  }
  co_return cache_notice();
}

}  // namespace quillfen::server
