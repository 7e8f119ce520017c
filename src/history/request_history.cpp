/*
 * Joins two connections to one history file: rows go to writer_ and its thread, while query() and
 * summary() share reader_ under a mutex. open() builds the pair in steps and returns null at the
 * first that fails, so callers must be ready for a null history. stop() ends only the writer;
 * reading does not depend on it.
 */
#include "history/request_history.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "logging/logging.hpp"

namespace quillfen::history {
namespace {

// Test-only: QUILLFEN_HISTORY_TEST_HOLD_WRITER=1 keeps the writer from writing until shutdown,
// so that a test can fill the queue without racing the disk.
bool hold_writer_for_tests() {
  const char* value = std::getenv("QUILLFEN_HISTORY_TEST_HOLD_WRITER");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

std::string history_file_path(const config::Config& config) {
  if (!config.history.path.empty()) return config.history.path;
  return (std::filesystem::path(config.cache.cache_dir) / "history.sqlite3").string();
}

std::shared_ptr<RequestHistory> RequestHistory::open(const config::Config& config,
                                                     std::shared_ptr<metrics::Metrics> metrics) {
  if (!config.history.enabled) return nullptr;
  auto& log = logging::logger(logging::target_server);
  const std::string path = history_file_path(config);
  auto off = [&](const std::string& why) -> std::shared_ptr<RequestHistory> {
    log.error("Request history is off: {}", why);
    return nullptr;
  };
  // The writer's connection stays local until the first prune is done, so no thread is using it
  // yet. A failure up to the reader's opening leaves no thread to stop.
  auto writer = HistoryStore::open(path);
  if (!writer) return off(writer.error());
  WriterOptions options;
  options.queue_size = static_cast<std::size_t>(config.history.queue_size);
  options.retention = std::chrono::milliseconds(
      static_cast<std::int64_t>(config.history.retention_days) * 24 * 3600 * 1000);
  options.hold = hold_writer_for_tests();
  auto pruned = writer->prune(unix_now_ms() - options.retention.count());
  if (!pruned) return off(path + ": " + pruned.error());
  auto reader = HistoryStore::open(path);
  if (!reader) return off(reader.error());
  log.info("Request history in {} ({} days kept{})", path, config.history.retention_days,
           *pruned != 0 ? ", " + std::to_string(*pruned) + " older rows deleted" : "");
  // The constructor is private, which std::make_shared could not call, hence the plain `new`.
  return std::shared_ptr<RequestHistory>(new RequestHistory(
      path, std::move(*reader), std::move(*writer), options, std::move(metrics)));
}

RequestHistory::RequestHistory(std::string path, HistoryStore reader, HistoryStore writer,
                               WriterOptions options, std::shared_ptr<metrics::Metrics> metrics)
    : path_(std::move(path)),
      reader_(std::move(reader)),
      writer_(std::move(writer), options, std::move(metrics)) {}

// ~HistoryWriter stops the thread once more afterwards, so stopping has to tolerate repeated
// calls.
RequestHistory::~RequestHistory() { stop(); }

void RequestHistory::stop() { writer_.stop(); }

Result<std::vector<HistoryRow>, std::string> RequestHistory::query(const HistoryQuery& q) {
  // One lock covers both kinds of read, so a slow summary() holds up query(), but not record(),
  // which does not take it.
  std::lock_guard lock(reader_mutex_);
  return reader_.query(q);
}

Result<Summary, std::string> RequestHistory::summary(std::int64_t from_ms, std::int64_t bucket_ms,
                                                     std::size_t bucket_count) {
  std::lock_guard lock(reader_mutex_);
  return reader_.summary(from_ms, bucket_ms, bucket_count);
}

}  // namespace quillfen::history
