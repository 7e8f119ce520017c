/*
 * Feeds a mixed upstream header list through copy_rate_limit_headers and checks that the pacing
 * headers alone are appended, in upstream order, after what the output list already held.
 */
#include "forwarding/rate_limit_headers.hpp"

#include <gtest/gtest.h>

namespace quillfen::forwarding {
namespace {

TEST(RateLimitHeaders, CopiesOnlyThePacingHeadersInOrder) {
  // Near misses sit beside real matches: a bare "x-ratelimit-" has nothing after its dash,
  // "x-ratelimited" lacks the dash, and "retry-after-seconds" shows that the retry names are
  // matched whole.
  const http::Headers upstream = {
      {"content-type", "application/json"},
      {"x-ratelimit-limit-requests", "60"},
      {"retry-after", "2"},
      {"x-request-id", "r1"},
      {"Retry-After-Ms", "1500"},
      {"x-ratelimit-reset-tokens", "6m0s"},
      {"x-ratelimit-", "bare prefix"},
      {"x-ratelimited", "no"},
      {"retry-after-seconds", "no"},
      {"X-RateLimit-Remaining-Tokens", "149984"},
      {"x-ratelimit-limit-requests", "60"},
      {"anthropic-ratelimit-requests-remaining", "49"},
      {"anthropic-ratelimit-", "bare prefix"},
      {"anthropic-version", "no"},
  };
  http::Headers out = {{"content-type", "text/event-stream"}};
  copy_rate_limit_headers(upstream, out);
  // Spelling and duplicates survive: "Retry-After-Ms" keeps its capitals and
  // x-ratelimit-limit-requests appears twice. The upstream content-type must not join or replace
  // the one already in out.
  const http::Headers expected = {
      {"content-type", "text/event-stream"},
      {"x-ratelimit-limit-requests", "60"},
      {"retry-after", "2"},
      {"Retry-After-Ms", "1500"},
      {"x-ratelimit-reset-tokens", "6m0s"},
      {"X-RateLimit-Remaining-Tokens", "149984"},
      {"x-ratelimit-limit-requests", "60"},
      {"anthropic-ratelimit-requests-remaining", "49"},
  };
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace quillfen::forwarding
