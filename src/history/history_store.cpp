/*
 * Keeps the request history in SQLite: rows go in by batches, old ones are deleted by age, and the
 * rest is read back as a filtered list or as figures per time bucket. Opening runs the migration
 * steps, so the other methods can rely on the tables and columns they name. A request is one row
 * in requests plus one row per kind in redactions, tied by the request's id; insert and prune
 * change both tables in one transaction. Listing and summary only read, and they build their
 * results from several statements run one after another on the same connection.
 */
#include "history/history_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "sqlite/database.hpp"
#include "sqlite/statement.hpp"

namespace quillfen::history {
namespace {

// Each step takes the file from version N to N + 1. Steps are never edited once released: a
// change is a new step, so every older file takes the same path forward.
constexpr std::string_view migrations[] = {
    // 0 -> 1
    R"(CREATE TABLE requests (
         id INTEGER PRIMARY KEY AUTOINCREMENT,
         time_ms INTEGER NOT NULL,
         request_id TEXT NOT NULL,
         protocol TEXT NOT NULL,
         path TEXT NOT NULL,
         stream INTEGER NOT NULL,
         model TEXT NOT NULL,
         intent TEXT,
         confidence REAL,
         classifier TEXT,
         route TEXT,
         answered_by TEXT,
         status INTEGER NOT NULL,
         input_tokens INTEGER NOT NULL,
         cached_input_tokens INTEGER NOT NULL,
         output_tokens INTEGER NOT NULL,
         bytes_in INTEGER NOT NULL,
         bytes_out INTEGER NOT NULL,
         bytes_cut INTEGER NOT NULL,
         redaction_count INTEGER NOT NULL,
         duration_ms REAL NOT NULL,
         upstream_head_ms REAL NOT NULL,
         classification_ms REAL NOT NULL,
         overhead_ms REAL NOT NULL,
         error TEXT);
       CREATE INDEX requests_time ON requests(time_ms);
       CREATE TABLE redactions (
         request_row INTEGER NOT NULL,
         kind TEXT NOT NULL,
         count INTEGER NOT NULL,
         PRIMARY KEY (request_row, kind)) WITHOUT ROWID;)",
    // 1 -> 2: the cache result and the images processed, and the model filter's index.
    R"(ALTER TABLE requests ADD COLUMN cache TEXT;
       ALTER TABLE requests ADD COLUMN images INTEGER NOT NULL DEFAULT 0;
       CREATE INDEX requests_model ON requests(model);)",
};
// Ties the list of steps to the version declared in the header: adding a step without raising
// schema_version, or the reverse, stops the build.
static_assert(std::size(migrations) == static_cast<std::size_t>(schema_version));

using sqlite::exec;
using sqlite::from_db;
using sqlite::Statement;
using sqlite::to_db;

// The order here is a contract with read_row, which reads by position. A new column goes at the
// end, with a matching read there; redaction_count is left out because a listed row gets its
// redactions by kind from the other table.
constexpr std::string_view row_columns =
    "id, time_ms, request_id, protocol, path, stream, model, intent, confidence, classifier, "
    "route, answered_by, status, input_tokens, cached_input_tokens, output_tokens, bytes_in, "
    "bytes_out, bytes_cut, duration_ms, upstream_head_ms, classification_ms, overhead_ms, "
    "error, cache, images";

// Turns the current result row into a HistoryRow, taking column n of row_columns at index n: id is
// 0, status 12, images 25. It leaves redactions empty; query fills them afterwards.
HistoryRow read_row(const Statement& s) {
  HistoryRow r;
  r.id = s.integer(0);
  r.time_ms = s.integer(1);
  r.request_id = s.text(2);
  r.protocol = s.text(3);
  r.path = s.text(4);
  r.stream = s.integer(5) != 0;
  r.model = s.text(6);
  r.intent = s.optional_text(7);
  r.confidence = s.optional_real(8);
  r.classifier = s.optional_text(9);
  r.route = s.optional_text(10);
  r.answered_by = s.optional_text(11);
  // The clamp keeps a stored value outside 0 to 999 from wrapping when it is narrowed to unsigned:
  // -1 reads as 0.
  r.status = static_cast<unsigned>(std::clamp<std::int64_t>(s.integer(12), 0, 999));
  r.input_tokens = from_db(s.integer(13));
  r.cached_input_tokens = from_db(s.integer(14));
  r.output_tokens = from_db(s.integer(15));
  r.bytes_in = from_db(s.integer(16));
  r.bytes_out = from_db(s.integer(17));
  r.bytes_cut = from_db(s.integer(18));
  r.duration_ms = s.real(19);
  r.upstream_head_ms = s.real(20);
  r.classification_ms = s.real(21);
  r.overhead_ms = s.real(22);
  r.error = s.optional_text(23);
  r.cache = s.optional_text(24);
  r.images = from_db(s.integer(25));
  return r;
}

