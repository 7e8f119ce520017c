// What the Responses paths send to the upstream (server.upstream-url, like chat completions)
// and how its answers are counted: the URL and the client's headers relayed, and the
// protocol's side of the shared relay (the request-id header, the usage of a whole answer, the
// event tap) with the accounting in the statistics and metrics shared with chat completions.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "http/message.hpp"
#include "redaction/placeholder_table.hpp"
#include "responses/responses_usage.hpp"
#include "server/app_state.hpp"
#include "server/metrics_hooks.hpp"
#include "server/upstream_relay.hpp"

namespace quillfen::responses {

using server::UpstreamTarget;

// `{upstream-url}` + `path` (e.g. "/responses", "/responses/resp_1/cancel") with the client's
// authorization (sent to this upstream only, never logged), its OpenAI organisation, project
// and beta headers and content type; nothing else the client sent.
UpstreamTarget upstream_target(const server::AppState& state, const http::Request& request,
                               std::string_view path);

// How a whole answer's usage is counted.
enum class Accounting { Remote, Bypass, None };

// The answer read whole and relayed as it came, its usage counted as `accounting` says.
boost::asio::awaitable<Result<http::Response>> forward_whole(
    const server::AppState& state, const server::RequestTiming& timing,
    const UpstreamTarget& target, std::string body, const std::string& model_key,
    Accounting accounting, std::shared_ptr<redaction::PlaceholderTable> numbered = nullptr);

// The event stream relayed as it arrives, counted as a stream, its usage and error events
// read by the tap.
boost::asio::awaitable<Result<http::Response>> forward_stream(
    std::shared_ptr<const server::AppState> state, const server::RequestTiming& timing,
    const UpstreamTarget& target, std::string body, const std::string& model_key,
    std::shared_ptr<redaction::PlaceholderTable> numbered = nullptr);

// The statistics and token metrics of one answer's usage. The upstream's input count already
// holds the cached tokens; the metrics count those under their own direction.
void record_remote_usage(const server::AppState& state, const std::string& model_key,
                         const ResponsesUsage& usage, bool bypass = false);
void record_stream_usage(const server::AppState& state, const std::string& model_key,
                         const ResponsesUsage& usage);

}  // namespace quillfen::responses
