// One SQLite connection to a private file of Quillfen's own (the request history, the response
// cache): the file and its directory created for this user only (0600, 0700) before SQLite
// touches them, WAL mode so that readers never wait for the writer's commits, a busy timeout,
// and the schema migrated forward by numbered steps recorded in PRAGMA user_version.
//
// A Database belongs to one thread at a time; move it to hand it over. Nothing here throws:
// failures come back as text for the log.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "error/result.hpp"

struct sqlite3;

namespace quillfen::sqlite {

class Database {
 public:
  // Opens `path` (creating it and its missing directories) and migrates it: migrations[v]
  // takes the file from version v to v + 1, all missing steps in one transaction. Fails on a
  // file that is not a database, is locked, cannot be written, or has a newer version than
  // migrations.size().
  static Result<Database, std::string> open(const std::string& path,
                                            std::span<const std::string_view> migrations);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  sqlite3* get() const { return db_; }

  // Runs SQL without parameters (transaction control, fixed statements).
  Result<Ok, std::string> exec(const std::string& sql, std::string_view what) const;
  // PRAGMA user_version, or -1 when it cannot be read.
  int version() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Runs SQL without parameters on `db`.
Result<Ok, std::string> exec(sqlite3* db, const std::string& sql, std::string_view what);

// Creates the missing directories of `file_path`'s parent with mode 0700.
Result<Ok, std::string> create_private_parent(const std::string& file_path);

// SQLite stores signed 64-bit integers: counts beyond that are clamped, negatives read as 0.
inline std::int64_t to_db(std::uint64_t v) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v < max ? v : max);
}
inline std::uint64_t from_db(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace quillfen::sqlite
