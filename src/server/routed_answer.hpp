// The processed path shared by every API protocol: the pipeline run (classification, routing,
// compression), the one place where the route decides who answers, the counting of the
// request once that is known, and the headers that show how the answer came about. What
// differs between protocols — the answer forms, the body sent upstream, the error shape — is
// asked of a small adapter:
//
//   static constexpr metrics::Protocol protocol;
//   http::Response error_answer(const Error&);            this protocol's error answer
//   http::Response fixed_local_answer(const types::PipelineResult&);   counted, in its form
//   void count_local(const types::PipelineResult&);       a request the local side answers
//   awaitable<Result<http::Response>> local_llm_answer(); the local LLM's answer, in its form
//   awaitable<Result<http::Response>> remote_answer(types::PipelineResult*);
//       the upstream's answer to the request with the pipeline's changes (null: unprocessed,
//       after a pipeline failure)
//   bool may_answer_locally();   optional: false sends the request upstream whatever the
//       route (a request that continues a conversation stored upstream); the adapter logs why
//
// The adapter lives in the caller's frame for the whole call.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "http/message.hpp"
#include "logging/logging.hpp"
#include "metrics/registry.hpp"
#include "pipeline/pipeline.hpp"
#include "server/app_state.hpp"
#include "server/cache_hooks.hpp"
#include "server/metrics_hooks.hpp"
#include "server/non_stream.hpp"
#include "server/route_headers.hpp"
#include "types/pipeline_records.hpp"

namespace quillfen::server {

struct RoutedAnswer {
  Result<http::Response> response;
  metrics::AnsweredBy answered_by;
};

// The answer with the headers that show how it came about; an error becomes the protocol's
// error answer here so that it carries them too.
template <typename Adapter>
http::Response labelled_answer(Adapter& adapter, Result<http::Response> answer,
                               const types::PipelineResult* result,
                               metrics::AnsweredBy answered_by) {
  http::Response response = answer ? std::move(*answer) : adapter.error_answer(answer.error());
  add_route_headers(response, result, answered_by);
  return response;
}

// What the pipeline decided, and who answered, for the request's history row.
inline void record_decision(history::RequestRecord* record, const types::PipelineResult& result) {
  if (record == nullptr) return;
  record->set_decision(types::to_string(result.classification.intent),
                       result.classification.confidence, types::to_string(result.route));
  record->set_classifier(result.classified_by_llm ? "llm" : "keyword");
  record->set_classification_time(result.classification_time);
  record->add_bytes_cut(result.bytes_cut);
  record->add_images(result.image_results.size());
}

inline void record_answerer(history::RequestRecord* record, const types::PipelineResult* result,
                            metrics::AnsweredBy answered_by) {
  if (record == nullptr) return;
  if (result != nullptr && result->route == types::Route::Cached) {
    record->set_answered_by("cache");
  } else {
    record->set_answered_by(answered_by == metrics::AnsweredBy::Local ? "local" : "remote");
  }
}

template <typename Adapter>
boost::asio::awaitable<RoutedAnswer> answer_by_route(const AppState& state, Adapter& adapter,
                                                     types::PipelineResult& result) {
  using metrics::AnsweredBy;
  auto& log = logging::logger(logging::target_server);
  const bool llm_answers = state.config.routing.local_answers == config::LocalAnswers::Llm;
  if constexpr (requires { adapter.may_answer_locally(); }) {
    if (result.route != types::Route::RemoteOnly && !adapter.may_answer_locally()) {
      auto answer = co_await adapter.remote_answer(&result);
      co_return RoutedAnswer{std::move(answer), AnsweredBy::Remote};
    }
  }
  switch (result.route) {
    case types::Route::LocalOnly: {
      if (!llm_answers)
        co_return RoutedAnswer{adapter.fixed_local_answer(result), AnsweredBy::Local};
      // Counted whatever the outcome: nothing of this request goes to the remote side.
      adapter.count_local(result);
      auto answer = co_await adapter.local_llm_answer();
      if (!answer) log.error("Local answer failed: {}", answer.error().display());
      co_return RoutedAnswer{std::move(answer), AnsweredBy::Local};
    }
    case types::Route::LocalThenRemote:
      if (llm_answers) {
        auto answer = co_await adapter.local_llm_answer();
        if (answer) {
          adapter.count_local(result);
          co_return RoutedAnswer{std::move(answer), AnsweredBy::Local};
        }
        log.warn("Local answer failed: {}, forwarding to remote", answer.error().display());
      }
      [[fallthrough]];
    case types::Route::RemoteOnly: {
      // Awaited on its own line: GCC 12 mishandles a co_await inside a braced initialiser.
      auto answer = co_await adapter.remote_answer(&result);
      co_return RoutedAnswer{std::move(answer), AnsweredBy::Remote};
    }
    case types::Route::Cached:
      break;
  }
  co_return RoutedAnswer{cache_notice(), AnsweredBy::Local};
}

// Runs the pipeline over `texts` and answers by route. A pipeline failure forwards the request
// unprocessed. `timing` is the request's, shared with the adapter: the classification's wait
// is taken out of Quillfen's own time here.
template <typename Adapter>
boost::asio::awaitable<http::Response> answer_processed(std::shared_ptr<const AppState> state,
                                                        Adapter& adapter,
                                                        types::ProcessRequest texts,
                                                        metrics::RequestPath path,
                                                        RequestTiming& timing) {
  using metrics::AnsweredBy;
  auto& log = logging::logger(logging::target_server);
  auto result = co_await state->pipeline->process(std::move(texts));
  if (!result) {
    log.error("Pipeline error: {}", result.error().display());
    state->metrics->count_request(path, std::nullopt, AnsweredBy::Remote, Adapter::protocol);
    record_answerer(timing.record.get(), nullptr, AnsweredBy::Remote);
    auto answer = co_await adapter.remote_answer(nullptr);
    co_return labelled_answer(adapter, std::move(answer), nullptr, AnsweredBy::Remote);
  }
  timing.excluded = result->classification_time;
  record_decision(timing.record.get(), *result);

  log.info("Intent: {}, Route: {}, Local: {}", types::to_string(result->classification.intent),
           types::to_string(result->route), result->is_local);
  RoutedAnswer answer = co_await answer_by_route(*state, adapter, *result);
  if (answered_from_cache(timing)) {
    // The upstream was never asked: the answer is the cache's, on the cached route.
    result->route = types::Route::Cached;
    answer.answered_by = AnsweredBy::Local;
    if (timing.record) timing.record->set_route(types::to_string(types::Route::Cached));
  }
  // Counted once it is known who answered: a local answer that failed over is a remote one.
  state->metrics->count_request(path, result->route, answer.answered_by, Adapter::protocol);
  record_answerer(timing.record.get(), &*result, answer.answered_by);
  co_return labelled_answer(adapter, std::move(answer.response), &*result, answer.answered_by);
}

}  // namespace quillfen::server
