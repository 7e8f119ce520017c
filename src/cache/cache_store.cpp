#include "cache/cache_store.hpp"

#include <openssl/rand.h>
#include <sqlite3.h>

#include <string_view>
#include <utility>
#include <vector>

#include "sqlite/statement.hpp"

namespace quillfen::cache {
namespace {

using sqlite::Statement;

// Each step takes the file from version N to N + 1; released steps are never edited.
// `bytes` comes before `body` so that summing it never reads a body's overflow pages.
constexpr std::string_view migrations[] = {
    // 0 -> 1
    R"(CREATE TABLE meta (
         name TEXT PRIMARY KEY,
         value BLOB NOT NULL) WITHOUT ROWID;
       CREATE TABLE entries (
         id INTEGER PRIMARY KEY,
         key BLOB NOT NULL UNIQUE,
         protocol TEXT NOT NULL,
         stream INTEGER NOT NULL,
         status INTEGER NOT NULL,
         bytes INTEGER NOT NULL,
         tokens INTEGER NOT NULL,
         created_ms INTEGER NOT NULL,
         used_ms INTEGER NOT NULL,
         content_type TEXT NOT NULL,
         body BLOB NOT NULL);
       CREATE INDEX entries_used ON entries(used_ms);
       CREATE INDEX entries_created ON entries(created_ms);)",
    // 1 -> 2: similar questions, found by their shared context.
    R"(ALTER TABLE entries ADD COLUMN context BLOB;
       ALTER TABLE entries ADD COLUMN embedding BLOB;
       CREATE INDEX entries_context ON entries(context) WHERE context IS NOT NULL;)",
};

constexpr std::size_t salt_bytes = 32;
// Entries deleted per step of an eviction.
constexpr int eviction_batch = 64;

constexpr std::string_view answer_columns =
    "SELECT protocol, stream, status, content_type, body, tokens, created_ms FROM entries";

metrics::Protocol protocol_from(std::string_view name) {
  if (name == "messages") return metrics::Protocol::Messages;
  if (name == "responses") return metrics::Protocol::Responses;
  return metrics::Protocol::Chat;
}

Result<std::optional<std::string>, std::string> read_salt(sqlite3* db) {
  Statement s(db, "SELECT value FROM meta WHERE name = 'salt'");
  if (s.step()) return std::optional<std::string>(s.blob(0));
  if (!s.ok()) return fail(s.error("reading the salt"));
  return std::optional<std::string>();
}

// The row `s` steps to, read as answer_columns lists it; nullopt when there is none.
Result<std::optional<StoredAnswer>, std::string> read_answer(Statement& s) {
  if (!s.step()) {
    if (!s.ok()) return fail(s.error("looking up an entry"));
    return std::optional<StoredAnswer>();
  }
  StoredAnswer a;
  a.protocol = protocol_from(s.text(0));
  a.stream = s.integer(1) != 0;
  a.status = static_cast<unsigned>(s.integer(2));
  a.content_type = s.text(3);
  a.body = s.blob(4);
  a.tokens = sqlite::from_db(s.integer(5));
  a.created_ms = s.integer(6);
  return std::optional<StoredAnswer>(std::move(a));
}

}  // namespace

Result<CacheStore, std::string> CacheStore::open(const std::string& path) {
  auto db = sqlite::Database::open(path, migrations);
  if (!db) return fail(std::move(db).error());
  return CacheStore(std::move(*db));
}

Result<std::string, std::string> CacheStore::salt() {
  auto existing = read_salt(db_.get());
  if (!existing) return fail(std::move(existing).error());
  if (*existing) return std::move(**existing);
  std::string salt(salt_bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) !=
      1) {
    return fail(std::string("creating the salt: no random bytes"));
  }
  // OR IGNORE: should another process have written one meanwhile, theirs is the salt.
  Statement insert(db_.get(), "INSERT OR IGNORE INTO meta (name, value) VALUES ('salt', ?1)");
  insert.bind_blob(1, salt);
  insert.step();
  if (!insert.ok()) return fail(insert.error("storing the salt"));
  auto stored = read_salt(db_.get());
  if (!stored) return fail(std::move(stored).error());
  if (!*stored) return fail(std::string("storing the salt: not found after writing it"));
  return std::move(**stored);
}

Result<std::optional<StoredAnswer>, std::string> CacheStore::find(const CacheKey& key,
                                                                  std::int64_t not_before_ms) {
  Statement s(db_.get(), std::string(answer_columns) + " WHERE key = ?1 AND created_ms >= ?2");
  s.bind_blob(1, key.bytes());
  s.bind(2, not_before_ms);
  return read_answer(s);
}

Result<std::optional<StoredAnswer>, std::string> CacheStore::find_id(std::int64_t id,
                                                                     std::int64_t not_before_ms) {
  Statement s(db_.get(), std::string(answer_columns) + " WHERE id = ?1 AND created_ms >= ?2");
  s.bind(1, id);
  s.bind(2, not_before_ms);
  return read_answer(s);
}

