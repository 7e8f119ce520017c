#include "metrics/histogram.hpp"

#include <algorithm>
#include <cmath>

namespace quillfen::metrics {

Histogram::Histogram(std::initializer_list<double> upper_bounds_secs)
    : bounds_secs_(upper_bounds_secs),
      buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(upper_bounds_secs.size() + 1)) {
  bounds_ns_.reserve(bounds_secs_.size());
  for (double b : bounds_secs_) bounds_ns_.push_back(std::llround(b * 1e9));
  for (std::size_t i = 0; i <= bounds_secs_.size(); ++i) buckets_[i].store(0);
}

void Histogram::observe(std::chrono::nanoseconds duration) {
  const std::int64_t ns = std::max<std::int64_t>(duration.count(), 0);
  // A bucket counts observations less than or equal to its bound.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(bounds_ns_.begin(), bounds_ns_.end(), ns) - bounds_ns_.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

HistogramSnapshot Histogram::snapshot() const {
  HistogramSnapshot s;
  s.upper_bounds_secs = bounds_secs_;
  s.cumulative.reserve(bounds_secs_.size() + 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_secs_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // The count is the +Inf bucket, so the two always agree even while observations race.
  s.count = running;
  s.sum_secs = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

}  // namespace quillfen::metrics
