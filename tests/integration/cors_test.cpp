// server.cors-allowed-origins: with a list, only listed origins get the allow-origin header
// and preflights from any other origin are refused, on HTTP/1.1 and HTTP/2 alike. The
// default ("*") keeps the answer open to any origin.
#include <gtest/gtest.h>

#include "chat_support.hpp"

namespace quillfen::test {
namespace {

// Each row describes one request and the allow-origin header it should produce, where no value
// means that the header must be absent. The test sends the whole table to a single server, first
// over HTTP/1.1 and then over HTTP/2. It reads the chat counter at the end, so a refused preflight
// that reached the handler in either round would show.
struct CorsCase {
  const char* name;
  std::string method;
  std::string path;
  std::vector<std::string> headers;
  long status;
  std::optional<std::string> allow_origin;
};

TEST(CorsAllowList, OnlyListedOriginsMayRead) {
  const std::vector<std::string> preflight = {"Access-Control-Request-Method: POST",
                                              "Access-Control-Request-Headers: content-type"};
  // The list is taken by value, so adding an origin leaves the shared preflight headers unchanged
  // for the next row.
  auto with = [](std::vector<std::string> headers, std::string origin) {
    headers.push_back("Origin: " + origin);
    return headers;
  };
  const CorsCase cases[] = {
      {"listed origin reads /stats", "GET", "/stats", {"Origin: https://app.example"}, 200,
       "https://app.example"},
      {"listed origin, other case", "GET", "/health", {"Origin: HTTPS://App.Example"}, 200,
       "HTTPS://App.Example"},
      {"other origin gets no allow-origin", "GET", "/stats", {"Origin: https://evil.example"}, 200,
       std::nullopt},
      {"no origin (not a browser)", "GET", "/stats", {}, 200, std::nullopt},
      {"preflight from listed origin", "OPTIONS", "/v1/chat/completions",
       with(preflight, "https://app.example"), 200, "https://app.example"},
      {"preflight from other origin is refused", "OPTIONS", "/v1/chat/completions",
       with(preflight, "https://evil.example"), 403, std::nullopt},
  };
  QuillfenConfig config;
  // The entry ends in a slash that browsers do not send, yet it must match. Matching also ignores
  // letter case, and the answer repeats the origin as the client wrote it.
  config.server_yaml = "  cors-allowed-origins: [\"https://app.example/\"]\n";
  QuillfenServer server(config);
  for (bool http2 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (http2 ? " (HTTP/2)" : " (HTTP/1.1)"));
      RequestOptions options;
      options.method = c.method;
      options.headers = c.headers;
      options.http2 = http2;
      auto r = http_request(server.url(c.path), options);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.header("access-control-allow-origin"), c.allow_origin);
      // Expected even without an Origin header, because a cache must not reuse an answer made for
      // one origin for another.
      EXPECT_EQ(r.header("vary"), "origin");
    }
  }
  // Refused preflights never reached the chat handler.
  EXPECT_EQ(stat(get_stats(server), {"requests_processed"}), 0u);
}

}  // namespace
}  // namespace quillfen::test
