// The in-memory filter of the keys the cache holds: a key added may be there, a key never
// added (or removed as often as added) is not, and keys sharing a prefix are counted apart.
#include "cache/key_filter.hpp"

#include <gtest/gtest.h>

namespace quillfen::cache {
namespace {

CacheKey key(unsigned char first, unsigned char last = 0) {
  CacheKey k;
  k.digest.fill(first);
  k.digest.back() = last;
  return k;
}

TEST(KeyFilter, AddRemoveAndSharedPrefixes) {
  KeyFilter filter;
  EXPECT_FALSE(filter.may_contain(key(1)));
  filter.add(key(1));
  EXPECT_TRUE(filter.may_contain(key(1)));
  EXPECT_FALSE(filter.may_contain(key(2)));

  // Same first 8 bytes: the filter cannot tell them apart, and counts both.
  filter.add(key(1, 7));
  EXPECT_TRUE(filter.may_contain(key(1, 9)));
  filter.remove(key(1));
  EXPECT_TRUE(filter.may_contain(key(1, 7)));
  filter.remove(key(1, 7));
  EXPECT_FALSE(filter.may_contain(key(1)));
  EXPECT_EQ(filter.size(), 0u);

  // Removing a key that is not there changes nothing.
  filter.remove(key(3));
  filter.add(key(4));
  filter.remove(key(3));
  EXPECT_TRUE(filter.may_contain(key(4)));
}

}  // namespace
}  // namespace quillfen::cache
