// The request history as the server holds it: the writer (its own connection and thread) and
// a separate read connection for the API (WAL mode: reads never wait for the writer's commits).
// Opened once at start-up; when the file cannot be used (unwritable, locked, corrupt, newer schema)
// open() logs one ERROR line and returns null, and Quillfen serves on without history.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "config/config.hpp"
#include "history/history_store.hpp"
#include "history/history_writer.hpp"
#include "metrics/registry.hpp"

namespace quillfen::history {

// history.path, or history.sqlite3 under cache.cache-dir when it is empty.
std::string history_file_path(const config::Config& config);

class RequestHistory {
 public:
  // Null when history is off or its file cannot be used (then after one ERROR log line).
  // Prunes rows past retention before returning.
  static std::shared_ptr<RequestHistory> open(const config::Config& config,
                                              std::shared_ptr<metrics::Metrics> metrics);

  RequestHistory(const RequestHistory&) = delete;
  RequestHistory& operator=(const RequestHistory&) = delete;
  ~RequestHistory();

  // Never waits for the disk; thread-safe.
  void record(HistoryRow row) { writer_.submit(std::move(row)); }

  // Thread-safe: each takes the read connection's lock for one query.
  Result<std::vector<HistoryRow>, std::string> query(const HistoryQuery& query);
  Result<Summary, std::string> summary(std::int64_t from_ms, std::int64_t bucket_ms,
                                       std::size_t bucket_count);

  // Writes what is queued and ends the writer; called once the server has drained.
  void stop();

  const std::string& path() const { return path_; }
  std::uint64_t dropped() const { return writer_.dropped(); }

 private:
  RequestHistory(std::string path, HistoryStore reader, HistoryStore writer, WriterOptions options,
                 std::shared_ptr<metrics::Metrics> metrics);

  std::string path_;
  std::mutex reader_mutex_;
  HistoryStore reader_;
  HistoryWriter writer_;
};

}  // namespace quillfen::history
