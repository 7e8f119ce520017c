/*
 * Has the local LLM answer a request that was translated from another format, and translates the
 * answer back. An event stream is translated as it passes, while a whole answer is collected first
 * by TranslatedWholeAnswer. In both cases placeholders are restored before the translation sees
 * the text.
 */
#include "server/translated_local_answer.hpp"

#include "server/answer_restoring.hpp"
#include "server/non_stream.hpp"

namespace quillfen::server {
namespace {

namespace asio = boost::asio;

// A whole chat answer of the local LLM, read to its end (bounded like any answer) and given
// back translated, in one piece.
class TranslatedWholeAnswer final : public http::BodyStream {
 public:
  TranslatedWholeAnswer(std::unique_ptr<http::BodyStream> inner,
                        std::function<std::string(std::string_view)> translate)
      : inner_(std::move(inner)), translate_(std::move(translate)) {}

  // The first call reads the inner stream to its end and returns the single translated chunk;
  // later calls report the end of the body. An inner error is passed on and the partial text
  // discarded.
  asio::awaitable<http::ChunkResult> next() override {
    if (done_) co_return std::optional<std::string>();
    std::string whole;
    for (;;) {
      http::ChunkResult item = co_await inner_->next();
      if (!item) co_return item;
      if (!item->has_value()) break;
      whole += **item;
      // Checked after each chunk is appended, so whole can exceed the limit by at most one chunk
      // before the read fails.
      if (whole.size() > http::default_max_body_bytes) {
        co_return fail(Error::llm("the local answer is too large"));
      }
    }
    done_ = true;
    co_return std::optional<std::string>(translate_(whole));
  }
  void cancel() override { inner_->cancel(); }

 private:
  std::unique_ptr<http::BodyStream> inner_;
  std::function<std::string(std::string_view)> translate_;
  bool done_ = false;
};

}  // namespace

// state and timing are references used in a coroutine, so the caller must keep them alive until it
// completes.
asio::awaitable<Result<http::Response>> translated_local_answer(const AppState& state,
                                                                LocalAnswerTranslation translation,
                                                                bool stream,
                                                                const RequestTiming& timing) {
  // The translation may carry an error instead of a request; it is reported as an invalid request
  // before the local LLM is called.
  if (!translation.request) co_return fail(Error::invalid_request(translation.request.error()));
  observe_overhead(state, timing);
  // This pointer stays in the coroutine frame, which keeps the table alive behind the raw pointer
  // given to answer() during the co_await.
  const auto numbered = local_restore_table(state);
  auto answer =
      co_await state.local_answer_client->answer(std::move(*translation.request), numbered.get());
  if (!answer) co_return fail(std::move(answer).error());
  http::Response response;
  if (stream) {
    response = event_stream_response(answer->status);
    response.body =
        translation.events(restoring_event_stream(state, numbered, std::move(answer->body)));
  } else {
    response = http::Response{answer->status, {{"content-type", "application/json"}}, {}};
    response.body = std::make_unique<TranslatedWholeAnswer>(
        restoring_json_stream(state, numbered, std::move(answer->body)),
        std::move(translation.whole_answer));
  }
  co_return response;
}

}  // namespace quillfen::server
