/*
 * Decides whether a request may be passed on to the upstream, builds its URL, and relays the
 * exchange. other_path_url works on text alone and refuses by returning nullopt;
 * forward_other_path takes a finished URL and makes none of those checks itself, so the URL has to
 * come from the first function. The request body is buffered whole before sending, while the
 * answer's body is handed on as received from the client object.
 */
#include "forwarding/other_paths.hpp"

#include <array>

#include <boost/beast/core/string.hpp>

#include "error/error.hpp"
#include "logging/logging.hpp"

namespace quillfen::forwarding {
namespace {

using boost::beast::iequals;

// The closing slash keeps "/v1" and "/v1x" from matching.
constexpr std::string_view api_prefix = "/v1/";

bool is_forwarded_method(std::string_view method) {
  constexpr std::array<std::string_view, 6> methods = {"GET", "HEAD",  "POST",
                                                       "PUT", "PATCH", "DELETE"};
  for (const auto m : methods) {
    if (method == m) return true;
  }
  return false;
}

// Returns -1 for anything but a hex digit, which has_dot_segment uses to recognise a valid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the path, percent-decoded and with backslashes read as slashes (as some servers
// do), has a "." or ".." segment.
bool has_dot_segment(std::string_view path) {
  std::string segment;
  auto is_dots = [&segment] { return segment == "." || segment == ".."; };
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    // A percent sign without two hex digits after it is kept as an ordinary character.
    if (c == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 &&
        hex_value(path[i + 2]) >= 0) {
      c = static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
      i += 2;
    }
    // The test runs on the decoded character, so an encoded slash also ends a segment:
    // "/v1/%2e%2e%2fx" yields the segment ".." and is refused. Whole segments are compared, so
    // "..." and "a.." pass.
    if (c == '/' || c == '\\') {
      if (is_dots()) return true;
      segment.clear();
    } else {
      segment.push_back(c);
    }
  }
  // The last segment has no slash after it and is checked here.
  return is_dots();
}

// Headers that describe one connection or the body's framing, not the answer: the sessions
// write their own. The cross-origin headers come from the router.
bool is_relayed_header(std::string_view name) {
  constexpr std::array<std::string_view, 9> dropped = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding", "te",
      "trailer",    "upgrade",    "content-length",   "proxy-authenticate"};
  for (const auto d : dropped) {
    if (iequals(name, d)) return false;
  }
  constexpr std::string_view cors_prefix = "access-control-";
  return !(name.size() >= cors_prefix.size() &&
           iequals(name.substr(0, cors_prefix.size()), cors_prefix));
}

}  // namespace

std::optional<std::string> other_path_url(std::string_view upstream_url, std::string_view method,
                                          std::string_view target) {
  if (!is_forwarded_method(method) || !target.starts_with(api_prefix)) return std::nullopt;
  // Only the path is examined; dots in the query are harmless to the mapping and stay allowed.
  if (has_dot_segment(target.substr(0, target.find('?')))) return std::nullopt;
  std::string url(upstream_url);
  url.append(target.substr(api_prefix.size() - 1));  // from the slash after "/v1"
  return url;
}

boost::asio::awaitable<http::Response> forward_other_path(http::HttpClient& client, std::string url,
                                                          http::Request& request) {
  // Reading comes first, so a body that is too large or broken is answered without contacting the
  // upstream.
  auto body = co_await request.body->read_all(forward_body_limit_bytes);
  if (!body) {
    const http::BodyReadError& error = body.error();
    co_return http::Response::text(error.kind == http::BodyReadError::Kind::TooLarge ? 413 : 400,
                                   "Failed to buffer the request body: " + error.message);
  }
  http::Headers headers;
  // Only these three client headers are passed on, and one that is absent is left out instead of
  // being sent empty.
  for (const std::string_view name : {"content-type", "authorization", "accept"}) {
    if (auto value = request.header(name)) headers.emplace_back(name, *value);
  }
  // The query may carry a key for some providers: only the path is logged.
  logging::logger(logging::target_server)
      .debug("Forwarding {} {} to the upstream", request.method, request.path());

  auto answer = co_await client.send_stream(request.method, std::move(url), std::move(headers),
                                            std::move(*body));
  if (!answer) {
    co_return http::Response::from_error(
        Error::upstream("Failed to call upstream: " + answer.error().message));
  }
  http::Response response;
  response.status = answer->status;
  for (auto& header : answer->headers) {
    if (is_relayed_header(header.first)) response.headers.push_back(std::move(header));
  }
  response.body = std::move(answer->body);
  co_return response;
}

}  // namespace quillfen::forwarding
