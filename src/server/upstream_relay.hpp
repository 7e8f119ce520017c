// Relaying one request of a protocol that is forwarded as the client's bytes (Messages,
// Responses) to its upstream and the answer back: the call, with Quillfen's own failures as
// errors (502, or 504 when the deadline passed); a whole answer relayed with its status, its
// content type and the headers a client may act on; an event stream relayed as it arrives
// through the protocol's tap. What is protocol-specific (the usage an answer reports, the tap,
// the request-id header's name) comes from the caller.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "http/http_client.hpp"
#include "http/message.hpp"
#include "redaction/placeholder_table.hpp"
#include "server/app_state.hpp"
#include "server/metrics_hooks.hpp"

namespace quillfen::server {

// Where one request goes and with which of the client's headers.
struct UpstreamTarget {
  std::string url;
  http::Headers headers;
};

// `base` + `path` + the client's query string (kept: agents send flags such as ?beta=true),
// with the client's headers named in `relayed` that are valid header text.
UpstreamTarget make_upstream_target(std::string_view base, std::string_view path,
                                    const http::Request& request,
                                    std::span<const std::string_view> relayed);

// What a relay does that depends on the protocol.
struct RelayOptions {
  // The upstream's id of the request, relayed as it came (support asks for it).
  std::string_view request_id_header;
  // Counts a whole answer's usage from its body (already restored); may be empty.
  std::function<void(std::string_view body)> account;
  // Wraps a streamed answer's body in the protocol's usage tap; may be empty.
  std::function<std::unique_ptr<http::BodyStream>(std::unique_ptr<http::BodyStream>)> tap;
};

// The client error as this side reports it: a timeout (504), else an upstream error (502).
Error upstream_relay_error(const http::ClientError& error);

// POSTs `body`, reads the whole answer and relays it; with `numbered` (redaction.restore) the
// placeholders in it are written back first.
boost::asio::awaitable<Result<http::Response>> relay_whole(
    const AppState& state, const RequestTiming& timing, const UpstreamTarget& target,
    std::string body, const RelayOptions& options,
    std::shared_ptr<redaction::PlaceholderTable> numbered = nullptr);

// POSTs `body` and relays the event stream as it arrives, through the tap. An answer that is
// not a success (an error in JSON) is relayed with the upstream's own content type.
boost::asio::awaitable<Result<http::Response>> relay_stream(
    std::shared_ptr<const AppState> state, const RequestTiming& timing,
    const UpstreamTarget& target, std::string body, const std::string& model_key,
    const RelayOptions& options, std::shared_ptr<redaction::PlaceholderTable> numbered = nullptr);

// Sends `method` with `body` as it came (no processing, nothing counted) and relays the answer
// as it arrives: for a protocol's side endpoints (retrieve, delete, cancel, list).
boost::asio::awaitable<Result<http::Response>> relay_as_is(const AppState& state,
                                                           std::string method,
                                                           const UpstreamTarget& target,
                                                           std::string body,
                                                           std::string_view request_id_header);

}  // namespace quillfen::server
