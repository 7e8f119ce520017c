// Upstream calls through a real forward proxy (tinyproxy on loopback): plain HTTP in absolute
// form, HTTPS in a CONNECT tunnel with the origin's certificate checked, proxy credentials,
// NO_PROXY, the configured proxy over the environment, refusals, and the local LLM that is
// never proxied.
#include <gtest/gtest.h>

#include <thread>

#include "chat_support.hpp"
#include "support/test_certificate.hpp"
#include "support/tinyproxy.hpp"

namespace quillfen::test {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

const std::string completion =
    R"({"id":"r","choices":[],"usage":{"prompt_tokens":2,"completion_tokens":1}})";
const std::string bypass_body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

HttpResult send_bypass(const QuillfenServer& server) {
  return post_json(server.url("/v1/chat/completions"), bypass_body, {"x-quillfen-bypass: true"});
}

std::string error_message(const HttpResult& r) {
  auto doc = boost::json::parse(r.body);
  return std::string(doc.at("error").at("message").as_string());
}

void answer_completion(const RecordedRequest& req, FakeConnection& c) {
  if (req.body.find("\"stream\":true") != std::string::npos) {
    c.write(chunked_head(200, "text/event-stream"));
    c.write(chunk("data: {\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":2}}\n\n"));
    c.write(chunk("data: [DONE]\n\n"));
    c.write(last_chunk());
    return;
  }
  c.write(http_response(200, "application/json", completion));
}

class ProxyTest : public ::testing::Test {
 protected:
  // An HTTPS fake upstream whose certificate the quillfen process trusts.
  std::unique_ptr<FakeHttpServer> tls_upstream() {
    cert_ = make_test_certificate(dir_.path());
    return std::make_unique<FakeHttpServer>(
        answer_completion, FakeTlsOptions{cert_.cert_file.string(), cert_.key_file.string()});
  }
  Env trusting(Env env) const {
    env["SSL_CERT_FILE"] = cert_.cert_file.string();
    return env;
  }

  TempDir dir_;
  TestCertificate cert_;
};

TEST_F(ProxyTest, PlainHttpGoesInAbsoluteFormThroughTheProxy) {
  Tinyproxy proxy;
  FakeHttpServer upstream(answer_completion);
  QuillfenServer server(config_for(upstream, nullptr), {{"HTTP_PROXY", proxy.url()}});

  auto r = send_bypass(server);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, completion);
  EXPECT_TRUE(proxy.saw_request("POST http://127.0.0.1:" + std::to_string(upstream.port()) +
                                "/v1/chat/completions"))
      << proxy.log();
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_NE(upstream.requests()[0].header("via").value_or("").find("tinyproxy"),
            std::string::npos);  // it did pass through the proxy
  EXPECT_TRUE(server.process().wait_for_stdout("Upstream calls go through the outbound proxy " +
                                               proxy.url() + " (from HTTP_PROXY)"));
}

TEST_F(ProxyTest, HttpsGoesThroughATunnelThatIsReusedForTheSameOrigin) {
  Tinyproxy proxy;
  auto upstream = tls_upstream();
  QuillfenServer server(
      config_for(*upstream, nullptr),
      trusting({{"https_proxy", proxy.url()}, {"HTTPS_PROXY", "http://127.0.0.1:9"}}));

  auto first = send_bypass(server);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, completion);
  auto streamed =
      post_json(server.url("/v1/chat/completions"), R"({"model":"m","messages":[],"stream":true})");
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos);
  // Connections are pooled per worker thread: more calls than threads must reuse tunnels.
  const unsigned more_calls = std::thread::hardware_concurrency() + 1;
  for (unsigned i = 0; i < more_calls; ++i) EXPECT_EQ(send_bypass(server).status, 200);

  EXPECT_TRUE(proxy.saw_request("CONNECT 127.0.0.1:" + std::to_string(upstream->port())))
      << proxy.log();
  EXPECT_EQ(upstream->requests().size(), more_calls + 2);
  EXPECT_LT(upstream->connections_accepted(), more_calls + 2);
  EXPECT_EQ(stat(get_stats(server), {"remote", "stream_input_tokens"}), 4u);
}

