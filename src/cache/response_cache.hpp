// The response cache as the server holds it: repeated upstream calls answered from
// <cache-dir>/cache.sqlite3. A lookup is one indexed read on a pooled read connection, and
// only for a key the file holds (KeyFilter): a miss reads nothing. Every write goes through the
// writer thread (CacheWriter), so a request never waits for a commit.
// Opened once at start-up; when the file cannot be used (unwritable, locked, corrupt, newer
// schema) open() logs one ERROR line and returns null, and Quillfen serves on without a cache.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache_key.hpp"
#include "cache/cache_store.hpp"
#include "cache/cache_writer.hpp"
#include "cache/similar_question.hpp"
#include "config/config.hpp"
#include "metrics/registry.hpp"

namespace quillfen::cache {

// cache.sqlite3 under cache.cache-dir.
std::string cache_file_path(const config::Config& config);

class ResponseCache {
 public:
  // Null when cache.enabled is false or the file cannot be used (after one ERROR line).
  // Sweeps expired entries before returning.
  static std::shared_ptr<ResponseCache> open(const config::Config& config,
                                             std::shared_ptr<metrics::Metrics> metrics);

  ResponseCache(const ResponseCache&) = delete;
  ResponseCache& operator=(const ResponseCache&) = delete;
  ~ResponseCache();

  // The key of one upstream call with the client's credentials.
  CacheKey key(metrics::Protocol protocol, std::string_view url, const Credentials& credentials,
               std::string_view body) const;

  // The answer stored under `key` that is still within the TTL; marks it used. A read error is
  // a miss (logged at DEBUG).
  std::optional<StoredAnswer> find(const CacheKey& key);

  // A stored answer to a similar question: among the entries that share `context`, the one
  // whose embedding is closest to `embedding`, when its cosine similarity is at least
  // `threshold`. At most a few dozen candidates are compared, found by an index on the context.
  struct SimilarAnswer {
    StoredAnswer answer;
    double similarity = 0;
  };
  std::optional<SimilarAnswer> find_similar(const CacheKey& context,
                                            const std::vector<float>& embedding, double threshold);

  // Hands an answer to the writer, which keeps it when it is complete. False when dropped.
  bool store(const CacheKey& key, StoredAnswer answer) {
    return writer_.store(key, std::move(answer));
  }

  // Whether anything may be served at all (ttl-minutes 0 serves nothing).
  bool serves() const { return ttl_.count() > 0; }
  // The largest answer worth holding in memory for storing.
  std::size_t max_entry_bytes() const { return max_entry_bytes_; }
  const std::string& path() const { return path_; }

  // Writes what is queued and ends the writer; called once the server has drained.
  void stop() { writer_.stop(); }

 private:
  ResponseCache(std::string path, std::string salt, CacheStore writer, CacheWriterOptions options,
                std::int64_t counted, std::shared_ptr<KeyFilter> keys,
                std::shared_ptr<metrics::Metrics> metrics);

  // A read connection: an idle one from the pool, or a new one.
  Result<std::unique_ptr<CacheStore>, std::string> borrow_reader();
  void give_back(std::unique_ptr<CacheStore> reader);

  std::string path_;
  std::string salt_;
  std::chrono::milliseconds ttl_;
  std::size_t max_entry_bytes_;
  std::mutex readers_mutex_;
  std::vector<std::unique_ptr<CacheStore>> idle_readers_;
  // The keys the file holds: a lookup of any other key is a miss without a read.
  std::shared_ptr<KeyFilter> keys_;
  CacheWriter writer_;
};

// An embedding as stored (the floats' bytes), and back; an odd length reads as empty.
std::string embedding_bytes(const std::vector<float>& embedding);
std::vector<float> embedding_from_bytes(std::string_view bytes);

}  // namespace quillfen::cache
