/*
 * Counts keys by digest prefix under a shared mutex, so lookups can run side by side.
 */
#include "cache/key_filter.hpp"

#include <cstring>
#include <mutex>

namespace quillfen::cache {

std::uint64_t KeyFilter::prefix(const CacheKey& key) {
  std::uint64_t p = 0;
  std::memcpy(&p, key.digest.data(), sizeof p);
  return p;
}

void KeyFilter::add(const CacheKey& key) {
  std::unique_lock lock(mutex_);
  ++counts_[prefix(key)];
}

void KeyFilter::remove(const CacheKey& key) {
  std::unique_lock lock(mutex_);
  auto it = counts_.find(prefix(key));
  if (it == counts_.end()) return;
  // Erased at zero because may_contain() tests presence only. Two keys sharing a prefix count 2;
  // removing one leaves 1, still present.
  if (--it->second == 0) counts_.erase(it);
}

bool KeyFilter::may_contain(const CacheKey& key) const {
  std::shared_lock lock(mutex_);
  return counts_.contains(prefix(key));
}

std::size_t KeyFilter::size() const {
  std::shared_lock lock(mutex_);
  return counts_.size();
}

}  // namespace quillfen::cache
