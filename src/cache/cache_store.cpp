/*
 * Keeps cached answers as rows of one SQLite table, each with its key, counted size, creation time
 * and time of last use. put sets both times and touch moves the second; lookups filter by creation
 * time, sweep deletes by it, and evict_to deletes by last use. find, put and touch run on
 * statements that prepared() keeps for the life of the store, while the other queries prepare
 * their own on each call. The entry writes open no transaction themselves: a caller that wants
 * several to land together brackets them with begin() and commit(), or rollback().
 */
#include "cache/cache_store.hpp"

#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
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

// Applies only when a file has no salt yet: a stored one is returned at whatever length it has.
constexpr std::size_t salt_bytes = 32;
// Entries deleted per step of an eviction.
constexpr int eviction_batch = 64;

// read_answer reads these columns by position, 0 to 6, and the first entry of prepared_sql repeats
// the same list: a change in order has to be made in all three places.
constexpr std::string_view answer_columns =
    "SELECT protocol, stream, status, content_type, body, tokens, created_ms FROM entries";

// The prepared queries, in the order of CacheStore::Query.
constexpr std::string_view prepared_sql[] = {
    "SELECT protocol, stream, status, content_type, body, tokens, created_ms FROM entries "
    "WHERE key = ?1 AND created_ms >= ?2",
    "SELECT bytes FROM entries WHERE key = ?1",
    "INSERT OR REPLACE INTO entries (key, protocol, stream, status, bytes, tokens, created_ms, "
    "used_ms, content_type, body, context, embedding) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?8, ?9, ?10, ?11)",
    "UPDATE entries SET used_ms = ?2 WHERE key = ?1 AND used_ms < ?2",
};

// Resets a reused statement when the scope ends, so that it never holds a read transaction
// open (which would keep the file's snapshot, and the writer's checkpoints, waiting).
class ResetAfter {
 public:
  explicit ResetAfter(Statement& s) : s_(s) {}
  ResetAfter(const ResetAfter&) = delete;
  ResetAfter& operator=(const ResetAfter&) = delete;
  ~ResetAfter() { s_.reset(); }

 private:
  // A reference, not a copy: the guard must be declared after the statement is obtained and end
  // before that statement is destroyed.
  Statement& s_;
};

// The inverse of protocol_name for stored rows; "chat" has no test of its own and shares the
// fallback with any unknown name.
metrics::Protocol protocol_from(std::string_view name) {
  if (name == "messages") return metrics::Protocol::Messages;
  if (name == "responses") return metrics::Protocol::Responses;
  return metrics::Protocol::Chat;
}

// Keeps three outcomes apart: a failure, no salt row yet (nullopt), and the salt. salt() creates a
// new one only on the second, so a read error never leads to a replacement.
Result<std::optional<std::string>, std::string> read_salt(sqlite3* db) {
  Statement s(db, "SELECT value FROM meta WHERE name = 'salt'");
  if (s.step()) return std::optional<std::string>(s.blob(0));
  if (!s.ok()) return fail(s.error("reading the salt"));
  return std::optional<std::string>();
}

// The row `s` steps to, read as answer_columns lists it; nullopt when there is none.
Result<std::optional<StoredAnswer>, std::string> read_answer(Statement& s) {
  // step() returns false both at the end of the rows and on an error; ok() tells a plain miss from
  // a failure.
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

// The mapping size, 256 MiB, is a setting of the connection and not of the file, so it is applied
// on every open. A failure there fails the open as a whole.
Result<CacheStore, std::string> CacheStore::open(const std::string& path) {
  auto db = sqlite::Database::open(path, migrations);
  if (!db) return fail(std::move(db).error());
  // Pages read through a mapping: a lookup after the writer's commit needs no read calls.
  if (auto r = db->exec("PRAGMA mmap_size = 268435456", "opening " + path); !r) {
    return fail(std::move(r).error());
  }
  return CacheStore(std::move(*db));
}

// The salt has to stay the same for the life of the file: it goes into the credential digest and
// through that into each cache key, so with another salt the stored entries would no longer match.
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
  // Read back instead of returning the local value, because an ignored insert leaves a different
  // salt in the file than the one generated here.
  auto stored = read_salt(db_.get());
  if (!stored) return fail(std::move(stored).error());
  if (!*stored) return fail(std::string("storing the salt: not found after writing it"));
  return std::move(**stored);
}

