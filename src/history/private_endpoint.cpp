/*
 * Decides from path, Host and Origin whether a private endpoint answers, and with which CORS
 * headers. guard_private_request checks the Host first and then answers preflights; std::nullopt
 * lets the request go on, and add_private_cors_headers completes its answer later. The Host header
 * and the configured bind pass through the same split_host_port, and request and listed origins
 * through the same normalised_origin, so both sides are compared in one form.
 */
#include "history/private_endpoint.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace quillfen::history {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, and char may be signed, hence
  // the cast through unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string normalised_origin(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return lower(origin);
}

struct HostPort {
  std::string host;  // lower case; an IPv6 literal without its brackets
  bool bracketed = false;
  std::optional<unsigned> port;
};

std::optional<unsigned> parse_port(std::string_view text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first non-digit, so "80x" is caught by `end`; a number too large for
  // unsigned sets `ec`, and 65536 parses but fails the range check.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// "host", "host:port", "[v6]" or "[v6]:port"; std::nullopt for anything malformed.
std::optional<HostPort> split_host_port(std::string_view text) {
  HostPort out;
  std::string_view port_text;
  bool has_port = false;
  // For "[::1]:8080", `close` is 4, the host is the three characters "::1" and `rest` is ":8080".
  // Anything but a colon after the bracket is malformed.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = lower(text.substr(1, close - 1));
    out.bracketed = true;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    // The first colon ends the host, so an IPv6 literal without brackets is refused: "::1" leaves
    // an empty host, and "fe80::1" leaves the port text ":1".
    const auto colon = text.find(':');
    if (colon != std::string_view::npos) {
      port_text = text.substr(colon + 1);
      has_port = true;
      text = text.substr(0, colon);
    }
    out.host = lower(text);
  }
  if (out.host.empty()) return std::nullopt;
  // A colon with nothing after it, as in "localhost:", is malformed and not treated as a missing
  // port.
  if (has_port) {
    out.port = parse_port(port_text);
    if (!out.port) return std::nullopt;
  }
  return out;
}

// No name is resolved here: apart from "localhost", only an address literal counts, so
// "127.0.0.1.example" fails to parse and is refused. In brackets, ::1 is the one loopback address.
bool is_loopback_name(const HostPort& host) {
  if (!host.bracketed && host.host == "localhost") return true;
  boost::system::error_code ec;
  if (host.bracketed) {
    const auto v6 = boost::asio::ip::make_address_v6(host.host, ec);
    return !ec && v6.is_loopback();
  }
  const auto v4 = boost::asio::ip::make_address_v4(host.host, ec);
  return !ec && v4.is_loopback();
}

bool names_bind_host(const HostPort& host, const HostPort& bind) {
  if (host.bracketed != bind.bracketed) return false;
  if (host.host == bind.host) return true;
  if (!host.bracketed) return false;
  // IPv6 literals have several spellings of one address.
  boost::system::error_code ec1;
  boost::system::error_code ec2;
  const auto a = boost::asio::ip::make_address_v6(host.host, ec1);
  const auto b = boost::asio::ip::make_address_v6(bind.host, ec2);
  return !ec1 && !ec2 && a == b;
}

bool is_listed_origin(std::string_view origin, const config::ServerConfig& server) {
  const std::string wanted = normalised_origin(origin);
  return std::any_of(server.cors_allowed_origins.begin(), server.cors_allowed_origins.end(),
                     [&](const std::string& listed) {
                       return listed != "*" && normalised_origin(listed) == wanted;
                     });
}

}  // namespace

bool is_private_path(std::string_view path) {
  const auto under = [&](std::string_view root) {
    // The index is in range: a path that starts with the root but is not equal to it is longer.
    // The slash test keeps "/apix" out.
    return path == root || (path.starts_with(root) && path[root.size()] == '/');
  };
  return under("/api") || under("/dashboard");
}

bool is_private_host_allowed(const http::Request& request, const config::ServerConfig& server) {
  const auto host_header = request.header("host");
  if (!host_header) return false;
  const auto host = split_host_port(*host_header);
  const auto bind = split_host_port(server.bind);
  // A bind setting without a port refuses every private request, since there is nothing to compare
  // the Host's port with.
  if (!host || !bind || !bind->port) return false;
  // 80 is the HTTP default: with bind port 8080, a Host of "localhost" counts as port 80 and is
  // refused.
  if (host->port.value_or(80) != *bind->port) return false;
  return is_loopback_name(*host) || names_bind_host(*host, *bind);
}

http::Response private_host_refused() {
  return http::Response::json(
      403, R"({"error":{"message":"This endpoint answers only requests addressed to localhost, a )"
           R"(loopback address or the bind address, with the bind port","type":"forbidden"}})");
}

void add_private_cors_headers(const http::Request& request, const config::ServerConfig& server,
                              http::Response& response) {
  if (auto origin = request.header("origin"); origin && is_listed_origin(*origin, server)) {
    response.headers.emplace_back("access-control-allow-origin", std::string(*origin));
  }
  // Added for unlisted origins too, so that a cache does not reuse an answer made for one origin
  // for another.
  response.headers.emplace_back("vary", "origin");
}

http::Response private_preflight_response(const http::Request& request,
                                          const config::ServerConfig& server) {
  const auto origin = request.header("origin");
  if (!origin || !is_listed_origin(*origin, server)) {
    http::Response refused = http::Response::empty(403);
    refused.headers.emplace_back("vary", "origin");
    return refused;
  }
  http::Response res = http::Response::empty(200);
  res.headers.emplace_back("access-control-allow-origin", std::string(*origin));
  res.headers.emplace_back("access-control-allow-methods", "GET,OPTIONS");
  res.headers.emplace_back("access-control-allow-headers", "*");
  res.headers.emplace_back("vary", "origin");
  return res;
}

std::optional<http::Response> guard_private_request(const http::Request& request,
                                                    const config::ServerConfig& server) {
  // This comes before the preflight test, so even a listed origin gets 403 when the Host is wrong.
  if (!is_private_host_allowed(request, server)) {
    http::Response refused = private_host_refused();
    refused.headers.emplace_back("vary", "origin");
    return refused;
  }
  // An OPTIONS request without access-control-request-method is no preflight and goes on to
  // routing.
  const bool preflight =
      request.method == "OPTIONS" && request.header("access-control-request-method").has_value();
  if (preflight) return private_preflight_response(request, server);
  return std::nullopt;
}

}  // namespace quillfen::history
