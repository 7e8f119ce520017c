// The guard of the endpoints that show what went through Quillfen (/api/* and /dashboard*):
// they answer only requests addressed to this machine by a loopback name, and they are readable
// from another web origin only when that origin is listed explicitly in
// server.cors-allowed-origins (the default "*" does not open them). The Host check stops a
// page on another site from reaching them by pointing its own name at 127.0.0.1 (DNS
// rebinding); the CORS rule stops it from reading them directly.
//
// The router applies all of this to every private path before any handler runs; a handler of
// a private path may call is_private_host_allowed again, which is cheap and has no side
// effects. All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "config/config.hpp"
#include "http/message.hpp"

namespace quillfen::history {

// True for /api, /api/..., /dashboard and /dashboard/... (the query string not included).
bool is_private_path(std::string_view path);

// True when the Host header (":authority" on HTTP/2) names the bind address, `localhost` or a
// loopback address (127.0.0.0/8, [::1]) together with the bind port. A missing Host, a Host
// without a port (unless the bind port is 80) or any other name is refused.
bool is_private_host_allowed(const http::Request& request, const config::ServerConfig& server);

// The 403 answer to a request refused by is_private_host_allowed: a JSON error body
// {"error":{"message":...,"type":"forbidden"}}.
http::Response private_host_refused();

// The cross-origin headers of a private endpoint's answer: access-control-allow-origin with the
// request's own Origin only when that origin is listed explicitly, and "vary: origin" always.
void add_private_cors_headers(const http::Request& request, const config::ServerConfig& server,
                              http::Response& response);

// The answer to a preflight (OPTIONS with access-control-request-method) for a private path:
// 200 with the allow headers for an explicitly listed origin, 403 otherwise.
http::Response private_preflight_response(const http::Request& request,
                                          const config::ServerConfig& server);

// Everything above in one call, for a request to a private path before it is routed: the
// refusal or preflight answer to send, or std::nullopt when the request may proceed (its
// answer then still needs add_private_cors_headers).
std::optional<http::Response> guard_private_request(const http::Request& request,
                                                    const config::ServerConfig& server);

}  // namespace quillfen::history
