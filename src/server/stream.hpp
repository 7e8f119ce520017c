// The streaming path: counts the stream, forwards the request with usage reporting switched
// on, and relays the upstream's event stream byte for byte through the SSE tap.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "http/message.hpp"
#include "server/app_state.hpp"
#include "types/chat.hpp"

namespace quillfen::server {

// A bypassed request (`bypass`) goes out as the client sent it; any other has its secrets
// redacted first.
boost::asio::awaitable<Result<http::Response>> stream_chat_completions(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::optional<std::string> authorization, bool bypass = false);

}  // namespace quillfen::server