// Nearest-rank percentile of sorted values.
std::optional<double> percentile(const std::vector<double>& sorted, double p) {
  // No values means no percentile, which stays distinct from a percentile of 0.
  if (sorted.empty()) return std::nullopt;
  // The rank counts from 1, hence the - 1 when indexing. With 10 values, p = 0.95 gives ceil(9.5)
  // = 10, the last value, and p = 0.50 gives rank 5, at index 4. The clamp keeps the rank inside
  // the list even when p is 0.
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

void add_tokens(TokenTotals& to, const TokenTotals& t) {
  to.input += t.input;
  to.cached_input += t.cached_input;
  to.output += t.output;
}

}  // namespace

Result<HistoryStore, std::string> HistoryStore::open(const std::string& path) {
  auto db = sqlite::Database::open(path, migrations);
  if (!db) return fail(std::move(db).error());
  return HistoryStore(std::move(*db));
}

int HistoryStore::version() const { return db_.version(); }

Result<Ok, std::string> HistoryStore::insert(std::span<const HistoryRow> rows) {
  // An empty batch returns before a transaction is opened, so it never takes the write lock.
  if (rows.empty()) return Ok{};
  // IMMEDIATE takes the write lock at the start, so a competing writer shows up here, before any
  // row is inserted, and not halfway through the batch.
  if (auto r = exec(db_.get(), "BEGIN IMMEDIATE", "starting a batch"); !r) return r;
  // The caller's error text is built before ROLLBACK runs, so it describes the first failure. The
  // outcome of ROLLBACK itself is ignored.
  auto rollback = [this](std::string error) -> Result<Ok, std::string> {
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(std::move(error));
  };
  // The id is not among the columns, so SQLite assigns it. The numbers ?1 to ?26 follow the column
  // list, and the binds below must keep to that order; both statements are prepared once and
  // reused for the whole batch.
  Statement row(db_.get(),
                "INSERT INTO requests (time_ms, request_id, protocol, path, stream, model, intent, "
                "confidence, classifier, route, answered_by, status, input_tokens, "
                "cached_input_tokens, output_tokens, bytes_in, bytes_out, bytes_cut, "
                "redaction_count, duration_ms, upstream_head_ms, classification_ms, overhead_ms, "
                "error, cache, images) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                "?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26)");
  Statement kind(db_.get(),
                 "INSERT INTO redactions (request_row, kind, count) VALUES (?1, ?2, ?3)");
  if (!row.ok()) return rollback(row.error("preparing the insert"));
  if (!kind.ok()) return rollback(kind.error("preparing the insert"));
  for (const HistoryRow& r : rows) {
    // A statement that has been stepped must be reset before it takes new values. Every one of the
    // 26 parameters is bound again, so nothing carries over from the previous row.
    row.reset();
    row.bind(1, r.time_ms);
    row.bind(2, std::string_view(r.request_id));
    row.bind(3, std::string_view(r.protocol));
    row.bind(4, std::string_view(r.path));
    row.bind(5, std::int64_t{r.stream ? 1 : 0});
    row.bind(6, std::string_view(r.model));
    row.bind(7, r.intent);
    row.bind(8, r.confidence);
    row.bind(9, r.classifier);
    row.bind(10, r.route);
    row.bind(11, r.answered_by);
    row.bind(12, std::int64_t{r.status});
    row.bind(13, to_db(r.input_tokens));
    row.bind(14, to_db(r.cached_input_tokens));
    row.bind(15, to_db(r.output_tokens));
    row.bind(16, to_db(r.bytes_in));
    row.bind(17, to_db(r.bytes_out));
    row.bind(18, to_db(r.bytes_cut));
    // The sum over all kinds is stored with the request, so summary can add up redactions per
    // bucket without joining the redactions table.
    row.bind(19, to_db(r.redaction_total()));
    row.bind(20, r.duration_ms);
    row.bind(21, r.upstream_head_ms);
    row.bind(22, r.classification_ms);
    row.bind(23, r.overhead_ms);
    row.bind(24, r.error);
    row.bind(25, r.cache);
    row.bind(26, to_db(r.images));
    row.step();
    if (!row.ok()) return rollback(row.error("inserting a row"));
    // The id just assigned links the kinds below to this request. It has to be read after the
    // row's insert and before the next request's.
    const std::int64_t id = sqlite3_last_insert_rowid(db_.get());
    for (const auto& [name, count] : r.redactions) {
      kind.reset();
      kind.bind(1, id);
      kind.bind(2, std::string_view(name));
      kind.bind(3, to_db(count));
      kind.step();
      if (!kind.ok()) return rollback(kind.error("inserting a row"));
    }
  }
  // A COMMIT that fails can leave the transaction open, which would make the next BEGIN on this
  // connection fail; the rollback closes it.
  if (auto r = exec(db_.get(), "COMMIT", "committing a batch"); !r) {
    return rollback(std::move(r).error());
  }
  return Ok{};
}

