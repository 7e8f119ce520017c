// The processed path of the Messages protocol: every request that is not
// bypassed (streamed ones only with routing.process-streams). Its texts go
// through the same pipeline as a chat request's messages — one pipeline message
// per text, so that the classifier sees the user's text and compression
// shortens exactly the texts of the compressed roles (`tool` meaning
// tool_result blocks) — and the route decides who answers: the fixed local
// answer or the local LLM in this protocol's form, or the upstream with the
// changed texts spliced into the client's bytes. The answer carries the
// x-quillfen-route, -intent and -answered-by headers.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "messages/messages_request.hpp"
#include "messages/messages_upstream.hpp"
#include "server/app_state.hpp"
#include "server/metrics_hooks.hpp"
#include "types/chat.hpp"

namespace quillfen::messages {

// One pipeline message per text of the request, in its order: system texts as
// system messages, tool_result texts as tool messages, tool_use inputs as empty
// assistant messages, every other text under its message's role (a role the
// chat records do not know counts as system, which is never compressed).
std::vector<types::ChatMessage> pipeline_messages(const MessagesRequest &request);

boost::asio::awaitable<http::Response> processed_messages(
    std::shared_ptr<const server::AppState> state, MessagesRequest request, UpstreamTarget target,
    server::RequestTiming timing);

}  // namespace quillfen::messages
