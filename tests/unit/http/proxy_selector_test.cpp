// Proxy selection: NO_PROXY matching with curl's conventions, proxy URLs and their
// credentials, and which source wins.
#include "http/proxy_selector.hpp"

#include <gtest/gtest.h>

#include "http/no_proxy_list.hpp"

namespace quillfen::http {
namespace {

TEST(NoProxyList, MatchesLikeCurl) {
  struct Case {
    const char* no_proxy;
    const char* host;
    bool direct;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {"example.com", "notexample.com", false},
      {".example.com", "example.com", true},  // a leading dot is ignored
      {".example.com", "a.b.example.com", true},
      {"EXAMPLE.com", "Api.Example.COM", true},
      {"example.com", "example.com.", true},  // trailing dot of a fully qualified name
      {"example.com.", "example.com", true},
      {"example.com", "example.co", false},
      {"a.com, b.com,c.com", "b.com", true},
      {"a.com b.com", "b.com", true},
      {" * ", "anything.at.all", true},
      {"*", "10.1.2.3", true},
      {"*.example.com", "a.example.com", false},  // no wildcards inside a name
      {"a.com,*", "b.com", false},                // "*" counts only as the whole value
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.10", false},
      {"localhost", "127.0.0.1", false},  // no name lookup, no loopback special case
      {"", "127.0.0.1", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/24", "192.168.1.77", true},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"0.0.1", "127.0.0.1", false},  // an address is never suffix-matched
      {"10.0.0.0/8", "10.example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyList(c.no_proxy).matches(c.host), c.direct)
        << "NO_PROXY=" << c.no_proxy << " host=" << c.host;
  }
}

ClientTarget target(const char* url) { return parse_client_url(url).value(); }

TEST(ProxyUrl, ReadsHostPortAndCredentialsWithoutShowingThem) {
  struct Case {
    const char* url;
    const char* display;
    const char* authorization;
  };
  const Case cases[] = {
      {"http://proxy.corp:3128", "http://proxy.corp:3128", ""},
      {"proxy.corp:3128", "http://proxy.corp:3128", ""},    // scheme left out
      {"HTTP://proxy.corp", "http://proxy.corp:1080", ""},  // curl's default proxy port
      {"http://[::1]:8080/ignored/path", "http://[::1]:8080", ""},
      {"http://alice:s3cret@proxy:3128", "http://proxy:3128", "Basic YWxpY2U6czNjcmV0"},
      {"http://al%40ice:p%3Ass@proxy:3128", "http://proxy:3128", "Basic YWxAaWNlOnA6c3M="},
      {"http://alice@proxy:3128", "http://proxy:3128", "Basic YWxpY2U6"},
  };
  for (const auto& c : cases) {
    auto p = parse_proxy_url(c.url, "HTTPS_PROXY");
    ASSERT_TRUE(p) << c.url << ": " << p.error();
    EXPECT_EQ(p->display, c.display) << c.url;
    EXPECT_EQ(p->authorization, c.authorization) << c.url;
    EXPECT_EQ(p->pool_id.find("s3cret"), std::string::npos);
  }
}

TEST(ProxyUrl, RejectsWhatItCannotUseWithoutEchoingTheUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:topsecret@proxy:443", "unsupported scheme \"https\""},
      {"socks5://u:topsecret@proxy:1080", "unsupported scheme \"socks5\""},
      {"http://u:topsecret@proxy:0", "invalid port"},
      {"http://u:topsecret@proxy:70000", "invalid port"},
      {"http://u:topsecret@:3128", "empty host"},
      {"http://u:topsecret@pro xy:3128", "malformed URL"},
  };
  for (const auto& [url, message] : cases) {
    auto p = parse_proxy_url(url, "HTTPS_PROXY");
    ASSERT_FALSE(p) << url;
    EXPECT_NE(p.error().find(message), std::string::npos) << p.error();
    EXPECT_EQ(p.error().find("topsecret"), std::string::npos) << p.error();
  }
}

TEST(ProxySelector, ChoosesBySchemeSourceAndNoProxy) {
  ProxyEnvironment env;
  env.https_proxy = "http://secure:1";
  env.https_proxy_name = "HTTPS_PROXY";
  env.http_proxy = "http://plain:2";
  env.http_proxy_name = "http_proxy";
  env.no_proxy = "internal.corp";
  env.no_proxy_name = "NO_PROXY";

  auto from_env = ProxySelector::create("", env).value();
  EXPECT_EQ(from_env.select(target("https://api.example.com/v1"))->display, "http://secure:1");
  EXPECT_EQ(from_env.select(target("https://api.example.com/v1"))->source, "HTTPS_PROXY");
  EXPECT_EQ(from_env.select(target("http://api.example.com/v1"))->display, "http://plain:2");
  EXPECT_EQ(from_env.select(target("https://llm.internal.corp/v1")), nullptr);
  EXPECT_EQ(from_env.no_proxy_source(), "NO_PROXY");

  auto configured = ProxySelector::create("http://u:p@configured:3", env).value();
  for (const char* url : {"https://api.example.com", "http://api.example.com"}) {
    const auto* p = configured.select(target(url));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->display, "http://configured:3");
    EXPECT_EQ(p->source, "server.outbound-proxy");
  }
  EXPECT_EQ(configured.select(target("https://x.internal.corp")), nullptr);

  ProxyEnvironment only_https;
  only_https.https_proxy = "http://secure:1";
  only_https.https_proxy_name = "https_proxy";
  auto partial = ProxySelector::create("", only_https).value();
  EXPECT_EQ(partial.select(target("http://api.example.com")), nullptr);
  EXPECT_FALSE(ProxySelector::create("", ProxyEnvironment{}).value().any());

  ProxyEnvironment broken;
  broken.http_proxy = "ftp://x";
  broken.http_proxy_name = "HTTP_PROXY";
  auto failed = ProxySelector::create("", broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Invalid proxy URL in HTTP_PROXY: unsupported scheme \"ftp\" (only http:// proxies "
            "are supported)");
}

TEST(ProxyEnvironment, LowerCaseNamesWinAndEmptyValuesCountAsUnset) {
  ::setenv("https_proxy", "", 1);
  ::setenv("HTTPS_PROXY", "http://upper:1", 1);
  ::setenv("http_proxy", "http://lower:2", 1);
  ::setenv("HTTP_PROXY", "http://upper:2", 1);
  ::unsetenv("no_proxy");
  ::setenv("NO_PROXY", "x", 1);
  auto env = ProxyEnvironment::from_process();
  EXPECT_EQ(env.https_proxy, "http://upper:1");
  EXPECT_EQ(env.https_proxy_name, "HTTPS_PROXY");
  EXPECT_EQ(env.http_proxy, "http://lower:2");
  EXPECT_EQ(env.http_proxy_name, "http_proxy");
  EXPECT_EQ(env.no_proxy_name, "NO_PROXY");
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "NO_PROXY"}) {
    ::unsetenv(name);
  }
}

}  // namespace
}  // namespace quillfen::http
