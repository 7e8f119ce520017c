// Counter and Gauge: the lock-free cells every metric is made of. Updated on the request path
// from any thread with one relaxed atomic operation; read only when /metrics is rendered, where
// a figure a few nanoseconds stale is as good as an exact one.
#pragma once

#include <atomic>
#include <cstdint>

namespace quillfen::metrics {

// Only grows; wraps at 2^64 like the /stats counters.
class Counter {
 public:
  void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Goes up and down: things currently open.
class Gauge {
 public:
  void increment() { value_.fetch_add(1, std::memory_order_relaxed); }
  void decrement() { value_.fetch_sub(1, std::memory_order_relaxed); }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Holds one unit of a gauge for as long as it lives (an open connection, an open stream).
// Movable, so it can travel with the coroutine or stream that owns the resource.
class GaugeHold {
 public:
  GaugeHold() = default;
  explicit GaugeHold(Gauge& gauge) : gauge_(&gauge) { gauge_->increment(); }
  GaugeHold(GaugeHold&& other) noexcept : gauge_(other.gauge_) { other.gauge_ = nullptr; }
  GaugeHold& operator=(GaugeHold&& other) noexcept {
    if (this != &other) {
      release();
      gauge_ = other.gauge_;
      other.gauge_ = nullptr;
    }
    return *this;
  }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;
  ~GaugeHold() { release(); }

 private:
  void release() {
    if (gauge_ != nullptr) gauge_->decrement();
    gauge_ = nullptr;
  }
  Gauge* gauge_ = nullptr;
};

}  // namespace quillfen::metrics
