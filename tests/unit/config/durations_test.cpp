// Timeouts from the configuration: a huge value means no practical limit, never an overflow or
// a negative duration, and the result always fits the steady clock that timers use.
#include "config/durations.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quillfen::config {
namespace {

using std::chrono::milliseconds;

TEST(SaturatingSeconds, HugeValuesBecomeTheLongestWait) {
  struct Case {
    std::uint64_t secs;
    milliseconds expected;
  };
  const Case cases[] = {
      {0, milliseconds(0)},
      {120, milliseconds(120'000)},
      {9'223'372'035, milliseconds(9'223'372'035'000)},  // just under the clock's range
      {9'223'372'036'855, longest_wait},                 // overflowed as milliseconds
      {10'000'000'000'000'000, longest_wait},            // overflowed as milliseconds
      {std::numeric_limits<std::uint64_t>::max(), longest_wait},  // was -1 as signed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs);
    const milliseconds got = saturating_seconds(c.secs);
    EXPECT_EQ(got, c.expected);
    EXPECT_GE(got.count(), 0);
    // Converting to the clock's own unit must not overflow.
    EXPECT_LE(got.count(), std::chrono::duration_cast<milliseconds>(
                               std::chrono::steady_clock::duration::max())
                               .count());
  }
}

}  // namespace
}  // namespace quillfen::config
