// The /v1/chat/completions entry: reads and checks the body, counts the request, and
// dispatches to the streaming path, the bypass passthrough or the non-streaming path.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "server/app_state.hpp"

namespace quillfen::server {

boost::asio::awaitable<http::Response> chat_completions_handler(
    std::shared_ptr<const AppState> state, http::Request& request);

}  // namespace quillfen::server
