// Forwarding of the API requests Quillfen does not process itself (embeddings, responses,
// legacy completions, audio, files, ...) to the upstream, when `server.forward-other-paths` is
// on. The router hands over every request under /v1/ that no route of its own serves: method,
// path and query, body, and the client's content-type, authorization and accept headers go to
// the upstream unchanged; its status, headers and body come back, relayed as they arrive.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/http_client.hpp"
#include "http/message.hpp"

namespace quillfen::forwarding {

// Largest request body forwarded (audio uploads are the big ones); larger ones get 413.
inline constexpr std::size_t forward_body_limit_bytes = 32 * 1024 * 1024;

// Where a request for `target` (path and query as sent) goes: "/v1/<rest>" maps onto
// `upstream_url` followed by "/<rest>", the query kept, the same way /v1/chat/completions maps
// onto "{upstream-url}/chat/completions" ("/v1/embeddings?x=1" with "https://host/v1" gives
// "https://host/v1/embeddings?x=1"). nullopt for a target outside /v1/, for a method other
// than GET, HEAD, POST, PUT, PATCH and DELETE, and for a path with a "." or ".." segment
// (plain or percent-encoded), which could step out of the upstream's prefix.
std::optional<std::string> other_path_url(std::string_view upstream_url, std::string_view method,
                                          std::string_view target);

// Sends `request` to `url` with `client` and answers with the upstream's status, its headers
// (less the connection-level ones and the cross-origin ones, which the router sets) and its
// body as a stream. An unreachable upstream gives the 502 error answer; a body over
// forward_body_limit_bytes gives 413, like the chat entry's body reader.
boost::asio::awaitable<http::Response> forward_other_path(http::HttpClient& client, std::string url,
                                                          http::Request& request);

}  // namespace quillfen::forwarding
