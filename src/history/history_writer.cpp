/*
 * Takes history rows from submitting threads and stores them in batches on a background thread.
 * submit() only queues into thread_, which hands gathered batches back to write() and calls
 * prune() at the configured interval. Refused rows are tallied in the atomic dropped_, which
 * dropped() can read from other threads.
 */
#include "history/history_writer.hpp"

#include <iterator>
#include <vector>

#include "logging/logging.hpp"

namespace quillfen::history {
namespace {

// Rows per transaction at most: a long backlog is written in a few commits, and no commit
// holds the file for long.
constexpr std::size_t batch_rows = 1000;

auto& log() { return logging::logger(logging::target_server); }

}  // namespace

std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Both callbacks capture `this`, so thread_ is initialised after the members they use; starting it
// earlier would let them reach an unbuilt store_.
HistoryWriter::HistoryWriter(HistoryStore store, WriterOptions options,
                             std::shared_ptr<metrics::Metrics> metrics)
    : store_(std::move(store)),
      options_(options),
      metrics_(std::move(metrics)),
      thread_(
          sqlite::WriterThreadOptions{.queue_size = options.queue_size,
                                      .batch_size = batch_rows,
                                      .periodic_every = options.prune_every,
                                      .hold = options.hold},
          [this](std::deque<HistoryRow>& batch) { write(batch); }, [this] { prune(); }) {}

HistoryWriter::~HistoryWriter() { stop(); }

bool HistoryWriter::submit(HistoryRow row) {
  if (thread_.submit(std::move(row))) return true;
  dropped_.fetch_add(1, std::memory_order_relaxed);
  if (metrics_) metrics_->count_history_dropped();
  return false;
}

void HistoryWriter::stop() { thread_.stop(); }

std::uint64_t HistoryWriter::dropped() const { return dropped_.load(std::memory_order_relaxed); }

void HistoryWriter::write(std::deque<HistoryRow>& batch) {
  // A batch that fails to insert is not queued again: its rows were moved out and end with this
  // vector.
  std::vector<HistoryRow> rows(std::make_move_iterator(batch.begin()),
                               std::make_move_iterator(batch.end()));
  auto written = store_.insert(rows);
  if (written) return;
  // A later success does not clear the flag, so a writer logs at most one ERROR line for failed
  // writes.
  if (!write_failed_) {
    log().error("Request history: writing {} rows failed: {}", rows.size(), written.error());
    write_failed_ = true;
  } else {
    log().debug("Request history: writing {} rows failed: {}", rows.size(), written.error());
  }
}

void HistoryWriter::prune() {
  auto removed = store_.prune(unix_now_ms() - options_.retention.count());
  if (!removed) log().warn("Request history: pruning failed: {}", removed.error());
}

}  // namespace quillfen::history