Result<std::optional<StoredAnswer>, std::string> CacheStore::find(const CacheKey& key,
                                                                  std::int64_t not_before_ms) {
  Statement& s = prepared(Query::Find);
  // The result is built before this guard runs, so the row has already been copied into a
  // StoredAnswer when the statement is reset.
  const ResetAfter done(s);
  s.bind_blob(1, key.bytes());
  s.bind(2, not_before_ms);
  return read_answer(s);
}

// An id from candidates() may be gone or too old by the time it is used here; the creation time is
// therefore checked again, and such an id gives nullopt, not an error.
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
  // SQLite reads a negative LIMIT as no limit at all, while 0 gives no rows.
  s.bind(3, std::int64_t{limit});
  std::vector<SimilarCandidate> out;
  while (s.step()) out.push_back(SimilarCandidate{s.integer(0), s.blob(1)});
  if (!s.ok()) return fail(s.error("looking up similar entries"));
  return out;
}

// `now_ms` becomes both the creation and the last-use time; answer.created_ms is not read. `size`
// is stored as given and is what later sums and evictions count, whatever the body's length.
Result<CacheStore::Put, std::string> CacheStore::put(const CacheKey& key,
                                                     const StoredAnswer& answer, std::int64_t size,
                                                     std::int64_t now_ms) {
  std::int64_t replaced = 0;
  bool existed = false;
  {
    // The old size must be read before the insert, since REPLACE deletes the old row. Storing 700
    // bytes over an entry of 500 returns {200, true}; a smaller answer gives a negative
    // difference.
    Statement& old = prepared(Query::OldBytes);
    const ResetAfter done(old);
    old.bind_blob(1, key.bytes());
    if (old.step()) {
      replaced = old.integer(0);
      existed = true;
    }
    if (!old.ok()) return fail(old.error("storing an entry"));
  }
  Statement& s = prepared(Query::Put);
  const ResetAfter done(s);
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
  return Put{size - replaced, existed};
}

// The update applies only where used_ms is older, so a late call with an earlier time never moves
// an entry back towards eviction. A key that is not stored changes nothing and still returns Ok.
Result<Ok, std::string> CacheStore::touch(const CacheKey& key, std::int64_t now_ms) {
  Statement& s = prepared(Query::Touch);
  const ResetAfter done(s);
  s.bind_blob(1, key.bytes());
  s.bind(2, now_ms);
  s.step();
  if (!s.ok()) return fail(s.error("marking an entry used"));
  return Ok{};
}

// The copy is bounded by the 32-byte digest: a shorter blob leaves the remaining bytes zero, a
// longer one loses its tail.
static CacheKey key_from(std::string_view bytes) {
  CacheKey key;
  std::memcpy(key.digest.data(), bytes.data(), std::min(bytes.size(), key.digest.size()));
  return key;
}

// The cutoff is exclusive, the complement of the lookups' `>=`: with 1000, an entry created at 999
// goes and one created at 1000 stays and can still be found.
Result<CacheStore::Freed, std::string> CacheStore::sweep(std::int64_t before_ms) {
  Freed freed;
  {
    // The rows are listed first because the DELETE reports neither keys nor sizes. Both statements
    // must see the same rows, which holds inside a begin() batch, where no other connection can
    // write in between.
    Statement expired(db_.get(), "SELECT key, bytes FROM entries WHERE created_ms < ?1");
    expired.bind(1, before_ms);
    while (expired.step()) {
      freed.keys.push_back(key_from(expired.blob(0)));
      freed.bytes += expired.integer(1);
    }
    if (!expired.ok()) return fail(expired.error("sweeping expired entries"));
  }
  Statement s(db_.get(), "DELETE FROM entries WHERE created_ms < ?1");
  s.bind(1, before_ms);
  s.step();
  if (!s.ok()) return fail(s.error("sweeping expired entries"));
  return freed;
}

