// WriterThread<Op>: the one thread that writes a database file. Callers hand it operations
// without waiting for the disk: an operation joins a bounded queue, or is refused when the
// queue is full. The thread waits for a first operation, lets more gather for a moment (one
// transaction for many operations costs a fraction of one each, and the thread is woken again
// only when a batch is full rather than for every operation), hands them to `write` in batches,
// and calls `periodic` on its own schedule (pruning, sweeping). stop() writes what is still
// queued and joins the thread; the destructor calls it.
//
// `write` and `periodic` run on the thread; an owner that gives it member functions declares
// the WriterThread after every member they use, so it stops before those go away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace quillfen::sqlite {

struct WriterThreadOptions {
  std::size_t queue_size = 1000;
  // Operations per transaction at most, so that no commit holds the file for long.
  std::size_t batch_size = 256;
  // How long operations may gather before they are written: an operation is in the file this
  // much later at most.
  std::chrono::milliseconds gather{5};
  std::chrono::milliseconds periodic_every{std::chrono::minutes(1)};
  // Test-only: nothing is written until stop(), so the queue fills up.
  bool hold = false;
};

template <typename Op>
class WriterThread {
 public:
  using Batch = std::deque<Op>;

  WriterThread(WriterThreadOptions options, std::function<void(Batch&)> write,
               std::function<void()> periodic)
      : options_(options), write_(std::move(write)), periodic_(std::move(periodic)) {
    thread_ = std::thread([this] { run(); });
  }
  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;
  ~WriterThread() { stop(); }

  // Thread-safe; false when the operation was refused (queue full, or stopping).
  bool submit(Op op) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || queue_.size() >= options_.queue_size) return false;
      queue_.push_back(std::move(op));
      wake = queue_.size() == 1 || queue_.size() == options_.batch_size;
    }
    if (wake) wake_.notify_one();
    return true;
  }

  // Writes what is queued, then ends the thread; later operations are refused.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ && !thread_.joinable()) return;
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  bool ready() const { return stopping_ || (!options_.hold && !queue_.empty()); }

  // Takes the next batch; true when it is the last one (stopping, and nothing left after it).
  bool take_batch(Batch& batch, std::chrono::steady_clock::time_point next_periodic) {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, next_periodic, [this] { return ready(); });
    if (!stopping_ && !queue_.empty() && queue_.size() < options_.batch_size &&
        options_.gather.count() > 0) {
      wake_.wait_for(lock, options_.gather,
                     [this] { return stopping_ || queue_.size() >= options_.batch_size; });
    }
    if (!options_.hold || stopping_) {
      while (!queue_.empty() && batch.size() < options_.batch_size) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    return stopping_ && queue_.empty();
  }

  void run() {
    using Clock = std::chrono::steady_clock;
    auto next_periodic = Clock::now() + options_.periodic_every;
    Batch batch;
    for (;;) {
      const bool last = take_batch(batch, next_periodic);
      if (!batch.empty()) write_(batch);
      batch.clear();
      if (Clock::now() >= next_periodic) {
        periodic_();
        next_periodic = Clock::now() + options_.periodic_every;
      }
      if (last) return;
    }
  }

  WriterThreadOptions options_;
  std::function<void(Batch&)> write_;
  std::function<void()> periodic_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Batch queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quillfen::sqlite
