#include "server/routed_chat.hpp"

#include "logging/logging.hpp"
#include "pipeline/pipeline.hpp"
#include "server/answer_restoring.hpp"
#include "server/non_stream.hpp"
#include "server/stream.hpp"

namespace quillfen::server {
namespace {

namespace asio = boost::asio;
using types::Route;

using metrics::AnsweredBy;

std::string_view to_string(AnsweredBy by) { return by == AnsweredBy::Local ? "local" : "remote"; }

struct RoutedAnswer {
  Result<http::Response> response;
  AnsweredBy answered_by;
};

bool is_stream(const types::ChatCompletionRequest& request) {
  return request.stream.value_or(false);
}

// The answer with the headers that show how it came about; an error becomes its JSON answer
// here so that it carries them too. Without a pipeline result (the pipeline failed) there is
// no route or intent to show.
http::Response labelled(Result<http::Response> answer, const types::PipelineResult* result,
                        AnsweredBy answered_by) {
  http::Response response =
      answer ? std::move(*answer) : http::Response::from_error(answer.error());
  if (result != nullptr) {
    response.headers.emplace_back("x-quillfen-route", std::string(types::to_string(result->route)));
    response.headers.emplace_back("x-quillfen-intent",
                                  std::string(types::to_string(result->classification.intent)));
  }
  response.headers.emplace_back("x-quillfen-answered-by", std::string(to_string(answered_by)));
  return response;
}

// Forwards to the upstream: a stream through the usage tap, anything else read whole.
asio::awaitable<Result<http::Response>> answer_remotely(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    const std::optional<std::string>& authorization, bool routed, const RequestTiming& timing) {
  if (is_stream(request)) {
    co_return co_await stream_chat_completions(std::move(state), std::move(request), authorization,
                                               false, timing);
  }
  co_return co_await forward_to_upstream(*state, request, authorization, routed, timing);
}

// The local LLM's answer, relayed byte for byte as it arrives, labelled like a remote answer
// of the same kind.
asio::awaitable<Result<http::Response>> answer_from_local_llm(
    const AppState& state, const types::ChatCompletionRequest& request,
    const RequestTiming& timing) {
  observe_overhead(state, timing);
  const auto numbered = local_restore_table(state);
  auto answer = co_await state.local_answer_client->answer(request, numbered.get());
  if (!answer) co_return fail(std::move(answer).error());
  http::Response response = is_stream(request)
                                ? event_stream_response(answer->status)
                                : http::Response{answer->status, {{"content-type", "application/json"}}, {}};
  response.body = is_stream(request)
                      ? restoring_event_stream(state, numbered, std::move(answer->body))
                      : restoring_json_stream(state, numbered, std::move(answer->body));
  co_return response;
}

// The one place where the route decides who answers. The local LLM gets the request as the
// client wrote it; the upstream gets the pipeline's messages.
asio::awaitable<RoutedAnswer> answer_by_route(std::shared_ptr<const AppState> state,
                                              types::ChatCompletionRequest request,
                                              const std::optional<std::string>& authorization,
                                              types::PipelineResult& result,
                                              const RequestTiming& timing) {
  auto& log = logging::logger(logging::target_server);
  const bool llm_answers = state->config.routing.local_answers == config::LocalAnswers::Llm;
  switch (result.route) {
    case Route::LocalOnly: {
      if (!llm_answers) {
        co_return RoutedAnswer{answer_locally(*state, request, result, timing), AnsweredBy::Local};
      }
      // Counted whatever the outcome: nothing of this request goes to the remote side.
      count_local_answer(*state, request, result);
      auto answer = co_await answer_from_local_llm(*state, request, timing);
      if (!answer) log.error("Local answer failed: {}", answer.error().display());
      co_return RoutedAnswer{std::move(answer), AnsweredBy::Local};
    }
    case Route::LocalThenRemote:
      if (llm_answers) {
        auto answer = co_await answer_from_local_llm(*state, request, timing);
        if (answer) {
          count_local_answer(*state, request, result);
          co_return RoutedAnswer{std::move(answer), AnsweredBy::Local};
        }
        log.warn("Local answer failed: {}, forwarding to remote", answer.error().display());
      }
      [[fallthrough]];
    case Route::RemoteOnly: {
      // Only the messages change; every other field goes out as the client sent it.
      request.messages = std::move(result.processed_messages);
      auto answer =
          co_await answer_remotely(std::move(state), std::move(request), authorization, true, timing);
      co_return RoutedAnswer{std::move(answer), AnsweredBy::Remote};
    }
    case Route::Cached:
      break;
  }
  co_return RoutedAnswer{cache_notice(), AnsweredBy::Local};
}

}  // namespace

asio::awaitable<http::Response> processed_chat_completions(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::optional<std::string> authorization, RequestTiming timing) {
  auto& log = logging::logger(logging::target_server);
  const auto path = is_stream(request) ? metrics::RequestPath::Stream : metrics::RequestPath::Routed;
  types::ProcessRequest process_request{request.messages, {}, request.tools};
  auto result = co_await state->pipeline->process(std::move(process_request));
  if (!result) {
    log.error("Pipeline error: {}", result.error().display());
    state->metrics->count_request(path, std::nullopt, AnsweredBy::Remote);
    auto answer =
        co_await answer_remotely(state, std::move(request), authorization, false, timing);
    co_return labelled(std::move(answer), nullptr, AnsweredBy::Remote);
  }
  timing.excluded = result->classification_time;

  log.info("Intent: {}, Route: {}, Local: {}", types::to_string(result->classification.intent),
           types::to_string(result->route), result->is_local);
  RoutedAnswer answer =
      co_await answer_by_route(state, std::move(request), authorization, *result, timing);
  // Counted once it is known who answered: a local answer that failed over is a remote one.
  state->metrics->count_request(path, result->route, answer.answered_by);
  co_return labelled(std::move(answer.response), &*result, answer.answered_by);
}

}  // namespace quillfen::server
