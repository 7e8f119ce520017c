// Histogram: a distribution of durations in fixed buckets, the Prometheus way (cumulative
// bucket counts, a sum and a count). Observing is a few relaxed atomic additions and a short
// search over at most a few dozen bounds, with no lock, so it is cheap on the request path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace quillfen::metrics {

struct HistogramSnapshot {
  std::vector<double> upper_bounds_secs;  // ascending; +Inf is implied after the last
  std::vector<std::uint64_t> cumulative;  // one per bound, then the +Inf bucket (= count)
  double sum_secs = 0;
  std::uint64_t count = 0;
};

class Histogram {
 public:
  // upper_bounds_secs must be ascending and finite.
  explicit Histogram(std::initializer_list<double> upper_bounds_secs);

  // A negative duration (a clock oddity) counts as zero.
  void observe(std::chrono::nanoseconds duration);
  // Consistent enough for scraping: observations racing with it may be half counted.
  HistogramSnapshot snapshot() const;

 private:
  std::vector<double> bounds_secs_;
  std::vector<std::int64_t> bounds_ns_;
  // One per bound plus the +Inf bucket; counts per bucket, made cumulative by snapshot().
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
  std::atomic<std::uint64_t> sum_ns_{0};
};

}  // namespace quillfen::metrics
