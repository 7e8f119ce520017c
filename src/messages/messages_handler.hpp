// The Messages protocol's entry: POST /v1/messages and
// /v1/messages/count_tokens. Reads and checks the body, then takes the same
// ways as chat completions — the bypass passthrough, the stream relay, or the
// processed path (classification, routing, compression, local answers) — with
// the client's bytes forwarded and only the strings that changed written anew.
// Every failure of Quillfen's own is answered in the protocol's error shape.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "messages/messages_upstream.hpp"
#include "server/app_state.hpp"

namespace quillfen::messages {

boost::asio::awaitable<http::Response> messages_handler(
    std::shared_ptr<const server::AppState> state, http::Request &request, Endpoint endpoint);

}  // namespace quillfen::messages