Result<std::uint64_t, std::string> HistoryStore::prune(std::int64_t before_ms) {
  if (auto r = exec(db_.get(), "BEGIN IMMEDIATE", "starting the pruning"); !r) {
    return fail(std::move(r).error());
  }
  auto rollback = [this](std::string error) -> Result<std::uint64_t, std::string> {
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(std::move(error));
  };
  // The kinds go first because the subquery finds them through the request rows; with those
  // already deleted it would match nothing and leave orphans. No foreign key in the schema does
  // this. A row exactly at before_ms is kept by both statements.
  Statement kinds(db_.get(),
                  "DELETE FROM redactions WHERE request_row IN "
                  "(SELECT id FROM requests WHERE time_ms < ?1)");
  kinds.bind(1, before_ms);
  kinds.step();
  if (!kinds.ok()) return rollback(kinds.error("pruning"));
  Statement rows(db_.get(), "DELETE FROM requests WHERE time_ms < ?1");
  rows.bind(1, before_ms);
  rows.step();
  if (!rows.ok()) return rollback(rows.error("pruning"));
  // Counts the request rows only, since it reports the latest DELETE; it must therefore be read
  // before another statement changes rows.
  const auto removed = static_cast<std::uint64_t>(sqlite3_changes64(db_.get()));
  if (auto r = exec(db_.get(), "COMMIT", "committing the pruning"); !r) {
    return rollback(std::move(r).error());
  }
  return removed;
}

Result<std::vector<HistoryRow>, std::string> HistoryStore::query(const HistoryQuery& q) {
  // A filter left out binds NULL and matches every row.
  std::string sql = "SELECT " + std::string(row_columns) +
                    " FROM requests WHERE (?1 IS NULL OR id < ?1) AND (?2 IS NULL OR model = ?2)"
                    " AND (?3 IS NULL OR route = ?3) AND (?4 IS NULL OR protocol = ?4)"
                    " AND (?5 IS NULL OR status = ?5) ORDER BY id DESC LIMIT ?6";
  Statement s(db_.get(), sql);
  // Paging goes by id, not by offset, so rows added meanwhile don't shift the pages. With ids 1 to
  // 250 and a limit of 100, the first page is 250 to 151, and before = 151 gives 150 to 51.
  if (q.before) s.bind(1, *q.before);
  s.bind(2, q.model);
  s.bind(3, q.route);
  s.bind(4, q.protocol);
  if (q.status) s.bind(5, std::int64_t{*q.status});
  s.bind(6, static_cast<std::int64_t>(q.limit));
  std::vector<HistoryRow> rows;
  while (s.step()) rows.push_back(read_row(s));
  if (!s.ok()) return fail(s.error("listing the history"));
  // Runs once per listed row, and the primary key starting with request_row makes each a direct
  // lookup. A request without redactions yields no rows and keeps an empty map.
  Statement kinds(db_.get(), "SELECT kind, count FROM redactions WHERE request_row = ?1");
  for (HistoryRow& r : rows) {
    kinds.reset();
    kinds.bind(1, r.id);
    while (kinds.step()) r.redactions[kinds.text(0)] += from_db(kinds.integer(1));
    if (!kinds.ok()) return fail(kinds.error("listing the history"));
  }
  return rows;
}