Result<std::vector<SimilarCandidate>, std::string> CacheStore::candidates(
    const CacheKey& context, std::int64_t not_before_ms, int limit) {
  Statement s(db_.get(),
              "SELECT id, embedding FROM entries WHERE context = ?1 AND created_ms >= ?2 "
              "AND embedding IS NOT NULL ORDER BY created_ms DESC LIMIT ?3");
  s.bind_blob(1, context.bytes());
  s.bind(2, not_before_ms);
  s.bind(3, std::int64_t{limit});
  std::vector<SimilarCandidate> out;
  while (s.step()) out.push_back(SimilarCandidate{s.integer(0), s.blob(1)});
  if (!s.ok()) return fail(s.error("looking up similar entries"));
  return out;
}

Result<std::int64_t, std::string> CacheStore::put(const CacheKey& key, const StoredAnswer& answer,
                                                  std::int64_t size, std::int64_t now_ms) {
  std::int64_t replaced = 0;
  {
    Statement old(db_.get(), "SELECT bytes FROM entries WHERE key = ?1");
    old.bind_blob(1, key.bytes());
    if (old.step()) replaced = old.integer(0);
    if (!old.ok()) return fail(old.error("storing an entry"));
  }
  Statement s(db_.get(),
              "INSERT OR REPLACE INTO entries (key, protocol, stream, status, bytes, tokens, "
              "created_ms, used_ms, content_type, body, context, embedding) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?8, ?9, ?10, ?11)");
  s.bind_blob(1, key.bytes());
  s.bind(2, protocol_name(answer.protocol));
  s.bind(3, std::int64_t{answer.stream ? 1 : 0});
  s.bind(4, static_cast<std::int64_t>(answer.status));
  s.bind(5, size);
  s.bind(6, sqlite::to_db(answer.tokens));
  s.bind(7, now_ms);
  s.bind(8, std::string_view(answer.content_type));
  s.bind_blob(9, answer.body);
  // Unbound parameters are NULL: an entry without a context is never a similar candidate.
  if (answer.context && !answer.embedding.empty()) {
    s.bind_blob(10, answer.context->bytes());
    s.bind_blob(11, answer.embedding);
  }
  s.step();
  if (!s.ok()) return fail(s.error("storing an entry"));
  return size - replaced;
}

Result<Ok, std::string> CacheStore::touch(const CacheKey& key, std::int64_t now_ms) {
  Statement s(db_.get(), "UPDATE entries SET used_ms = ?2 WHERE key = ?1 AND used_ms < ?2");
  s.bind_blob(1, key.bytes());
  s.bind(2, now_ms);
  s.step();
  if (!s.ok()) return fail(s.error("marking an entry used"));
  return Ok{};
}

Result<std::int64_t, std::string> CacheStore::sweep(std::int64_t before_ms) {
  std::int64_t freed = 0;
  {
    Statement sum(db_.get(), "SELECT COALESCE(SUM(bytes), 0) FROM entries WHERE created_ms < ?1");
    sum.bind(1, before_ms);
    if (sum.step()) freed = sum.integer(0);
    if (!sum.ok()) return fail(sum.error("sweeping expired entries"));
  }
  Statement s(db_.get(), "DELETE FROM entries WHERE created_ms < ?1");
  s.bind(1, before_ms);
  s.step();
  if (!s.ok()) return fail(s.error("sweeping expired entries"));
  return freed;
}

Result<std::int64_t, std::string> CacheStore::evict_to(std::int64_t max_bytes,
                                                       std::int64_t counted) {
  std::int64_t freed = 0;
  Statement oldest(db_.get(), "SELECT id, bytes FROM entries ORDER BY used_ms, id LIMIT ?1");
  Statement remove(db_.get(), "DELETE FROM entries WHERE id = ?1");
  while (counted - freed > max_bytes) {
    // The batch is read whole before anything is deleted: no row changes under the cursor.
    std::vector<std::pair<std::int64_t, std::int64_t>> batch;  // id, bytes
    oldest.reset();
    oldest.bind(1, std::int64_t{eviction_batch});
    while (oldest.step()) batch.emplace_back(oldest.integer(0), oldest.integer(1));
    if (!oldest.ok()) return fail(oldest.error("evicting entries"));
    oldest.reset();
    if (batch.empty()) break;  // nothing left to evict: the count was off
    for (const auto& [id, bytes] : batch) {
      if (counted - freed <= max_bytes) break;
      remove.reset();
      remove.bind(1, id);
      remove.step();
      if (!remove.ok()) return fail(remove.error("evicting entries"));
      freed += bytes;
    }
  }
  return freed;
}

Result<std::int64_t, std::string> CacheStore::counted_bytes() {
  Statement s(db_.get(), "SELECT COALESCE(SUM(bytes), 0) FROM entries");
  if (!s.step()) return fail(s.error("summing the entries"));
  return s.integer(0);
}

Result<std::uint64_t, std::string> CacheStore::entry_count() {
  Statement s(db_.get(), "SELECT COUNT(*) FROM entries");
  if (!s.step()) return fail(s.error("counting the entries"));
  return sqlite::from_db(s.integer(0));
}

Result<Ok, std::string> CacheStore::begin() { return db_.exec("BEGIN IMMEDIATE", "starting a batch"); }

Result<Ok, std::string> CacheStore::commit() { return db_.exec("COMMIT", "committing a batch"); }

void CacheStore::rollback() { sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr); }

}  // namespace quillfen::cache
