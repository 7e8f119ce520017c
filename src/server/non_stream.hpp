// The non-streaming path: runs the pipeline, then answers locally (LOCAL_ONLY), forwards the
// processed request to the upstream (the remote routes), or forwards the request unprocessed
// when the pipeline fails.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "http/message.hpp"
#include "server/app_state.hpp"
#include "server/metrics_hooks.hpp"
#include "types/chat.hpp"

namespace quillfen::server {

boost::asio::awaitable<Result<http::Response>> non_stream_chat_completions(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::optional<std::string> authorization, RequestTiming timing = {});

// Sum over the messages of their text length in bytes divided by 4, each rounded down.
std::uint64_t estimate_input_tokens(const std::vector<types::ChatMessage>& messages);

// The fixed local completion, keys sorted at every level.
std::string local_answer_body(const std::string& model, std::uint64_t prompt_tokens,
                              std::int64_t created_unix_secs);

}  // namespace quillfen::server