Result<Summary, std::string> HistoryStore::summary(std::int64_t from_ms, std::int64_t bucket_ms,
                                                   std::size_t bucket_count) {
  Summary out;
  // The end is exclusive. From 1000 with 3 buckets of 500, the window ends at 2500 and the buckets
  // start at 1000, 1500 and 2000; a row at 1999 falls in bucket (1999 - 1000) / 500 = 1.
  const std::int64_t to_ms = from_ms + bucket_ms * static_cast<std::int64_t>(bucket_count);
  out.buckets.resize(bucket_count);
  for (std::size_t i = 0; i < bucket_count; ++i) {
    out.buckets[i].start_ms = from_ms + bucket_ms * static_cast<std::int64_t>(i);
  }
  // Gives null for an index outside the window, including the -1 that the percentile pass starts
  // with. The pointers stay valid because the buckets are resized before this and not again.
  auto bucket_at = [&](std::int64_t index) -> SummaryFigures* {
    if (index < 0 || static_cast<std::size_t>(index) >= bucket_count) return nullptr;
    return &out.buckets[static_cast<std::size_t>(index)].figures;
  };
  SummaryFigures& totals = out.totals;

  // Counts by bucket and by the labels that split them.
  Statement counts(db_.get(),
                   "SELECT (time_ms - ?1) / ?3, route, protocol, answered_by, COUNT(*), "
                   "SUM(redaction_count), SUM(bytes_cut), SUM(error IS NOT NULL) FROM requests "
                   "WHERE time_ms >= ?1 AND time_ms < ?2 "
                   "GROUP BY 1, route, protocol, answered_by");
  counts.bind(1, from_ms);
  counts.bind(2, to_ms);
  counts.bind(3, bucket_ms);
  while (counts.step()) {
    SummaryFigures* bucket = bucket_at(counts.integer(0));
    const auto route = counts.optional_text(1);
    const std::string protocol = counts.text(2);
    const auto answered = counts.optional_text(3);
    const std::uint64_t n = from_db(counts.integer(4));
    // Each group is added to its bucket and to the window's totals in the same pass. A row with no
    // route or no answered_by still counts in requests, so the figures of by_route or by_answered
    // can add up to less than requests.
    for (SummaryFigures* f : {bucket, &totals}) {
      if (f == nullptr) continue;
      f->requests += n;
      if (route) f->by_route[*route] += n;
      f->by_protocol[protocol] += n;
      if (answered) f->by_answered[*answered] += n;
      if (answered && *answered == "local") f->local_answers += n;
      f->redactions += from_db(counts.integer(5));
      f->bytes_cut += from_db(counts.integer(6));
      f->errors += from_db(counts.integer(7));
    }
  }
  if (!counts.ok()) return fail(counts.error("summing the history"));

  Statement tokens(db_.get(),
                   "SELECT (time_ms - ?1) / ?3, model, SUM(input_tokens), "
                   "SUM(cached_input_tokens), SUM(output_tokens) FROM requests "
                   "WHERE time_ms >= ?1 AND time_ms < ?2 GROUP BY 1, model");
  tokens.bind(1, from_ms);
  tokens.bind(2, to_ms);
  tokens.bind(3, bucket_ms);
  while (tokens.step()) {
    const TokenTotals t{from_db(tokens.integer(2)), from_db(tokens.integer(3)),
                        from_db(tokens.integer(4))};
    const std::string model = tokens.text(1);
    if (SummaryFigures* bucket = bucket_at(tokens.integer(0))) {
      add_tokens(bucket->tokens_by_model[model], t);
    }
    // A model seen in several buckets comes back once per bucket, so its totals are added up, not
    // assigned.
    add_tokens(totals.tokens_by_model[model], t);
  }
  if (!tokens.ok()) return fail(tokens.error("summing the history"));

  // Grouped over the whole window, each kind comes back once, so plain assignment is enough below.
  Statement kinds(db_.get(),
                  "SELECT r.kind, SUM(r.count) FROM redactions r JOIN requests q "
                  "ON q.id = r.request_row WHERE q.time_ms >= ?1 AND q.time_ms < ?2 "
                  "GROUP BY r.kind");
  kinds.bind(1, from_ms);
  kinds.bind(2, to_ms);
  while (kinds.step()) totals.redactions_by_kind[kinds.text(0)] = from_db(kinds.integer(1));
  if (!kinds.ok()) return fail(kinds.error("summing the history"));

  Statement errors(db_.get(),
                   "SELECT error, COUNT(*) FROM requests WHERE time_ms >= ?1 AND time_ms < ?2 "
                   "AND error IS NOT NULL GROUP BY error");
  errors.bind(1, from_ms);
  errors.bind(2, to_ms);
  while (errors.step()) totals.errors_by_reason[errors.text(0)] = from_db(errors.integer(1));
  if (!errors.ok()) return fail(errors.error("summing the history"));

  // Percentiles need the values themselves, read in order; only this one number per row.
  Statement overhead(db_.get(),
                     "SELECT (time_ms - ?1) / ?3, overhead_ms FROM requests "
                     "WHERE time_ms >= ?1 AND time_ms < ?2 ORDER BY 1, 2");
  overhead.bind(1, from_ms);
  overhead.bind(2, to_ms);
  overhead.bind(3, bucket_ms);
  std::vector<double> all;
  std::vector<double> current;
  std::int64_t current_index = -1;
  // Writes the percentiles of the bucket just finished, then empties the list for the next. It
  // relies on the query's order: rows of a bucket arrive together, with their values ascending, as
  // percentile requires.
  auto close_bucket = [&] {
    if (SummaryFigures* bucket = bucket_at(current_index)) {
      bucket->overhead_ms_p50 = percentile(current, 0.50);
      bucket->overhead_ms_p95 = percentile(current, 0.95);
    }
    current.clear();
  };
  while (overhead.step()) {
    const std::int64_t index = overhead.integer(0);
    if (index != current_index) {
      close_bucket();
      current_index = index;
    }
    current.push_back(overhead.real(1));
    all.push_back(overhead.real(1));
  }
  if (!overhead.ok()) return fail(overhead.error("summing the history"));
  // The loop closes a bucket only when the next one begins, so the last is closed here. With no
  // rows the index is still -1 and nothing is written.
  close_bucket();
  // The values are sorted within each bucket but not across them: buckets holding 1, 9 and 2, 3
  // give 1, 9, 2, 3.
  std::sort(all.begin(), all.end());
  totals.overhead_ms_p50 = percentile(all, 0.50);
  totals.overhead_ms_p95 = percentile(all, 0.95);

  // TOTAL gives 0 for an empty table where SUM would give NULL. An aggregate without GROUP BY
  // always returns one row, so a step without a row means failure.
  Statement all_time(db_.get(),
                     "SELECT COUNT(*), TOTAL(input_tokens), TOTAL(output_tokens), "
                     "TOTAL(redaction_count), TOTAL(bytes_cut) FROM requests");
  if (!all_time.step()) return fail(all_time.error("summing the history"));
  out.all_time = {from_db(all_time.integer(0)), from_db(all_time.integer(1)),
                  from_db(all_time.integer(2)), from_db(all_time.integer(3)),
                  from_db(all_time.integer(4))};

  Statement last_status(db_.get(),
                        "SELECT status FROM requests WHERE answered_by = 'remote' "
                        "ORDER BY id DESC LIMIT 1");
  // No row is a valid outcome and leaves the field empty; the ok check that follows tells it apart
  // from a failed read.
  if (last_status.step()) out.last_remote_status = static_cast<unsigned>(last_status.integer(0));
  if (!last_status.ok()) return fail(last_status.error("summing the history"));
  Statement last_classifier(db_.get(),
                            "SELECT classifier FROM requests WHERE classifier IS NOT NULL "
                            "ORDER BY id DESC LIMIT 1");
  if (last_classifier.step()) out.last_classifier = last_classifier.text(0);
  if (!last_classifier.ok()) return fail(last_classifier.error("summing the history"));
  return out;
}

}  // namespace quillfen::history
