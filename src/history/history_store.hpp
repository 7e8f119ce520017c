// The request history's SQLite file: its schema (versioned with PRAGMA user_version and
// migrated forward when opened), the batched inserts of the writer, retention pruning, the
// filtered and paged listing of /api/history and the aggregates of /api/summary.
//
// One HistoryStore is one SQLite connection and belongs to one thread at a time: the writer
// thread owns one, the readers share another behind a mutex (HistoryReader). The file is in
// WAL mode, so reads run while the writer commits. Every statement is prepared and takes its
// values as bound parameters. Nothing here throws; failures come back as text for the log.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "history/history_row.hpp"
#include "sqlite/database.hpp"

namespace quillfen::history {

// The schema version this build writes; older files are migrated up to it on open.
inline constexpr int schema_version = 2;

// /api/history's filters: exact matches, rows with id < before, newest first.
struct HistoryQuery {
  std::size_t limit = 100;
  std::optional<std::int64_t> before;
  std::optional<std::string> model;
  std::optional<std::string> route;
  std::optional<std::string> protocol;
  std::optional<unsigned> status;
};

struct TokenTotals {
  std::uint64_t input = 0;  // all input, cached included
  std::uint64_t cached_input = 0;
  std::uint64_t output = 0;
};

// The figures of one bucket, or of the whole window.
struct SummaryFigures {
  std::uint64_t requests = 0;
  std::map<std::string, std::uint64_t> by_route;
  std::map<std::string, std::uint64_t> by_protocol;
  std::map<std::string, std::uint64_t> by_answered;
  std::map<std::string, TokenTotals> tokens_by_model;
  std::uint64_t redactions = 0;
  std::map<std::string, std::uint64_t> redactions_by_kind;  // filled for the window only
  std::uint64_t bytes_cut = 0;
  std::uint64_t local_answers = 0;
  std::uint64_t errors = 0;
  std::map<std::string, std::uint64_t> errors_by_reason;  // filled for the window only
  std::optional<double> overhead_ms_p50;
  std::optional<double> overhead_ms_p95;
};

struct AllTimeFigures {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t redactions = 0;
  std::uint64_t bytes_cut = 0;
};

struct SummaryBucket {
  std::int64_t start_ms = 0;
  SummaryFigures figures;
};

struct Summary {
  std::vector<SummaryBucket> buckets;  // every bucket of the window, the empty ones included
  SummaryFigures totals;
  AllTimeFigures all_time;  // over every row kept
  std::optional<unsigned> last_remote_status;
  std::optional<std::string> last_classifier;
};

class HistoryStore {
 public:
  // Opens (creating it and its directory when missing, mode 0700 and 0600) and migrates the
  // file. Fails on a file that is not a database, is locked, cannot be written, or was written
  // by a newer schema.
  static Result<HistoryStore, std::string> open(const std::string& path);

  HistoryStore(HistoryStore&& other) noexcept = default;
  HistoryStore& operator=(HistoryStore&& other) noexcept = default;

  // Inserts the rows in one transaction; all or none.
  Result<Ok, std::string> insert(std::span<const HistoryRow> rows);
  // Deletes the rows older than `before_ms`; returns how many.
  Result<std::uint64_t, std::string> prune(std::int64_t before_ms);
  Result<std::vector<HistoryRow>, std::string> query(const HistoryQuery& query);
  // The window [from_ms, from_ms + bucket_ms * bucket_count) in buckets of bucket_ms.
  Result<Summary, std::string> summary(std::int64_t from_ms, std::int64_t bucket_ms,
                                       std::size_t bucket_count);
  // PRAGMA user_version of the open file.
  int version() const;

 private:
  explicit HistoryStore(sqlite::Database db) : db_(std::move(db)) {}
  sqlite::Database db_;
};

}  // namespace quillfen::history
