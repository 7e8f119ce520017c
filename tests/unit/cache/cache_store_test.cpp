// The cache file itself: entries found by key within their age, the salt kept across opens,
// the sweep of expired entries and the eviction of the least recently used.
#include "cache/cache_store.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace quillfen::cache {
namespace {

// Fills the whole digest with one byte, so two keys are equal exactly when their n is, and a test
// can name its entries 1, 2, 3.
CacheKey key(unsigned char n) {
  CacheKey k;
  k.digest.fill(n);
  return k;
}

// The protocol and the token count are fixed values that the first test reads back; the content
// type follows the stream flag, so the two agree.
StoredAnswer answer(std::string body, bool stream = false) {
  StoredAnswer a;
  a.protocol = metrics::Protocol::Messages;
  a.stream = stream;
  a.content_type = stream ? "text/event-stream" : "application/json";
  a.body = std::move(body);
  a.tokens = 9;
  return a;
}

TEST(CacheStore, FindsAnEntryByKeyWithinItsAge) {
  test::TempDir dir;
  auto store = CacheStore::open((dir.path() / "c.sqlite3").string());
  ASSERT_TRUE(store) << store.error();
  // The explicit length of 4 keeps the zero byte and what follows it; built from the literal
  // alone, the string would end after "a". The body must come back as raw bytes, not as text.
  std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(store->put(key(1), answer(binary, true), 100, 5000));

  // The second argument is the earliest creation time accepted, and it is inclusive: an entry made
  // at 5000 is found with 5000 and no longer with 5001.
  auto found = store->find(key(1), 5000);
  // The outer result tells whether the lookup worked, the inner one whether there was an entry. A
  // miss is therefore a success with nothing inside, as the checks below expect.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->body, binary);
  EXPECT_TRUE((*found)->stream);
  EXPECT_EQ((*found)->protocol, metrics::Protocol::Messages);
  EXPECT_EQ((*found)->content_type, "text/event-stream");
  EXPECT_EQ((*found)->tokens, 9u);
  EXPECT_EQ((*found)->created_ms, 5000);

  auto too_old = store->find(key(1), 5001);
  ASSERT_TRUE(too_old);
  EXPECT_FALSE(*too_old);
  // With 0 as the limit no entry here is too old, so this miss can only come from the key.
  auto other = store->find(key(2), 0);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST(CacheStore, ReplacingAnEntryCountsOnlyTheDifference) {
  test::TempDir dir;
  auto store = CacheStore::open((dir.path() / "c.sqlite3").string());
  ASSERT_TRUE(store);
  const auto first = store->put(key(1), answer("x"), 100, 1);
  ASSERT_TRUE(first);
  // The size counted is the one the caller passes, not the length of the body: "x" counts as 100.
  EXPECT_EQ(first->added_bytes, 100);
  EXPECT_FALSE(first->replaced);
  const auto second = store->put(key(1), answer("y"), 130, 2);
  ASSERT_TRUE(second);
  // The second put reports 130 - 100 = 30, so a caller that adds up added_bytes ends at 130, the
  // same total as the store, and not at 230.
  EXPECT_EQ(second->added_bytes, 30);
  EXPECT_TRUE(second->replaced);
  EXPECT_EQ(*store->counted_bytes(), 130);
  EXPECT_EQ(*store->entry_count(), 1u);
}

TEST(CacheStore, TheSaltIsMadeOnceAndKept) {
  test::TempDir dir;
  const std::string path = (dir.path() / "c.sqlite3").string();
  std::string first;
  {
    // The inner scope destroys the first store before the path is opened again, so the salt
    // compared below must come from the file and not from memory.
    auto store = CacheStore::open(path);
    ASSERT_TRUE(store);
    auto salt = store->salt();
    ASSERT_TRUE(salt);
    EXPECT_EQ(salt->size(), 32u);
    first = *salt;
    EXPECT_EQ(*store->salt(), first);
  }
  auto reopened = CacheStore::open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*reopened->salt(), first);

  test::TempDir other_dir;
  auto other = CacheStore::open((other_dir.path() / "c.sqlite3").string());
  ASSERT_TRUE(other);
  EXPECT_NE(*other->salt(), first);
}

TEST(CacheStore, SweepDeletesOnlyExpiredEntries) {
  test::TempDir dir;
  auto store = CacheStore::open((dir.path() / "c.sqlite3").string());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->put(key(1), answer("old"), 100, 1000));
  ASSERT_TRUE(store->put(key(2), answer("new"), 50, 3000));
  // The limit lies between the two creation times: 1000 is before 2000 and goes, 3000 stays. The
  // result names the deleted keys as well as their bytes.
  const auto swept = store->sweep(2000);
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->bytes, 100);
  ASSERT_EQ(swept->keys.size(), 1u);
  EXPECT_EQ(swept->keys[0], key(1));
  EXPECT_FALSE(*store->find(key(1), 0));
  EXPECT_TRUE(*store->find(key(2), 0));
}

TEST(CacheStore, EvictionTakesTheLeastRecentlyUsedFirst) {
  test::TempDir dir;
  auto store = CacheStore::open((dir.path() / "c.sqlite3").string());
  ASSERT_TRUE(store);
  for (unsigned char n = 1; n <= 4; ++n) {
    ASSERT_TRUE(store->put(key(n), answer("v"), 100, 1000 + n));
  }
  // 1 and 2 are used again: 3, then 4, are the least recently used.
  ASSERT_TRUE(store->touch(key(1), 2000));
  ASSERT_TRUE(store->touch(key(2), 2001));
  // The four entries count 400 bytes. Without 3 they count 300, still above 250; without 4 they
  // count 200, so eviction stops there.
  const auto evicted = store->evict_to(250, 400);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->bytes, 200);
  // Comparing whole vectors also fixes the order: 3 was last used at 1003 and 4 at 1004, so 3
  // comes first.
  EXPECT_EQ(evicted->keys, (std::vector<CacheKey>{key(3), key(4)}));
  EXPECT_TRUE(*store->find(key(1), 0));
  EXPECT_TRUE(*store->find(key(2), 0));
  EXPECT_FALSE(*store->find(key(3), 0));
  EXPECT_FALSE(*store->find(key(4), 0));
  EXPECT_EQ(*store->counted_bytes(), 200);
  const auto keys = store->keys();
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 2u);
}

TEST(CacheStore, AFileThatIsNotADatabaseIsRefused) {
  test::TempDir dir;
  // An SQLite database starts with a fixed header string, which a run of one repeated byte cannot
  // match.
  const auto path = dir.write("c.sqlite3", std::string(8192, '\x5a'));
  EXPECT_FALSE(CacheStore::open(path.string()));
}

}  // namespace
}  // namespace quillfen::cache
