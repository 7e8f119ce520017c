// Which keys the cache file holds, in memory: the first 8 bytes of each key's digest, counted.
// A lookup whose key is not here is a miss without touching SQLite — no lock, no read, no
// system call — so a request the cache cannot answer costs it next to nothing. A key that is
// here may still be gone (evicted by another process, or sharing its 8 bytes with another):
// the indexed read then says so. Filled from the file at start-up, kept by the writer thread.
//
// Thread-safe: many readers, one writer, behind a reader/writer lock held for a hash lookup.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

#include "cache/cache_key.hpp"

namespace quillfen::cache {

class KeyFilter {
 public:
  void add(const CacheKey& key);
  // One fewer entry under the key's prefix; nothing when there is none.
  void remove(const CacheKey& key);
  bool may_contain(const CacheKey& key) const;
  std::size_t size() const;

 private:
  static std::uint64_t prefix(const CacheKey& key);

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::uint64_t, std::uint32_t> counts_;
};

}  // namespace quillfen::cache
