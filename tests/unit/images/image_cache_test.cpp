// The image cache: keys from bytes and settings, the memory LRU's bounds, and the files under
// the cache directory (read back after a restart, named by digest, in a directory only the
// user can read, and damaged files ignored).
#include "images/image_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "support/process.hpp"

namespace quillfen::images {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<const CachedImage> entry(std::string bytes) {
  auto image = std::make_shared<CachedImage>();
  image->outcome = ImageOutcome::Resized;
  image->format = ImageFormat::Png;
  image->bytes = std::move(bytes);
  image->width_in = 2000;
  image->height_in = 1000;
  image->width_out = 1024;
  image->height_out = 512;
  image->painted.per_kind["aws-access-key-id"] = 2;
  return image;
}

TEST(ImageCacheTest, KeysDependOnBytesAndSettings) {
  const std::string a = ImageCache::key("v1;dim=1024", "bytes");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, ImageCache::key("v1;dim=1024", "bytes"));
  EXPECT_NE(a, ImageCache::key("v1;dim=512", "bytes"));
  EXPECT_NE(a, ImageCache::key("v1;dim=1024", "bytez"));
  // The settings and the bytes cannot run into each other.
  EXPECT_NE(ImageCache::key("ab", "c"), ImageCache::key("a", "bc"));
}

TEST(ImageCacheTest, MemoryKeepsTheMostRecentlyUsedWithinItsBounds) {
  ImageCache cache({}, 10 * 1024, 2);
  cache.put("a", entry("1"));
  cache.put("b", entry("2"));
  ASSERT_TRUE(cache.get("a"));  // a is now the most recent
  cache.put("c", entry("3"));   // two entries at most: b goes
  EXPECT_TRUE(cache.get("a"));
  EXPECT_FALSE(cache.get("b"));
  EXPECT_TRUE(cache.get("c"));
  cache.put("big", entry(std::string(20 * 1024, 'x')));  // larger than the whole cache
  EXPECT_FALSE(cache.get("big"));
}

TEST(ImageCacheTest, FilesOutliveTheProcessAndDamagedOnesAreIgnored) {
  test::TempDir dir;
  const fs::path images = dir.path() / "images";
  const std::string key = ImageCache::key("settings", "photo");
  {
    ImageCache cache(images);
    ASSERT_TRUE(cache.on_disk());
    cache.put(key, entry(std::string("\x89PNG\r\n\x1A\n\0\n\n", 11)));
  }
  EXPECT_EQ(fs::status(images).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(fs::exists(images / key));

  ImageCache reopened(images);
  auto hit = reopened.get(key);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->bytes, std::string("\x89PNG\r\n\x1A\n\0\n\n", 11));
  EXPECT_EQ(hit->outcome, ImageOutcome::Resized);
  EXPECT_EQ(hit->format, ImageFormat::Png);
  EXPECT_EQ(hit->width_out, 1024u);
  EXPECT_EQ(hit->height_in, 1000u);
  EXPECT_EQ(hit->painted.per_kind.at("aws-access-key-id"), 2u);

  struct Case {
    const char* name;
    std::string content;
  };
  const Case damaged[] = {
      {"empty", ""},
      {"other magic", "something else\n"},
      {"cut short", "quillfen-image 1\nresized\nimage/png\n1 1 1 1\n\n100\nabc"},
      {"longer than it says", "quillfen-image 1\nresized\nimage/png\n1 1 1 1\n\n1\nabc"},
      {"unknown outcome", "quillfen-image 1\nfailed\nimage/png\n1 1 1 1\n\n0\n"},
  };
  for (const Case& c : damaged) {
    const std::string k = ImageCache::key("damaged", c.name);
    std::ofstream(images / k, std::ios::binary) << c.content;
    EXPECT_FALSE(ImageCache(images).get(k)) << c.name;
  }
  // A key that is not a digest never names a file.
  EXPECT_FALSE(reopened.get("../../etc/passwd"));
}

TEST(ImageCacheTest, OpeningTheDirectoryRemovesTheOldestFilesBeyondItsBound) {
  test::TempDir dir;
  const fs::path images = dir.path() / "images";
  std::vector<std::string> keys;
  {
    ImageCache cache(images);
    for (int i = 0; i < 3; ++i) {
      keys.push_back(ImageCache::key("settings", std::to_string(i)));
      cache.put(keys.back(), entry(std::string(1000, 'x')));
    }
  }
  // Written a minute apart, the first the oldest.
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 3; ++i) {
    fs::last_write_time(images / keys[i], now - std::chrono::minutes(3 - i));
  }
  const fs::path stale = images / (keys[0] + ".0123456789abcdef.tmp");
  std::ofstream(stale) << "half";
  const fs::path foreign = images / "notes.txt";
  std::ofstream(foreign) << "not the cache's";

  ImageCache bounded(images, ImageCache::default_max_bytes, ImageCache::default_max_entries, 2500);
  EXPECT_FALSE(fs::exists(images / keys[0]));
  EXPECT_TRUE(fs::exists(images / keys[1]));
  EXPECT_TRUE(fs::exists(images / keys[2]));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(foreign));
}

}  // namespace
}  // namespace quillfen::images
