// The guard of /api/* and /dashboard*: which Host headers are this machine, which paths are
// private, and the cross-origin rule that "*" does not open.
#include "history/private_endpoint.hpp"

#include <gtest/gtest.h>

namespace quillfen::history {
namespace {

// Adds no Host header by itself, so a test that wants the request to pass the host check has to
// supply one.
http::Request request_with(std::vector<std::pair<std::string, std::string>> headers,
                           std::string method = "GET") {
  http::Request r;
  r.method = std::move(method);
  r.target = "/api/history";
  r.headers = std::move(headers);
  return r;
}

// Copies the value out of the response, so a missing header and a present one can both be compared
// with a plain optional string.
std::optional<std::string> header(const http::Response& r, std::string_view name) {
  auto v = http::find_header(r.headers, name);
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

TEST(PrivateEndpoint, HostMustNameThisMachineWithTheBindPort) {
  struct Case {
    std::string bind;
    const char* host;  // nullptr: no Host header
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080", true},
      {"127.0.0.1:8080", "localhost:8080", true},
      {"127.0.0.1:8080", "LocalHost:8080", true},
      {"127.0.0.1:8080", "127.8.9.10:8080", true},
      {"127.0.0.1:8080", "[::1]:8080", true},
      {"127.0.0.1:8080", "[0:0:0:0:0:0:0:1]:8080", true},
      {"192.168.1.5:8080", "192.168.1.5:8080", true},
      {"[::]:8080", "[::]:8080", true},
      {"[fe80::1]:8080", "[FE80:0::1]:8080", true},
      {"127.0.0.1:80", "localhost", true},  // no port means 80
      {"127.0.0.1:8080", "localhost", false},
      {"127.0.0.1:8080", "127.0.0.1:8081", false},
      {"127.0.0.1:8080", "attacker.example:8080", false},
      {"127.0.0.1:8080", "attacker.example", false},
      {"127.0.0.1:8080", "localhost.attacker.example:8080", false},
      {"127.0.0.1:8080", "127.0.0.1.nip.io:8080", false},
      {"127.0.0.1:8080", "128.0.0.1:8080", false},
      {"127.0.0.1:8080", "192.168.1.5:8080", false},
      {"127.0.0.1:8080", "localhost:8080:1", false},
      {"127.0.0.1:8080", "localhost:", false},
      {"127.0.0.1:8080", "[::1:8080", false},
      {"127.0.0.1:8080", "", false},
      {"127.0.0.1:8080", nullptr, false},
  };
  for (const Case& c : cases) {
    config::ServerConfig server;
    server.bind = c.bind;
    http::Request r = request_with({});
    // An empty string in a case still sends a Host header with no value, which is a different
    // input from sending none. Both are refused.
    if (c.host != nullptr) r.headers.emplace_back("host", c.host);
    EXPECT_EQ(is_private_host_allowed(r, server), c.allowed)
        << "bind " << c.bind << ", host " << (c.host ? c.host : "(none)");
  }
}

// A private prefix has to end at a slash or at the end of the path, so "/apix" and "/dashboards"
// stay public, and so does "/v1/api", where the name is not at the start.
TEST(PrivateEndpoint, PrivatePathsAreTheApiAndTheDashboard) {
  for (const char* path : {"/api", "/api/history", "/api/summary", "/dashboard", "/dashboard/",
                           "/dashboard/assets/app.js"}) {
    EXPECT_TRUE(is_private_path(path)) << path;
  }
  for (const char* path : {"/", "/apix", "/api-history", "/dashboards", "/stats", "/v1/api"}) {
    EXPECT_FALSE(is_private_path(path)) << path;
  }
}

TEST(PrivateEndpoint, OnlyExplicitlyListedOriginsGetCorsHeaders) {
  struct Case {
    std::vector<std::string> allowed;
    const char* origin;
    std::optional<std::string> allow_origin;
  };
  // "*" grants nothing here, even next to a listed origin. Matching ignores letter case and a
  // trailing slash in the configuration, but a different port is a different origin. The answer
  // repeats the origin as the request spelled it.
  const Case cases[] = {
      {{"*"}, "http://evil.example", std::nullopt},
      {{"*"}, nullptr, std::nullopt},
      {{"*", "http://localhost:3000"}, "http://localhost:3000", "http://localhost:3000"},
      {{"http://localhost:3000/"}, "HTTP://LOCALHOST:3000", "HTTP://LOCALHOST:3000"},
      {{"http://localhost:3000"}, "http://localhost:3001", std::nullopt},
  };
  for (const Case& c : cases) {
    config::ServerConfig server;
    server.cors_allowed_origins = c.allowed;
    http::Request r = request_with({{"host", "127.0.0.1:8080"}});
    if (c.origin != nullptr) r.headers.emplace_back("origin", c.origin);
    http::Response response = http::Response::empty(200);
    add_private_cors_headers(r, server, response);
    EXPECT_EQ(header(response, "access-control-allow-origin"), c.allow_origin)
        << (c.origin ? c.origin : "(none)");
    // Vary is expected with or without a grant, since a cache could otherwise hand the answer for
    // one origin to another.
    EXPECT_EQ(header(response, "vary"), "origin");

    // The same request becomes a preflight. The guard answers it itself, with 200 for a listed
    // origin and 403 for the rest, including a request with no Origin header.
    r.method = "OPTIONS";
    r.headers.emplace_back("access-control-request-method", "GET");
    auto preflight = guard_private_request(r, server);
    ASSERT_TRUE(preflight.has_value());
    EXPECT_EQ(preflight->status, c.allow_origin ? 200u : 403u);
  }
}

TEST(PrivateEndpoint, GuardRefusesAForeignHostWithAJsonError) {
  config::ServerConfig server;
  auto refused = guard_private_request(request_with({{"host", "attacker.example:8080"}}), server);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 403u);
  EXPECT_EQ(header(*refused, "content-type"), "application/json");
  // std::get throws unless the body is held as a whole string, so this also rules out a streamed
  // body.
  EXPECT_NE(std::get<std::string>(refused->body).find("\"error\""), std::string::npos);
  // An empty result means the request may go on. The server keeps its default configuration, so
  // this check relies on the default bind port being 8080.
  EXPECT_FALSE(guard_private_request(request_with({{"host", "127.0.0.1:8080"}}), server));
}

}  // namespace
}  // namespace quillfen::history