TEST_F(ProxyTest, ProxyCredentialsFromTheUrlAreSentAndNeverLogged) {
  Tinyproxy proxy({.basic_auth = std::make_pair("alice", "s3cret"), .connect_port = {}});
  auto upstream = tls_upstream();
  FakeHttpServer plain_upstream(answer_completion);
  const std::string credentials = "alice:s3cr%65t";  // percent-encoded "s3cret"

  struct Case {
    const char* name;
    std::string userinfo;
    bool tls;
    unsigned status;
    std::string message_part;
  };
  const Case cases[] = {
      {"tunnel with credentials", credentials, true, 200, ""},
      {"absolute form with credentials", credentials, false, 200, ""},
      {"tunnel without credentials", "", true, 502,
       "proxy refused the tunnel to 127.0.0.1:" + std::to_string(upstream->port()) + ": 407"},
      // tinyproxy answers a wrong password with 401; whatever it says is reported.
      {"tunnel with a wrong password", "alice:wrong", true, 502, ": 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = c.tls ? config_for(*upstream, nullptr) : config_for(plain_upstream, nullptr);
    QuillfenServer server(config, trusting({{"HTTPS_PROXY", proxy.url(c.userinfo)},
                                            {"HTTP_PROXY", proxy.url(c.userinfo)}}));
    auto r = send_bypass(server);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 502) {
      EXPECT_NE(error_message(r).find(c.message_part), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("UPSTREAM_ERROR"), std::string::npos);
    }
    const std::string logged = server.process().stdout_text() + server.process().stderr_text();
    EXPECT_EQ(logged.find("s3cr"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("alice"), std::string::npos) << logged;
    EXPECT_NE(logged.find("outbound proxy " + proxy.url()), std::string::npos) << logged;
  }
  EXPECT_EQ(plain_upstream.requests().size(), 1u);
  EXPECT_EQ(plain_upstream.requests()[0].header("proxy-authorization"), std::nullopt);
}

TEST_F(ProxyTest, RefusedTunnelGivesTheProxyStatusInTheUpstreamError) {
  Tinyproxy proxy(
      {.basic_auth = {}, .connect_port = 1});  // CONNECT only to port 1: ours is refused with 403
  auto upstream = tls_upstream();
  QuillfenServer server(config_for(*upstream, nullptr), trusting({{"HTTPS_PROXY", proxy.url()}}));
  for (bool stream : {false, true}) {
    auto r = stream ? post_json(server.url("/v1/chat/completions"),
                                R"({"model":"m","messages":[],"stream":true})")
                    : send_bypass(server);
    EXPECT_EQ(r.status, 502);
    EXPECT_NE(
        error_message(r).find("Failed to call upstream: proxy refused the tunnel to 127.0.0.1:" +
                              std::to_string(upstream->port()) + ": 403"),
        std::string::npos)
        << r.body;
  }
  EXPECT_EQ(upstream->requests().size(), 0u);
}

TEST_F(ProxyTest, NoProxyAndTheConfiguredProxyDecideWhichWayCallsGo) {
  Tinyproxy proxy;
  auto upstream = tls_upstream();
  struct Case {
    const char* name;
    Env env;
    std::string outbound_proxy;
    bool through_proxy;
  };
  const Case cases[] = {
      {"listed in NO_PROXY",
       {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "example.com, 127.0.0.1"}},
       "",
       false},
      {"domain suffix does not match an address",
       {{"HTTPS_PROXY", proxy.url()}, {"no_proxy", ".0.0.1"}},
       "",
       true},
      {"configured proxy wins over the environment",
       {{"HTTPS_PROXY", "http://127.0.0.1:9"}},
       proxy.url(),
       true},
      {"NO_PROXY applies to the configured proxy too",
       {{"NO_PROXY", "*"}},
       "http://127.0.0.1:9",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = config_for(*upstream, nullptr);
    config.outbound_proxy = c.outbound_proxy;
    const std::size_t before = upstream->connections_accepted();
    const std::string log_before = proxy.log();
    QuillfenServer server(config, trusting(c.env));
    auto r = send_bypass(server);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(upstream->connections_accepted(), before + 1);
    EXPECT_EQ(proxy.log().size() > log_before.size(), c.through_proxy) << proxy.log();
  }
}

TEST_F(ProxyTest, LocalLlmIsNeverProxiedAndAnUnreachableProxyIsAConnectError) {
  FakeHttpServer llm(classifying_llm("DEBUG", 0.95));
  FakeHttpServer upstream(answer_completion);
  const std::string dead_proxy = "http://127.0.0.1:9";
  QuillfenServer server(config_for(upstream, &llm), {{"HTTP_PROXY", dead_proxy}});
  auto r = post_json(server.url("/v1/chat/completions"), bypass_body);
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(error_message(r).find("proxy connection refused (127.0.0.1:9)"), std::string::npos)
      << r.body;
  EXPECT_EQ(llm.requests().size(), 1u);  // classified by the local LLM, directly
  EXPECT_EQ(upstream.requests().size(), 0u);
  EXPECT_EQ(server.process().stdout_text().find("falling back"), std::string::npos);
}

TEST(ProxyStartup, UnusableProxyUrlStopsStartUpWithoutShowingIt) {
  struct Case {
    Env env;
    std::string expected;
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "socks5://bob:hunter2@127.0.0.1:1080"}},
       "Invalid proxy URL in HTTPS_PROXY: unsupported scheme \\\"socks5\\\""},
      {{{"http_proxy", "http://bob:hunter2@127.0.0.1:99999"}},
       "Invalid proxy URL in http_proxy: invalid port"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir.write("quillfen.yaml", "server:\n  bind: \"127.0.0.1:0\"\n");
    ProcessOptions options;
    options.args = {"--config", path.string()};
    options.env = c.env;
    Process p(quillfen_binary(), options);
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(p.stderr_text().find(c.expected), std::string::npos) << p.stderr_text();
    EXPECT_EQ(p.stderr_text().find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace quillfen::test
