#include "history/history_writer.hpp"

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

HistoryWriter::HistoryWriter(HistoryStore store, WriterOptions options,
                             std::shared_ptr<metrics::Metrics> metrics)
    : store_(std::move(store)), options_(options), metrics_(std::move(metrics)) {
  thread_ = std::thread([this] { run(); });
}

HistoryWriter::~HistoryWriter() { stop(); }

bool HistoryWriter::submit(HistoryRow row) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= options_.queue_size) {
      ++dropped_;
      if (metrics_) metrics_->count_history_dropped();
      return false;
    }
    queue_.push_back(std::move(row));
  }
  wake_.notify_one();
  return true;
}

void HistoryWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t HistoryWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void HistoryWriter::write(std::deque<HistoryRow>& batch) {
  std::vector<HistoryRow> rows(std::make_move_iterator(batch.begin()),
                               std::make_move_iterator(batch.end()));
  batch.clear();
  auto written = store_.insert(rows);
  if (written) return;
  if (!write_failed_) {
    log().error("Request history: writing {} rows failed: {}", rows.size(), written.error());
    write_failed_ = true;
  } else {
    log().debug("Request history: writing {} rows failed: {}", rows.size(), written.error());
  }
}

void HistoryWriter::run() {
  using Clock = std::chrono::steady_clock;
  auto next_prune = Clock::now() + options_.prune_every;
  std::deque<HistoryRow> batch;
  for (;;) {
    bool last = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_until(lock, next_prune,
                       [this] { return stopping_ || (!options_.hold && !queue_.empty()); });
      while (!queue_.empty() && batch.size() < batch_rows) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      last = stopping_ && queue_.empty();
    }
    write(batch);
    if (Clock::now() >= next_prune) {
      auto removed = store_.prune(unix_now_ms() - options_.retention.count());
      if (!removed) log().warn("Request history: pruning failed: {}", removed.error());
      next_prune = Clock::now() + options_.prune_every;
    }
    if (last) return;
  }
}

}  // namespace quillfen::history
