// The processed path of /v1/chat/completions: every request that is not bypassed, streamed or
// not (streams only when routing.process-streams is on). It runs the pipeline, then answers
// by route: locally (the fixed completion, or the local LLM with routing.local-answers: llm),
// locally first and remotely when that fails, or remotely with the processed messages. A
// pipeline failure forwards the request unprocessed.
//
// Every answer, error answers included, tells the client what happened in three headers:
// x-quillfen-route, x-quillfen-intent and x-quillfen-answered-by.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "server/app_state.hpp"
#include "server/metrics_hooks.hpp"
#include "types/chat.hpp"

namespace quillfen::server {

boost::asio::awaitable<http::Response> processed_chat_completions(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::optional<std::string> authorization, RequestTiming timing = {});

}  // namespace quillfen::server
