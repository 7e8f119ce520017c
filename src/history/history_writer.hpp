// The one thread that writes request-history rows. Requests hand their row to submit(), which
// never waits for the disk: the row joins a bounded queue, or is dropped (and counted in
// quillfen_history_dropped_total) when the queue is full. The thread commits what gathered as
// one transaction, and deletes rows past their retention every hour. stop() writes what is
// still queued and joins the thread; the destructor calls it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "history/history_row.hpp"
#include "history/history_store.hpp"
#include "metrics/registry.hpp"
#include "sqlite/writer_thread.hpp"

namespace quillfen::history {

struct WriterOptions {
  std::size_t queue_size = 10000;
  std::chrono::milliseconds retention{std::chrono::hours(24 * 30)};
  std::chrono::milliseconds prune_every{std::chrono::hours(1)};
  // Test-only: the thread writes nothing until stop(), so the queue fills up.
  bool hold = false;
};

class HistoryWriter {
 public:
  // Takes the store (the writer's own connection); `metrics` counts dropped rows.
  HistoryWriter(HistoryStore store, WriterOptions options,
                std::shared_ptr<metrics::Metrics> metrics);
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;
  ~HistoryWriter();

  // Thread-safe and wait-free apart from a short lock; false when the row was dropped.
  bool submit(HistoryRow row);
  // Writes the rows queued so far, then ends the thread. Rows submitted afterwards are dropped.
  void stop();
  std::uint64_t dropped() const;

 private:
  void write(std::deque<HistoryRow>& batch);
  void prune();

  HistoryStore store_;
  WriterOptions options_;
  std::shared_ptr<metrics::Metrics> metrics_;
  std::atomic<std::uint64_t> dropped_{0};
  bool write_failed_ = false;  // only the first failure is logged at ERROR
  // Last: it stops (and writes what is queued) before the store it writes to goes away.
  sqlite::WriterThread<HistoryRow> thread_;
};

// Unix time now, in milliseconds.
std::int64_t unix_now_ms();

}  // namespace quillfen::history
