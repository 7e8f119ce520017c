/*
 * Opens a SQLite file and brings its schema up to date before handing out the connection. Opening
 * goes in a fixed order: directories, the file itself, the connection, the busy timeout, WAL mode,
 * the sync level, then the migration. The first step that fails ends it with a text error, and the
 * connection is closed on the way out. The resulting object owns its handle alone, and a move
 * leaves the source with null.
 */
#include "sqlite/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "sqlite/statement.hpp"

namespace quillfen::sqlite {
namespace {

// How long SQLite keeps retrying on a locked file before it reports busy: two seconds.
constexpr int busy_timeout_ms = 2000;

// A newly created file reports version 0, which makes migrate run every step.
Result<int, std::string> user_version(sqlite3* db) {
  Statement s(db, "PRAGMA user_version");
  if (!s.step()) return fail(s.error("reading the schema version"));
  return static_cast<int>(s.integer(0));
}

// Runs the missing steps in one transaction, so a failure leaves the file as it was. Steps are
// never edited once released: a change is a new step, so every older file takes the same path
// forward.
Result<Ok, std::string> migrate(sqlite3* db, std::span<const std::string_view> migrations) {
  // IMMEDIATE takes the write lock at once, so no other process can migrate the file between
  // reading the version and running the steps. A failure here has no transaction to roll back,
  // hence the plain return.
  if (auto r = exec(db, "BEGIN IMMEDIATE", "locking the file"); !r) return r;
  auto rollback = [db](std::string error) -> Result<Ok, std::string> {
    // The result of ROLLBACK is ignored so that the caller gets the error that caused it.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(std::move(error));
  };
  const int latest = static_cast<int>(migrations.size());
  auto version = user_version(db);
  if (!version) return rollback(std::move(version).error());
  if (*version > latest) {
    return rollback("the file has schema version " + std::to_string(*version) +
                    ", newer than this build's " + std::to_string(latest));
  }
  // With three migrations and a file at version 1, this runs migrations[1] and migrations[2], and
  // 3 is written below. The version is stored in the same transaction, so it cannot disagree with
  // the schema.
  for (int v = *version; v < latest; ++v) {
    if (auto r =
            exec(db, std::string(migrations[static_cast<std::size_t>(v)]), "migrating the schema");
        !r) {
      return rollback(std::move(r).error());
    }
  }
  if (*version != latest) {
    // PRAGMA takes no bound parameters; the value is our own constant.
    auto r =
        exec(db, "PRAGMA user_version = " + std::to_string(latest), "writing the schema version");
    if (!r) return rollback(std::move(r).error());
  }
  return exec(db, "COMMIT", "committing the schema");
}

// Creates the file itself with mode 0600 before SQLite opens it, so it is never readable by
// others, not even for a moment; SQLite gives the -wal and -shm files the same mode.
Result<Ok, std::string> create_private_file(const std::string& path) {
  // Without O_TRUNC or O_EXCL an existing file is accepted with its contents; the mode applies
  // only when the file is created.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  ::close(fd);
  return Ok{};
}

}  // namespace

// SQLite leaves the handle null when it cannot allocate a connection, so there is no message to
// ask for.
std::string db_error(sqlite3* db, std::string_view what) {
  return std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

Result<Ok, std::string> exec(sqlite3* db, const std::string& sql, std::string_view what) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = std::string(what) + ": " + (message != nullptr ? message : "failed");
    // SQLite allocated the message, so SQLite must free it, after its text has been copied.
    sqlite3_free(message);
    return fail(std::move(text));
  }
  return Ok{};
}

Result<Ok, std::string> create_private_parent(const std::string& file_path) {
  const std::filesystem::path parent = std::filesystem::path(file_path).parent_path();
  // A bare file name lives in the current directory, so there is nothing to create.
  if (parent.empty()) return Ok{};
  std::filesystem::path at;
  // For "/a/b/c.db" this tries "/", "/a" and "/a/b" in turn. Directories that already exist keep
  // their mode.
  for (const auto& part : parent) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(at.string() + ": " + std::strerror(errno));
    }
  }
  struct stat st;
  // EEXIST is also what mkdir reports for an ordinary file of that name, so the final path is
  // checked to be a directory.
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(parent.string() + ": not a directory");
  }
  return Ok{};
}

Result<Database, std::string> Database::open(const std::string& path,
                                             std::span<const std::string_view> migrations) {
  if (auto r = create_private_parent(path); !r) return fail(std::move(r).error());
  if (auto r = create_private_file(path); !r) return fail(std::move(r).error());
  sqlite3* db = nullptr;
  // There is no CREATE flag because the file already exists by now. NOMUTEX turns off the
  // connection's own locking, which is why only one thread at a time may use it.
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  Database database(db);  // closes db on every return below
  if (rc != SQLITE_OK) return fail(db_error(db, "opening " + path));
  // Set before the WAL switch and the migration, since both may meet another connection's lock.
  sqlite3_busy_timeout(db, busy_timeout_ms);
  {
    Statement wal(db, "PRAGMA journal_mode=WAL");
    if (!wal.step()) return fail(wal.error("opening " + path));
    if (wal.text(0) != "wal") return fail("opening " + path + ": WAL mode refused");
  }
  // In WAL mode NORMAL syncs less often than FULL: a power loss may undo the latest commits but
  // does not corrupt the file.
  if (auto r = sqlite::exec(db, "PRAGMA synchronous=NORMAL", "opening " + path); !r) {
    return fail(std::move(r).error());
  }
  if (auto r = migrate(db, migrations); !r) return fail(path + ": " + std::move(r).error());
  return database;
}

// The source is set to null so that its destructor closes nothing; sqlite3_close_v2 accepts null.
Database::Database(Database&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Database& Database::operator=(Database&& other) noexcept {
  // Without this check a self-move would close the handle and then lose it.
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Database::~Database() { sqlite3_close_v2(db_); }

Result<Ok, std::string> Database::exec(const std::string& sql, std::string_view what) const {
  return sqlite::exec(db_, sql, what);
}

int Database::version() const {
  auto v = user_version(db_);
  return v ? *v : -1;
}

}  // namespace quillfen::sqlite
