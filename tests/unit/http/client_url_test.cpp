// How the outbound client takes a URL apart: schemes, default ports, hosts, and the path and
// query kept exactly as written.
#include "http/client_url.hpp"

#include <gtest/gtest.h>

namespace quillfen::http {
namespace {

struct UrlCase {
  std::string url;
  bool tls;
  std::string host;
  bool host_is_ip;
  unsigned port;
  std::string host_header;
  std::string target;
  std::string pool_key;
};

TEST(ParseClientUrl, TakesAbsoluteUrlsApart) {
  // Worth knowing from the cases: the scheme is lowercased but the host keeps its capitals, "%2F"
  // is not decoded, the fragment and any user:password part are dropped, an empty port after the
  // colon means the default, and a bare query gets "/" put in front.
  const UrlCase cases[] = {
      {"http://example.com", false, "example.com", false, 80, "example.com", "/",
       "http://example.com:80"},
      {"https://api.example.com/v1/chat/completions", true, "api.example.com", false, 443,
       "api.example.com", "/v1/chat/completions", "https://api.example.com:443"},
      {"HTTP://Example.com:8080/a/%2F/b?q=1&r=%20#frag", false, "Example.com", false, 8080,
       "Example.com:8080", "/a/%2F/b?q=1&r=%20", "http://Example.com:8080"},
      {"http://example.com:65535", false, "example.com", false, 65535, "example.com:65535", "/",
       "http://example.com:65535"},
      {"http://127.0.0.1:11434/api/v1/", false, "127.0.0.1", true, 11434, "127.0.0.1:11434",
       "/api/v1/", "http://127.0.0.1:11434"},
      {"https://[::1]:8443/x", true, "::1", true, 8443, "[::1]:8443", "/x", "https://[::1]:8443"},
      {"http://example.com:/x", false, "example.com", false, 80, "example.com", "/x",
       "http://example.com:80"},
      {"http://example.com?stream=1", false, "example.com", false, 80, "example.com", "/?stream=1",
       "http://example.com:80"},
      {"http://user:pw@example.com/x", false, "example.com", false, 80, "example.com", "/x",
       "http://example.com:80"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_client_url(c.url);
    // The message is evaluated only when the assertion fails, so error() is not asked of a
    // successful result.
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error();
    EXPECT_EQ(parsed->tls, c.tls) << c.url;
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->host_is_ip, c.host_is_ip) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
    EXPECT_EQ(parsed->host_header, c.host_header) << c.url;
    EXPECT_EQ(parsed->target, c.target) << c.url;
    EXPECT_EQ(parsed->pool_key(), c.pool_key) << c.url;
  }
}

TEST(ParseClientUrl, RejectsWhatCannotBeRequested) {
  // "localhost:8080/v1" is refused for its scheme, because the text before the first colon is read
  // as one, while "example.com/v1" has no colon and counts as relative. Ports run from 1 to 65535.
  // Cut to 16 bits, 65536 would become 0 and 70000 would become 4464, so large numbers have to be
  // refused, not wrapped.
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid URL: relative URL without a base"},
      {"/v1/chat/completions", "invalid URL: relative URL without a base"},
      {"example.com/v1", "invalid URL: relative URL without a base"},
      {"ftp://example.com/", "invalid URL: unsupported scheme \"ftp\""},
      {"localhost:8080/v1", "invalid URL: unsupported scheme \"localhost\""},
      {"http:///v1", "invalid URL: empty host"},
      {"http:/v1", "invalid URL: empty host"},
      {"http://example.com:0/", "invalid URL: invalid port"},
      {"http://example.com:70000/", "invalid URL: invalid port"},
      {"http://example.com:99999/", "invalid URL: invalid port"},
      {"http://example.com:65536/", "invalid URL: invalid port"},
      {"http://example.com:123456789012/", "invalid URL: invalid port"},
      {"http://exa mple.com/", "invalid URL: malformed URL"},
  };
  for (const auto& [url, text] : cases) {
    auto parsed = parse_client_url(url);
    ASSERT_FALSE(parsed) << url;
    // The whole text is compared, so changing the wording of an error means changing it here too.
    EXPECT_EQ(parsed.error(), text) << url;
  }
}

}  // namespace
}  // namespace quillfen::http
