// The Responses protocol's entry: POST /v1/responses (processed like a chat completion: the
// bypass passthrough, the stream relay or the processed path, with the client's bytes
// forwarded and only the strings that changed written anew), POST /v1/responses/input_tokens
// (redacted like a create request, since it carries the same input) and the endpoints that
// read or change a response stored upstream (retrieve, delete, cancel, list input items),
// relayed as they are. They all go to server.upstream-url. Every failure of Quillfen's own is
// answered in the OpenAI error shape.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "server/app_state.hpp"

namespace quillfen::responses {

// Serves any path under /v1/responses; 404 for those the protocol does not have.
boost::asio::awaitable<http::Response> responses_handler(
    std::shared_ptr<const server::AppState> state, http::Request& request);

}  // namespace quillfen::responses
