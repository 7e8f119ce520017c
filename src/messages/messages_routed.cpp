/*
 * Answers a request that goes through the pipeline, either locally or by forwarding it upstream.
 * The collected texts become one chat message each, and the adapter gives the shared processed
 * path this protocol's way of producing each kind of answer. For a remote answer the processed
 * messages are matched back to the request's texts by position alone, so their number and order
 * must be kept from start to end. The adapter holds the request, target and state for as long as
 * the answer is being made.
 */
#include "messages/messages_routed.hpp"

#include "logging/logging.hpp"
#include "messages/chat_mapping.hpp"
#include "messages/messages_answers.hpp"
#include "messages/messages_upstream_body.hpp"
#include "pipeline/pipeline.hpp"
#include "server/answer_restoring.hpp"
#include "server/non_stream.hpp"
#include "server/routed_answer.hpp"
#include "server/stats.hpp"
#include "server/translated_local_answer.hpp"

namespace quillfen::messages {
namespace {

namespace asio = boost::asio;
using server::AppState;

constexpr std::string_view local_answer_text = "Task handled locally by QUILLFEN.";

// The source is looked at before the role: a tool result inside a user message becomes Tool, not
// User. Plain message texts and documents follow their message's role, and a missing or unknown
// role becomes System.
types::MessageRole pipeline_role(const TextSpan &span) {
  switch (span.source) {
    case TextSource::SystemText:
      return types::MessageRole::System;
    case TextSource::ToolResultString:
    case TextSource::ToolResultText:
      return types::MessageRole::Tool;
    case TextSource::ToolUseInput:
      return types::MessageRole::Assistant;
    default:
      break;
  }
  if (span.role == "user") return types::MessageRole::User;
  if (span.role == "assistant") return types::MessageRole::Assistant;
  return types::MessageRole::System;
}

// The request's body for the upstream: the texts the pipeline changed (same
// order as the request's texts) and every secret replaced, spliced into the
// client's bytes.
std::string upstream_body(const AppState &state, const MessagesRequest &request,
                          const std::vector<types::ChatMessage> *processed,
                          redaction::PlaceholderTable *numbered) {
  // Stays empty when there is no pipeline result or its size differs from the texts. Pairing by
  // index would then put texts in the wrong places, so only the redaction applies.
  TextRewrite rewrite;
  if (processed != nullptr && processed->size() == request.texts.size()) {
    rewrite = [&request, processed](const TextSpan &span,
                                    std::string_view text) -> std::optional<std::string> {
      // The index comes from the span's address: the third element gives 2. This holds only if the
      // callback is handed a reference to an element of request.texts; a copy of a span would give
      // a meaningless index.
      const auto index = static_cast<std::size_t>(&span - request.texts.data());
      const types::MessageContent &content = (*processed)[index].content;
      // Returning nothing leaves the text as it was, so an unchanged one is not written anew.
      if (!content.is_text() || content.text() == text) return std::nullopt;
      return content.text();
    };
  }
  return build_upstream_body(request, rewrite, state.upstream_redaction, numbered).body;
}

asio::awaitable<Result<http::Response>> answer_remotely(
    std::shared_ptr<const AppState> state, const MessagesRequest &request,
    const UpstreamTarget &target, const std::vector<types::ChatMessage> *processed,
    const server::RequestTiming &timing) {
  // One table serves both the redaction of the body and the forwarding of its answer, so the two
  // share the same placeholders.
  const auto numbered = server::restore_table(*state);
  std::string body;
  {
    // The scope closes before the first co_await, so it covers only the building of the body and
    // is not held while the coroutine is suspended.
    const history::RecordScope scope(timing.record.get());
    body = upstream_body(*state, request, processed, numbered.get());
  }
  const std::string key = server::modified_model_name(request.model);
  if (request.stream) {
    co_return co_await forward_stream(state, timing, target, std::move(body), key, numbered);
  }
  co_return co_await forward_whole(*state, timing, target, std::move(body), key, Accounting::Remote,
                                   numbered);
}

// Both forms carry the configured local model's name and the same estimate; only the framing
// differs, as events or as one JSON body.
http::Response fixed_answer(const AppState &state, const MessagesRequest &request,
                            std::uint64_t estimate, const server::RequestTiming &timing) {
  http::Response response;
  if (request.stream) {
    response = server::event_stream_response(200);
    response.body = local_message_events(state.config.llm.model, estimate, local_answer_text);
  } else {
    response = http::Response::json(
        200, local_message_body(state.config.llm.model, estimate, local_answer_text));
  }
  server::observe_overhead(state, timing);
  return response;
}

// The Messages protocol's side of the shared processed path.
class MessagesAdapter {
 public:
  static constexpr metrics::Protocol protocol = metrics::Protocol::Messages;

