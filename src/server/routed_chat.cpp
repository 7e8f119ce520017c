/*
 * Answers a chat request through the protocol-independent answer_processed. The entry coroutine
 * copies the texts for the pipeline, gives the request itself to a ChatAdapter, and
 * answer_processed calls back into that adapter for the answer the route needs. The adapter holds
 * a single request, which the upstream call rewrites and gives away, so a local attempt has to
 * come before it. The timing object stays in the entry coroutine's frame and is shared by
 * reference with the calls below it.
 */
#include "server/routed_chat.hpp"

#include "logging/logging.hpp"
#include "pipeline/pipeline.hpp"
#include "server/answer_restoring.hpp"
#include "server/non_stream.hpp"
#include "server/routed_answer.hpp"
#include "server/stream.hpp"

namespace quillfen::server {
namespace {

namespace asio = boost::asio;

bool is_stream(const types::ChatCompletionRequest& request) {
  // A request without the stream field counts as not streaming.
  return request.stream.value_or(false);
}

// Forwards to the upstream: a stream through the usage tap, anything else read whole.
asio::awaitable<Result<http::Response>> answer_remotely(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    const std::optional<std::string>& authorization, bool routed, const RequestTiming& timing) {
  if (is_stream(request)) {
    co_return co_await stream_chat_completions(std::move(state), std::move(request), authorization,
                                               false, timing);
  }
  // The callee takes references to the state and the request; both are owned by this coroutine's
  // frame, which lives until the answer has been awaited.
  co_return co_await forward_to_upstream(*state, request, authorization, routed, timing);
}

// The local LLM's answer, relayed byte for byte as it arrives, labelled like a remote answer
// of the same kind.
asio::awaitable<Result<http::Response>> answer_from_local_llm(
    const AppState& state, const types::ChatCompletionRequest& request,
    const RequestTiming& timing) {
  observe_overhead(state, timing);
  // The table given to the client here is also the one the body is restored with below.
  const auto numbered = local_restore_table(state);
  auto answer = co_await state.local_answer_client->answer(request, numbered.get());
  // Returned as an error, not as a response, so that answer_by_route can still go to the upstream
  // on the local-then-remote route. Once a response is returned, that choice is over.
  if (!answer) co_return fail(std::move(answer).error());
  http::Response response =
      is_stream(request)
          ? event_stream_response(answer->status)
          : http::Response{answer->status, {{"content-type", "application/json"}}, {}};
  response.body = is_stream(request)
                      ? restoring_event_stream(state, numbered, std::move(answer->body))
                      : restoring_json_stream(state, numbered, std::move(answer->body));
  co_return response;
}

// Chat completions' side of the shared processed path.
class ChatAdapter {
 public:
  static constexpr metrics::Protocol protocol = metrics::Protocol::Chat;

  ChatAdapter(std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
              std::optional<std::string> authorization, const RequestTiming& timing)
      : state_(std::move(state)),
        request_(std::move(request)),
        authorization_(std::move(authorization)),
        timing_(timing) {}

  http::Response error_answer(const Error& error) const {
    return http::Response::from_error(error);
  }

  http::Response fixed_local_answer(const types::PipelineResult& result) const {
    return answer_locally(*state_, request_, result, timing_);
  }

  void count_local(const types::PipelineResult& result) const {
    count_local_answer(*state_, request_, result);
  }

  // The local LLM gets the request as the client wrote it.
  asio::awaitable<Result<http::Response>> local_llm_answer() const {
    return answer_from_local_llm(*state_, request_, timing_);
  }

  // Only the messages change; every other field goes out as the client sent it.
  asio::awaitable<Result<http::Response>> remote_answer(types::PipelineResult* result) {
    // With a null result the client's own messages stay in place. Both moves empty their source,
    // so this may run only once per adapter, after anything else that reads request_.
    if (result != nullptr) request_.messages = std::move(result->processed_messages);
    return answer_remotely(state_, std::move(request_), authorization_, result != nullptr, timing_);
  }

 private:
  std::shared_ptr<const AppState> state_;
  types::ChatCompletionRequest request_;
  std::optional<std::string> authorization_;
  // A reference, not a copy: answer_processed sets timing.excluded after this adapter is built,
  // and the answers must see that value.
  const RequestTiming& timing_;
};

}  // namespace

asio::awaitable<http::Response> processed_chat_completions(std::shared_ptr<const AppState> state,
                                                           types::ChatCompletionRequest request,
                                                           std::optional<std::string> authorization,
                                                           RequestTiming timing) {
  const auto path =
      is_stream(request) ? metrics::RequestPath::Stream : metrics::RequestPath::Routed;
  // Path and texts are taken before the next line moves the request away; the pipeline works on
  // its own copy of the messages and tools.
  types::ProcessRequest texts{request.messages, {}, request.tools};
  ChatAdapter adapter(state, std::move(request), std::move(authorization), timing);
  co_return co_await answer_processed(std::move(state), adapter, std::move(texts), path, timing);
}

}  // namespace quillfen::server
