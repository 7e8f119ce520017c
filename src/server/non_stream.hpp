// The answers of the routed paths that are not relayed from a local LLM: forwarding a request
// to the upstream and relaying its whole answer, the fixed local completion (as JSON, or as an
// event stream for a client that asked for one) and the cache notice. routed_chat.cpp picks
// among them by route.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "http/message.hpp"
#include "server/app_state.hpp"
#include "server/metrics_hooks.hpp"
#include "types/chat.hpp"
#include "types/pipeline_records.hpp"

namespace quillfen::server {

// Forwards `request` to the upstream, reads the whole answer, counts it as a remote request
// and relays it; `routed` adds x-quillfen-request-id from the upstream's x-request-id.
boost::asio::awaitable<Result<http::Response>> forward_to_upstream(
    const AppState& state, const types::ChatCompletionRequest& request,
    const std::optional<std::string>& authorization, bool routed, const RequestTiming& timing);

// Counts a request answered on the local side (local requests and its estimated input
// tokens) and logs the local commands proposed for it. Returns the estimate.
std::uint64_t count_local_answer(const AppState& state, const types::ChatCompletionRequest& request,
                                 const types::PipelineResult& result);
// The same for any protocol: `messages` are the texts the estimate is made of.
std::uint64_t count_local_answer(const AppState& state, std::string_view model,
                                 const std::vector<types::ChatMessage>& messages,
                                 const types::PipelineResult& result);

// The fixed local completion, counted: JSON, or an event stream when the request streams.
http::Response answer_locally(const AppState& state, const types::ChatCompletionRequest& request,
                              const types::PipelineResult& result, const RequestTiming& timing);

// 200 with the CACHE_NOT_IMPLEMENTED body.
http::Response cache_notice();

// Sum over the messages of their text length in bytes divided by 4, each rounded down.
std::uint64_t estimate_input_tokens(const std::vector<types::ChatMessage>& messages);

// The fixed local completion, keys sorted at every level.
std::string local_answer_body(const std::string& model, std::uint64_t prompt_tokens,
                              std::int64_t created_unix_secs);

// The fixed local completion as server-sent events: a chunk with the role and the text, one
// with finish_reason "stop", a usage chunk with no choices when include_usage, then [DONE].
std::string local_answer_events(const std::string& model, std::uint64_t prompt_tokens,
                                std::int64_t created_unix_secs, bool include_usage);

// A response with the event-stream headers (content type, no caching, no proxy buffering)
// and no body yet.
http::Response event_stream_response(unsigned status);

}  // namespace quillfen::server
