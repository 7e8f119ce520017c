// HttpClient through a real forward proxy (tinyproxy): pooled connections are reused only for
// the same origin through the same proxy, and NO_PROXY origins go directly, on one client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "http/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_certificate.hpp"
#include "support/tinyproxy.hpp"

namespace quillfen::http {
namespace {

using test::FakeConnection;
using test::FakeHttpServer;
using test::RecordedRequest;

// Serves the plain and the TLS servers alike. The body is fixed because these tests tell the
// servers apart by request and connection counts, not by content.
void answer_ok(const RecordedRequest&, FakeConnection& c) {
  c.write(test::http_response(200, "application/json", "{}"));
}

class HttpClientProxyTest : public ::testing::Test {
 protected:
  // One io_context for every call, so that pooled connections can be reused.
  Result<ClientResponse, ClientError> post(HttpClient& client, const std::string& url) {
    std::optional<Result<ClientResponse, ClientError>> out;
    asio::co_spawn(
        ioc_, [&]() -> asio::awaitable<void> { out.emplace(co_await client.post(url, {}, "{}")); },
        [](std::exception_ptr e) {
          // Rethrowing here carries the exception out of run_one() into the test. If it were
          // swallowed, out would stay empty and the loop below would never end.
          if (e) std::rethrow_exception(e);
        });
    // A context that ran out of work counts as stopped, and run_one() would then return at once
    // without doing anything.
    ioc_.restart();
    while (!out) ioc_.run_one();
    return std::move(*out);
  }

  std::shared_ptr<HttpClient> client_through(const test::Tinyproxy& proxy, const char* no_proxy) {
    ProxyEnvironment env;
    // One proxy for both schemes: https origins reach it as CONNECT tunnels, http origins as
    // requests with an absolute URL.
    env.https_proxy = env.http_proxy = proxy.url();
    env.https_proxy_name = "HTTPS_PROXY";
    env.http_proxy_name = "HTTP_PROXY";
    env.no_proxy = no_proxy;
    env.no_proxy_name = "NO_PROXY";
    HttpClientOptions options;
    options.proxy = std::make_shared<const ProxySelector>(ProxySelector::create("", env).value());
    return HttpClient::create(options).value();
  }

  asio::io_context ioc_;
  test::TempDir dir_;
};

TEST_F(HttpClientProxyTest, EachTunnelServesOnlyItsOwnOrigin) {
  auto cert = test::make_test_certificate(dir_.path());
  ::setenv("SSL_CERT_FILE", cert.cert_file.c_str(), 1);
  // Both servers present the same certificate, so a tunnel used for the wrong origin would pass
  // TLS verification. The request counts below are what would reveal it.
  FakeHttpServer a(answer_ok, {cert.cert_file.string(), cert.key_file.string()});
  FakeHttpServer b(answer_ok, {cert.cert_file.string(), cert.key_file.string()});
  test::Tinyproxy proxy;
  auto client = client_through(proxy, "");
  for (int round = 0; round < 3; ++round) {
    for (const auto* server : {&a, &b}) {
      auto r = post(*client, server->base_url() + "/v1/chat/completions");
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, 200u);
    }
  }
  EXPECT_EQ(a.requests().size(), 3u);
  EXPECT_EQ(b.requests().size(), 3u);
  // Three rounds alternate between two origins. One accepted connection per server means rounds
  // two and three went back to the tunnel opened in round one.
  EXPECT_EQ(a.connections_accepted(), 1u);
  EXPECT_EQ(b.connections_accepted(), 1u);
  EXPECT_TRUE(proxy.saw_request("CONNECT 127.0.0.1:" + std::to_string(a.port())));
  EXPECT_TRUE(proxy.saw_request("CONNECT 127.0.0.1:" + std::to_string(b.port())));
  ::unsetenv("SSL_CERT_FILE");
}

// One server is reached under two host names. Only "localhost" is in the no-proxy list, so each
// round sends one direct and one proxied request, four in all.
TEST_F(HttpClientProxyTest, DirectAndProxiedCallsToOneServerKeepTheirOwnConnections) {
  FakeHttpServer server(answer_ok);
  test::Tinyproxy proxy;
  auto client = client_through(proxy, "localhost");
  const std::string port = std::to_string(server.port());
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(post(*client, "http://localhost:" + port + "/direct"));
    ASSERT_TRUE(post(*client, "http://127.0.0.1:" + port + "/proxied"));
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) {
    // tinyproxy marks what it forwards with a Via header.
    EXPECT_EQ(r.header("via").has_value(), r.target == "/proxied") << r.target;
  }
  EXPECT_TRUE(proxy.saw_request("POST http://127.0.0.1:" + port + "/proxied"));
  EXPECT_FALSE(proxy.saw_request("POST http://localhost:" + port));
}

}  // namespace
}  // namespace quillfen::http
