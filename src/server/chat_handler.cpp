/*
 * Takes a chat request from its raw body to the finished answer. The handler decodes the body,
 * counts the request, opens the history record and the cache ticket, and lets dispatch choose the
 * path; afterwards it labels the answer and closes the record. A body that is rejected returns
 * before the counter and the record, so it appears in neither.
 */
#include "server/chat_handler.hpp"

#include <mutex>

#include "logging/logging.hpp"
#include "server/body_reader.hpp"
#include "server/cache_hooks.hpp"
#include "server/client_headers.hpp"
#include "server/history_hooks.hpp"
#include "server/image_step.hpp"
#include "server/routed_chat.hpp"
#include "server/stream.hpp"
#include "server/upstream.hpp"

namespace quillfen::server {
namespace {

// Streaming requests skip the pipeline unless routing.process-streams sends the ones not
// bypassed through it; only a bypassed one also skips secret redaction and the image step.
boost::asio::awaitable<Result<http::Response>> dispatch(std::shared_ptr<const AppState> state,
                                                        types::ChatCompletionRequest chat,
                                                        std::optional<std::string> authorization,
                                                        bool stream, bool bypass,
                                                        RequestTiming timing) {
  // Done before the paths split, so that streams which skip the pipeline get the image step too.
  if (!bypass) co_await process_chat_images(state, chat, timing);
  if (stream && (bypass || !state->config.routing.process_streams)) {
    auto answer = co_await stream_chat_completions(state, std::move(chat), std::move(authorization),
                                                   bypass, timing);
    // Counted after the await, because only then does the ticket say whether the cache answered.
    count_unprocessed_stream(*state, timing, metrics::Protocol::Chat);
    co_return answer;
  }
  if (bypass)
    co_return co_await upstream_passthrough(state, std::move(chat), std::move(authorization),
                                            timing);
  co_return co_await processed_chat_completions(state, std::move(chat), std::move(authorization),
                                                timing);
}

}  // namespace

boost::asio::awaitable<http::Response> chat_completions_handler(
    std::shared_ptr<const AppState> state, http::Request& request) {
  auto parsed = co_await read_chat_request(
      request, chat_body_limit_bytes(state->config.server.chat_max_body_mb));
  if (!parsed) co_return std::move(parsed).error();
  types::ChatCompletionRequest chat = std::move(*parsed);
  RequestTiming timing;  // the body is in: Quillfen's own time starts now

  auto authorization = header_text(request, "authorization");
  {
    // The enclosing braces release the lock before the next co_await: a shared_mutex must be
    // unlocked by the thread that locked it, and a coroutine may resume on another.
    std::unique_lock lock(state->requests_processed->mutex);
    state->requests_processed->value += 1;
  }
  const bool bypass = read_bypass(request);
  const bool stream = chat.stream.value_or(false);
  timing.record =
      start_record(*state, "chat", chat.model, stream, bypass, declared_body_bytes(request), timing);
  logging::logger(logging::target_server)
      .info("Chat completion request: model={}, messages={}, stream={}, bypass={}", chat.model,
            chat.messages.size(), stream, bypass);

  // A request without a temperature does not count as deterministic; only an explicit 0 does.
  timing.cache = open_cache_ticket(*state, request, metrics::Protocol::Chat,
                                   chat.temperature && *chat.temperature == 0.0f, bypass);

  // The timing goes in by value, but its record and ticket are shared pointers, so what the path
  // writes there is visible below.
  auto result =
      co_await dispatch(state, std::move(chat), std::move(authorization), stream, bypass, timing);
  http::Response response =
      result ? std::move(*result) : http::Response::from_error(result.error());
  // Must come before finish_record, since it still writes the cache result into the history
  // record. Error answers pass through here too.
  label_cache_result(timing, response);
  co_return finish_record(timing, std::move(response));
}

}  // namespace quillfen::server
