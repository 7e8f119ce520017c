// The cache key: the same call gives the same key, and each thing that makes two calls
// different (protocol, URL, credential, body, the file's salt) gives a different one, even when
// bytes merely move from one part to the next.
#include "cache/cache_key.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillfen::cache {
namespace {

using metrics::Protocol;

struct Call {
  Protocol protocol = Protocol::Chat;
  std::string url = "https://up.example/v1/chat/completions";
  std::optional<std::string> authorization = "Bearer one";
  std::optional<std::string> api_key;
  std::string body = R"({"model":"m","temperature":0})";
  std::string salt = "salt-a";
};

CacheKey key_of(const Call& c) {
  Credentials credentials;
  if (c.authorization) credentials.authorization = *c.authorization;
  if (c.api_key) credentials.api_key = *c.api_key;
  return make_cache_key(c.protocol, c.url, credential_digest(c.salt, credentials), c.body);
}

TEST(CacheKey, TheSameCallGivesTheSameKey) {
  EXPECT_EQ(key_of(Call{}), key_of(Call{}));
  Call other;
  other.body = std::string(1 << 20, 'z');
  EXPECT_EQ(key_of(other), key_of(other));
}

TEST(CacheKey, EveryDifferenceGivesAnotherKey) {
  struct Case {
    const char* what;
    void (*change)(Call&);
  };
  const Case cases[] = {
      {"protocol", [](Call& c) { c.protocol = Protocol::Responses; }},
      {"url", [](Call& c) { c.url += "?beta=true"; }},
      {"authorization", [](Call& c) { c.authorization = "Bearer two"; }},
      {"no authorization", [](Call& c) { c.authorization.reset(); }},
      {"empty authorization", [](Call& c) { c.authorization = ""; }},
      {"the same value as x-api-key",
       [](Call& c) {
         c.api_key = c.authorization;
         c.authorization.reset();
       }},
      {"an added x-api-key", [](Call& c) { c.api_key = "k"; }},
      {"body", [](Call& c) { c.body = R"({"model":"m","temperature":0 })"; }},
      {"salt", [](Call& c) { c.salt = "salt-b"; }},
      // Bytes moved across the boundary between two parts.
      {"url into body",
       [](Call& c) {
         c.body = "s" + c.body;
         c.url.pop_back();
       }},
      {"salt into authorization",
       [](Call& c) {
         c.authorization = "a" + *c.authorization;
         c.salt = "salt-";
       }},
  };
  const CacheKey base = key_of(Call{});
  for (const Case& c : cases) {
    Call call;
    c.change(call);
    EXPECT_NE(key_of(call), base) << c.what;
  }
}

TEST(CacheKey, TheCredentialDigestDependsOnTheSalt) {
  const Credentials credentials{std::string_view("Bearer one"), std::nullopt};
  EXPECT_EQ(credential_digest("a", credentials), credential_digest("a", credentials));
  EXPECT_NE(credential_digest("a", credentials), credential_digest("b", credentials));
}

}  // namespace
}  // namespace quillfen::cache