// `counted` is the caller's running total and is not recomputed here. With counted 150, max_bytes
// 100 and entries of 30, the total falls to 120, then 90, and two entries are gone.
Result<CacheStore::Freed, std::string> CacheStore::evict_to(std::int64_t max_bytes,
                                                            std::int64_t counted) {
  Freed freed;
  // The id breaks ties, so entries last used in the same millisecond go in a fixed order.
  Statement oldest(db_.get(), "SELECT id, bytes, key FROM entries ORDER BY used_ms, id LIMIT ?1");
  Statement remove(db_.get(), "DELETE FROM entries WHERE id = ?1");
  while (counted - freed.bytes > max_bytes) {
    // The batch is read whole before anything is deleted: no row changes under the cursor.
    struct Victim {
      std::int64_t id;
      std::int64_t bytes;
      CacheKey key;
    };
    std::vector<Victim> batch;
    // SQLite refuses to bind a statement that is still being stepped, hence the reset before each
    // bind. The same query then yields the next oldest rows, as the previous batch has been
    // deleted.
    oldest.reset();
    oldest.bind(1, std::int64_t{eviction_batch});
    while (oldest.step()) {
      batch.push_back(Victim{oldest.integer(0), oldest.integer(1), key_from(oldest.blob(2))});
    }
    if (!oldest.ok()) return fail(oldest.error("evicting entries"));
    oldest.reset();
    if (batch.empty()) break;  // nothing left to evict: the count was off
    for (const Victim& v : batch) {
      // Checked before each row, so a batch may be used only in part and no more is deleted than
      // the bound requires.
      if (counted - freed.bytes <= max_bytes) break;
      remove.reset();
      remove.bind(1, v.id);
      remove.step();
      if (!remove.ok()) return fail(remove.error("evicting entries"));
      freed.bytes += v.bytes;
      freed.keys.push_back(v.key);
    }
  }
  return freed;
}

Result<std::vector<CacheKey>, std::string> CacheStore::keys() {
  Statement s(db_.get(), "SELECT key FROM entries");
  std::vector<CacheKey> out;
  while (s.step()) out.push_back(key_from(s.blob(0)));
  if (!s.ok()) return fail(s.error("reading the keys"));
  return out;
}

Result<std::int64_t, std::string> CacheStore::counted_bytes() {
  Statement s(db_.get(), "SELECT COALESCE(SUM(bytes), 0) FROM entries");
  // An aggregate without GROUP BY yields one row even for an empty table, so no row here can only
  // mean a failure. COALESCE turns the NULL sum of an empty table into 0.
  if (!s.step()) return fail(s.error("summing the entries"));
  return s.integer(0);
}

Result<std::uint64_t, std::string> CacheStore::entry_count() {
  Statement s(db_.get(), "SELECT COUNT(*) FROM entries");
  if (!s.step()) return fail(s.error("counting the entries"));
  return sqlite::from_db(s.integer(0));
}

// Fills a slot on first use; the Query value indexes both statements_ and prepared_sql, so the two
// orders must agree. The reference may be invalidated by the next call for the same query, which
// replaces a failed statement.
Statement& CacheStore::prepared(Query query) {
  auto& slot = statements_[static_cast<std::size_t>(query)];
  if (!slot || !slot->ok()) {
    // A statement that failed once is prepared anew: its error is not the next call's.
    slot = std::make_unique<Statement>(db_.get(), prepared_sql[static_cast<std::size_t>(query)]);
  } else {
    slot->reset();
  }
  return *slot;
}

// IMMEDIATE takes the write lock at once, so contention with another writer shows up here and not
// at some write halfway through the batch.
Result<Ok, std::string> CacheStore::begin() {
  return db_.exec("BEGIN IMMEDIATE", "starting a batch");
}

Result<Ok, std::string> CacheStore::commit() { return db_.exec("COMMIT", "committing a batch"); }

// The result is dropped on purpose: SQLite may already have rolled back after a serious error, and
// ROLLBACK without an open transaction merely reports an error.
void CacheStore::rollback() { sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr); }

}  // namespace quillfen::cache
