// The one thread that writes the response cache. Requests hand it answers to keep and the keys
// of answers just served (for least-recently-used eviction); neither waits for the disk: the
// operation joins a bounded queue, or is dropped when the queue is full (a cache may forget).
// The thread checks each answer before keeping it (a stream must have ended complete, with no
// error event), commits what is queued in one transaction, keeps the file under its bound by
// evicting the least recently used entries, and sweeps expired entries every minute.
// stop() writes what is still queued and joins the thread; the destructor calls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <variant>

#include "cache/cache_key.hpp"
#include "cache/cache_store.hpp"
#include "cache/key_filter.hpp"
#include "metrics/registry.hpp"
#include "sqlite/writer_thread.hpp"

namespace quillfen::cache {

struct CacheWriterOptions {
  std::size_t queue_size = 1000;
  // Entries older than this are swept (0: every entry).
  std::chrono::milliseconds ttl{std::chrono::hours(1)};
  std::int64_t max_bytes = 1024LL * 1024 * 1024;
  std::chrono::milliseconds sweep_every{std::chrono::minutes(1)};
  // How long the thread lets operations gather before it commits them: one transaction for
  // many answers costs a fraction of one each. An answer is findable this much later at most.
  std::chrono::milliseconds gather{std::chrono::milliseconds(5)};
};

class CacheWriter {
 public:
  // Takes the writer's own connection; `counted` is the bytes the file holds now, `keys` the
  // filter of the keys it holds, kept up to date with every store and deletion.
  CacheWriter(CacheStore store, CacheWriterOptions options, std::int64_t counted,
              std::shared_ptr<KeyFilter> keys, std::shared_ptr<metrics::Metrics> metrics);
  CacheWriter(const CacheWriter&) = delete;
  CacheWriter& operator=(const CacheWriter&) = delete;
  ~CacheWriter();

  // Thread-safe; never waits for the disk. False when the queue was full.
  bool store(const CacheKey& key, StoredAnswer answer);
  bool touch(const CacheKey& key, std::int64_t used_ms);
  // Writes what is queued, then ends the thread; later operations are dropped.
  void stop();

 private:
  struct Store {
    CacheKey key;
    StoredAnswer answer;
  };
  struct Touch {
    CacheKey key;
    std::int64_t used_ms;
  };
  using Operation = std::variant<Store, Touch>;

  void write(std::deque<Operation>& batch);
  // Whether the answer was kept (a complete one within the bound).
  Result<bool, std::string> apply(Store& op, std::int64_t now_ms);
  void sweep();
  void report_failure(const std::string& what);

  CacheStore store_;
  CacheWriterOptions options_;
  std::int64_t counted_;  // writer thread only
  std::shared_ptr<KeyFilter> keys_;
  std::shared_ptr<metrics::Metrics> metrics_;
  bool write_failed_ = false;  // only the first failure is logged at ERROR
  // Last: it stops (and writes what is queued) before what it writes with goes away.
  sqlite::WriterThread<Operation> thread_;
};

// Unix time now, in milliseconds.
std::int64_t unix_now_ms();

}  // namespace quillfen::cache
