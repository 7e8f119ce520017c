// The response cache's SQLite file: its schema (versioned, migrated forward on open), the
// per-file salt of the credential digests, the one indexed read of a lookup, and the writes of
// the writer thread (insert or replace, last use, TTL sweep, least-recently-used eviction).
//
// One CacheStore is one connection and belongs to one thread at a time: the writer thread owns
// one, lookups borrow reader connections from a pool (ResponseCache). WAL mode lets lookups run
// while the writer commits. Every value reaches SQL as a bound parameter. Nothing throws.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache_key.hpp"
#include "error/result.hpp"
#include "metrics/registry.hpp"
#include "sqlite/database.hpp"
#include "sqlite/statement.hpp"

namespace quillfen::cache {

// One stored answer, as it will be replayed.
struct StoredAnswer {
  metrics::Protocol protocol = metrics::Protocol::Chat;
  bool stream = false;
  unsigned status = 200;
  std::string content_type;
  std::string body;          // the bytes as the upstream sent them (placeholders included)
  std::uint64_t tokens = 0;  // the usage the answer reports
  std::int64_t created_ms = 0;
  // Similar questions: the digest of the request's context and the embedding of its last
  // user text (floats as bytes); empty when not known.
  std::optional<CacheKey> context;
  std::string embedding;
};

// An entry that shares a request's context: candidates for a similar question.
struct SimilarCandidate {
  std::int64_t id = 0;
  std::string embedding;
};

class CacheStore {
 public:
  // Opens (creating it and its directory, 0600 and 0700) and migrates the file.
  static Result<CacheStore, std::string> open(const std::string& path);

  // The file's salt, created (random) on first use. Only the writer's connection creates it;
  // every connection reads the same one.
  Result<std::string, std::string> salt();

  // The entry under `key` created at or after `not_before_ms`.
  Result<std::optional<StoredAnswer>, std::string> find(const CacheKey& key,
                                                        std::int64_t not_before_ms);

  // The entry with row id `id` created at or after `not_before_ms`.
  Result<std::optional<StoredAnswer>, std::string> find_id(std::int64_t id,
                                                           std::int64_t not_before_ms);
  // Up to `limit` entries with `context`, created at or after `not_before_ms`, newest first.
  Result<std::vector<SimilarCandidate>, std::string> candidates(const CacheKey& context,
                                                                std::int64_t not_before_ms,
                                                                int limit);

  struct Put {
    std::int64_t added_bytes = 0;  // net of the entry it replaced
    bool replaced = false;
  };
  // Stores `answer` under `key` (replacing an older one) with `size` bytes counted against the
  // bound.
  Result<Put, std::string> put(const CacheKey& key, const StoredAnswer& answer, std::int64_t size,
                               std::int64_t now_ms);
  // Marks the entry as used at `now_ms` (least recently used go first).
  Result<Ok, std::string> touch(const CacheKey& key, std::int64_t now_ms);

  // What a deletion freed: the bytes counted and the keys of the entries.
  struct Freed {
    std::int64_t bytes = 0;
    std::vector<CacheKey> keys;
  };
  // Deletes the entries created before `before_ms`.
  Result<Freed, std::string> sweep(std::int64_t before_ms);
  // Deletes least recently used entries until at most `max_bytes` are counted.
  Result<Freed, std::string> evict_to(std::int64_t max_bytes, std::int64_t counted);
  // The key of every entry.
  Result<std::vector<CacheKey>, std::string> keys();
  // The bytes counted over every entry.
  Result<std::int64_t, std::string> counted_bytes();
  Result<std::uint64_t, std::string> entry_count();

  Result<Ok, std::string> begin();
  Result<Ok, std::string> commit();
  void rollback();

 private:
  // The statements of the request path and of every store, prepared once per connection:
  // parsing SQL cost more than the indexed read itself.
  enum class Query { Find, OldBytes, Put, Touch };
  static constexpr std::size_t query_count = 4;

  explicit CacheStore(sqlite::Database db) : db_(std::move(db)) {}
  // The prepared statement, reset and ready for binding.
  sqlite::Statement& prepared(Query query);

  sqlite::Database db_;
  // Declared after db_, so finalized before the connection closes.
  std::array<std::unique_ptr<sqlite::Statement>, query_count> statements_;
};

}  // namespace quillfen::cache