  MessagesAdapter(std::shared_ptr<const AppState> state, MessagesRequest request,
                  UpstreamTarget target, const server::RequestTiming &timing)
      : state_(std::move(state)),
        request_(std::move(request)),
        target_(std::move(target)),
        texts_(pipeline_messages(request_)),
        timing_(timing) {}

  const std::vector<types::ChatMessage> &texts() const { return texts_; }

  http::Response error_answer(const Error &error) const { return error_response(error); }

  http::Response fixed_local_answer(const types::PipelineResult &result) const {
    const std::uint64_t estimate =
        server::count_local_answer(*state_, request_.model, texts_, result);
    return fixed_answer(*state_, request_, estimate, timing_);
  }

  // fixed_local_answer already makes this call to obtain its estimate, so using both for one
  // answer would count it twice.
  void count_local(const types::PipelineResult &result) const {
    server::count_local_answer(*state_, request_.model, texts_, result);
  }

  asio::awaitable<Result<http::Response>> local_llm_answer() const {
    // Each lambda captures its own copy, so the translation needs neither the adapter nor its
    // request when it runs.
    std::string model = request_.model;
    // The chat request is built from the request's body, not from the texts the pipeline
    // processed. The first lambda converts a whole answer, the second wraps an event stream.
    server::LocalAnswerTranslation translation{
        to_chat_request(request_.body, state_->config.llm.model),
        [model](std::string_view answer) { return to_messages_answer(answer, model); },
        [model](std::unique_ptr<http::BodyStream> events) {
          return std::unique_ptr<http::BodyStream>(
              std::make_unique<ChatToMessagesEvents>(std::move(events), model));
        }};
    return server::translated_local_answer(*state_, std::move(translation), request_.stream,
                                           timing_);
  }

  // The texts the pipeline changed are spliced into the client's bytes.
  asio::awaitable<Result<http::Response>> remote_answer(types::PipelineResult *result) const {
    // answer_remotely is a coroutine taking the request, target and messages by reference, so the
    // adapter and the result must both live until the returned awaitable has finished. A null
    // result forwards the body with redaction only.
    return answer_remotely(state_, request_, target_,
                           result != nullptr ? &result->processed_messages : nullptr, timing_);
  }

 private:
  std::shared_ptr<const AppState> state_;
  MessagesRequest request_;
  UpstreamTarget target_;
  // Built from request_, and members are initialised in the order they are declared, so this must
  // stay below it.
  std::vector<types::ChatMessage> texts_;
  // Refers to the caller's object, which must outlive the adapter.
  const server::RequestTiming &timing_;
};

}  // namespace

std::vector<types::ChatMessage> pipeline_messages(const MessagesRequest &request) {
  std::vector<types::ChatMessage> out;
  out.reserve(request.texts.size());
  for (const TextSpan &span : request.texts) {
    types::ChatMessage message;
    message.role = pipeline_role(span);
    // Tool input takes part as an empty string instead of being left out, since dropping it would
    // shift every later message away from its text.
    message.content = span.source == TextSource::ToolUseInput ? std::string() : span.text;
    out.push_back(std::move(message));
  }
  return out;
}

asio::awaitable<http::Response> processed_messages(std::shared_ptr<const AppState> state,
                                                   MessagesRequest request, UpstreamTarget target,
                                                   server::RequestTiming timing) {
  // Read before the request is moved into the adapter on the next line.
  const auto path = request.stream ? metrics::RequestPath::Stream : metrics::RequestPath::Routed;
  MessagesAdapter adapter(state, std::move(request), std::move(target), timing);
  types::ProcessRequest texts{adapter.texts(), {}, std::nullopt};
  // Awaiting here keeps the adapter and timing alive in this coroutine's frame until the answer is
  // ready; handing back the inner awaitable instead would leave it with dangling references. The
  // state can be moved because the adapter has its own copy of the pointer.
  co_return co_await server::answer_processed(std::move(state), adapter, std::move(texts), path,
                                              timing);
}

}  // namespace quillfen::messages
