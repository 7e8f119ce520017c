// The processed path of the Responses protocol: every create request that is not bypassed
// (streamed ones only with routing.process-streams). Its texts go through the same pipeline as
// a chat request's messages — one pipeline message per text, so that the classifier sees the
// user's text and compression shortens exactly the texts of the compressed roles (`tool`
// meaning function_call_output) — and the route decides who answers: the fixed local answer or
// the local LLM in this protocol's form, or the upstream with the changed texts spliced into
// the client's bytes. A request that continues a response stored upstream
// (previous_response_id) always goes upstream: only there is its conversation known.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "responses/responses_request.hpp"
#include "responses/responses_upstream.hpp"
#include "server/app_state.hpp"
#include "server/metrics_hooks.hpp"
#include "types/chat.hpp"

namespace quillfen::responses {

// One pipeline message per text of the request, in its order: instructions and developer or
// system texts as system messages, function_call_output as tool messages, function_call
// arguments and assistant output as assistant messages, user texts as user messages.
std::vector<types::ChatMessage> pipeline_messages(const ResponsesRequest& request);

boost::asio::awaitable<http::Response> processed_responses(
    std::shared_ptr<const server::AppState> state, ResponsesRequest request, UpstreamTarget target,
    server::RequestTiming timing);

}  // namespace quillfen::responses
