// BoundedLabels: turns label values that come from clients (model names, redaction kinds) into
// small slot numbers, admitting at most a fixed number of distinct values. Every later value,
// and every value too long to be a sensible label, shares the last slot, reported as "other",
// so a client that invents a new model name per request cannot grow the metrics without bound.
//
// Thread-safe. A value already admitted is found under a shared lock (the common case); the
// exclusive lock is taken only while a new value is admitted.
#pragma once

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillfen::metrics {

class BoundedLabels {
 public:
  static constexpr std::string_view overflow_label = "other";
  // Longer values go to the overflow slot: they would bloat every scrape.
  static constexpr std::size_t max_value_bytes = 256;

  // capacity: how many distinct values get a slot of their own; slot `capacity` is "other".
  explicit BoundedLabels(std::size_t capacity);

  // The slot of value, admitting it when there is room. Always below slots().
  std::size_t slot(std::string_view value);
  // capacity + 1.
  std::size_t slots() const { return capacity_ + 1; }
  // Calls f(slot, label) for every admitted value in admission order, then for the overflow
  // slot with "other". Holds the shared lock meanwhile: f must not call slot().
  template <typename F>
  void for_each(F&& f) const {
    std::shared_lock lock(mu_);
    for (std::size_t i = 0; i < names_.size(); ++i) f(i, std::string_view(names_[i]));
    f(capacity_, overflow_label);
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const std::size_t capacity_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
  std::vector<std::string> names_;  // slot -> value
};

}  // namespace quillfen::metrics
