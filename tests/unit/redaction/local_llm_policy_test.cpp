// Which local LLM endpoints get redacted requests: the loopback host table, URL forms, and
// the two settings that override it (redaction off, local-llm: always).
#include "redaction/local_llm_policy.hpp"

#include <gtest/gtest.h>

namespace quillfen::redaction {
namespace {

TEST(LocalLlmPolicy, LoopbackHosts) {
  struct Case {
    std::string_view host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.1.2.3", true},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.0.0.2]", true},
      // Everything else is another machine, or cannot be told apart from one without
      // resolving it.
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"10.0.0.5", false},
      {"192.168.1.20", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"gpu-box.lan", false},
      {"localhost.example.com", false},
      {"127.0.0.1.nip.io", false},
      {"127.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

// The host has to be cut out of the URL before it is judged. In user:pw@localhost the first colon
// belongs to the userinfo, not to a port, and the brackets in [::1]:8080 keep the address's own
// colons apart from the port's.
TEST(LocalLlmPolicy, EndpointUrls) {
  struct Case {
    std::string_view url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://localhost:1234/v1/chat/completions", true},
      {"http://127.0.0.1:8080/v1/chat/completions", true},
      {"http://[::1]:8080/v1/chat/completions", true},
      {"https://user:pw@localhost/v1", true},
      {"http://192.168.1.20:1234/v1/chat/completions", false},
      {"https://llm.example.com/v1/chat/completions", false},
      {"http://localhost.evil.example/v1", false},
      {"http://127.0.0.1@gpu-box:1234/v1", false},  // userinfo before the real host
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
}

TEST(LocalLlmPolicy, RedactionOffNeverAndAlwaysEverywhere) {
  // Left at its defaults, so the first two expectations also pin those: redaction on, loopback
  // endpoints exempt.
  config::RedactionConfig on;
  config::RedactionConfig off;
  off.enabled = false;
  config::RedactionConfig always;
  always.local_llm = config::LocalLlmRedaction::Always;
  const std::string loopback = "http://localhost:1234/v1/chat/completions";
  // Differs from the loopback URL only in its host, so differing results come from the host alone.
  const std::string remote = "http://10.1.2.3:1234/v1/chat/completions";
  EXPECT_FALSE(redacts_local_llm(on, loopback));
  EXPECT_TRUE(redacts_local_llm(on, remote));
  EXPECT_FALSE(redacts_local_llm(off, remote));
  EXPECT_TRUE(redacts_local_llm(always, loopback));
  // Changes the config used just above, so this must stay after that check; the off switch wins
  // over Always.
  always.enabled = false;
  EXPECT_FALSE(redacts_local_llm(always, loopback));
}

}  // namespace
}  // namespace quillfen::redaction
