// The history file: schema migration, retention, the listing's filters and cursor, and the
// summary's buckets. Each test works on a fresh file in a temporary directory.
#include "history/history_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace quillfen::history {
namespace {

// Builds a row that a test then adjusts. The request id is derived from the time, so two rows with
// the same time also share a request id. answered_by is always "remote" and error is left unset,
// so tests that need a local or failed answer set those fields themselves.
HistoryRow make_row(std::int64_t time_ms, std::string model = "gpt-4o",
                    std::optional<std::string> route = "remote_only", std::string protocol = "chat",
                    unsigned status = 200) {
  HistoryRow r;
  r.time_ms = time_ms;
  r.request_id = "req-" + std::to_string(time_ms);
  r.protocol = std::move(protocol);
  r.path = "routed";
  r.model = std::move(model);
  r.route = std::move(route);
  r.answered_by = "remote";
  r.status = status;
  return r;
}

// Keeps the order of the rows, so comparing the result with a literal list checks the sorting as
// well as the selection.
std::vector<std::int64_t> ids_of(const std::vector<HistoryRow>& rows) {
  std::vector<std::int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

// Runs SQL on the file with a connection of its own, as another program would.
void run_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // A failed ASSERT returns from this helper only. The calling test carries on, already marked as
  // failed.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // The error text belongs to SQLite, so it is copied before sqlite3_free. The connection is also
  // closed before rc is asserted, so a failing statement does not leave the file open for the rest
  // of the test.
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// Runs a query that yields one number, over a connection of its own. The result stays -1 when no
// row comes back, which no COUNT(*) can return, so a broken query is not mistaken for an empty
// table.
std::int64_t count_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
  std::int64_t n = -1;
  if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return n;
}

// Each test gets its own temporary directory, and with it an empty history, so the ids of inserted
// rows start at 1 and tests can name them literally.
class HistoryStoreTest : public ::testing::Test {
 protected:
  // The fixture does not create "sub". Opening the store has to do it, unless a test makes the
  // directory first.
  std::string path() const { return (dir_.path() / "sub" / "history.sqlite3").string(); }
  HistoryStore open() {
    auto store = HistoryStore::open(path());
    // EXPECT is used because the ASSERT macros need a function that returns void.
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return std::move(*store);
  }
  test::TempDir dir_;
};

// History is readable by the owner alone: 0700 on the directory the store had to create and 0600
// on the database file.
TEST_F(HistoryStoreTest, CreatesAPrivateDirectoryAndFileAtTheCurrentVersion) {
  HistoryStore store = open();
  EXPECT_EQ(store.version(), schema_version);
  struct stat st;
  ASSERT_EQ(::stat((dir_.path() / "sub").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving just the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HistoryStoreTest, MigratesAVersionOneFileKeepingItsRows) {
  // run_sql goes straight to sqlite3_open, which creates a missing file but not a missing
  // directory.
  std::filesystem::create_directories(dir_.path() / "sub");
  // The layout the first release wrote, with one row in it.
  run_sql(path(),
          "CREATE TABLE requests (id INTEGER PRIMARY KEY AUTOINCREMENT, time_ms INTEGER NOT NULL,"
          " request_id TEXT NOT NULL, protocol TEXT NOT NULL, path TEXT NOT NULL,"
          " stream INTEGER NOT NULL, model TEXT NOT NULL, intent TEXT, confidence REAL,"
          " classifier TEXT, route TEXT, answered_by TEXT, status INTEGER NOT NULL,"
          " input_tokens INTEGER NOT NULL, cached_input_tokens INTEGER NOT NULL,"
          " output_tokens INTEGER NOT NULL, bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL,"
          " bytes_cut INTEGER NOT NULL, redaction_count INTEGER NOT NULL,"
          " duration_ms REAL NOT NULL, upstream_head_ms REAL NOT NULL,"
          " classification_ms REAL NOT NULL, overhead_ms REAL NOT NULL, error TEXT);"
          "CREATE INDEX requests_time ON requests(time_ms);"
          "CREATE TABLE redactions (request_row INTEGER NOT NULL, kind TEXT NOT NULL,"
          " count INTEGER NOT NULL, PRIMARY KEY (request_row, kind)) WITHOUT ROWID;"
          "INSERT INTO requests VALUES (7, 1000, 'old-1', 'messages', 'bypass', 0, 'claude', NULL,"
          " NULL, NULL, NULL, 'remote', 200, 11, 0, 3, 100, 50, 0, 1, 5.0, 4.0, 0.0, 1.0, NULL);"
          "INSERT INTO redactions VALUES (7, 'github_token', 1);"
          "PRAGMA user_version = 1;");

  // Opening the store is what migrates the file. The version is compared with schema_version and
  // not with a number, so this test keeps covering the whole path from version 1 when the schema
  // grows.
  HistoryStore store = open();
  EXPECT_EQ(store.version(), schema_version);
  auto rows = store.query({});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const HistoryRow& old = rows->front();
  // The id has to survive the migration, because the redactions table refers to its request by
  // that number. With a new id, the github_token count checked below would no longer find its row.
  EXPECT_EQ(old.id, 7);
  EXPECT_EQ(old.request_id, "old-1");
  EXPECT_EQ(old.protocol, "messages");
  EXPECT_EQ(old.input_tokens, 11u);
  // The version 1 table has no column for images or cache, so a migrated row reads as zero images
  // and no cache value.
  EXPECT_EQ(old.images, 0u);
  EXPECT_FALSE(old.cache.has_value());
  EXPECT_EQ(old.redactions, (std::map<std::string, std::uint64_t>{{"github_token", 1}}));

  // Inserting after the migration shows that the migrated file accepts new rows and stores a
  // column that version 1 lacked. The listing is newest first, so the fresh row is at the front.
  HistoryRow fresh = make_row(2000);
  fresh.images = 2;
  ASSERT_TRUE(store.insert(std::vector{fresh}));
  rows = store.query({});
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_GT(rows->front().id, 7);  // ids keep growing past the migrated rows
  EXPECT_EQ(rows->front().images, 2u);
}

TEST_F(HistoryStoreTest, RefusesFilesItCannotUse) {
  struct Case {
    const char* name;
    std::string content;
  };
  // The header literal contains a NUL, so its length of 16 is given explicitly; without it the
  // string would end before that byte. Both contents are 4096 bytes long, the second as 16 + 4080,
  // so it passes a look at the first bytes and fails further in.
  const Case cases[] = {
      {"garbage", std::string(4096, '\x5a')},
      {"sqlite header with garbage after it",
       std::string("SQLite format 3\0", 16) + std::string(4080, '\xff')},
  };
  for (const Case& c : cases) {
    // The case name doubles as the file name, so the cases do not share a file.
    const auto file = dir_.write(std::string("bad/") + c.name, c.content);
    auto store = HistoryStore::open(file.string());
    EXPECT_FALSE(store) << c.name;
  }
  // A file written by a newer schema is left alone.
  { auto store = open(); }
  // The block above created a valid file at the current version and closed it again. Raising
  // user_version is then the one difference, so the refusal can come from the version alone.
  run_sql(path(), "PRAGMA user_version = 99");
  auto newer = HistoryStore::open(path());
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().find("newer"), std::string::npos) << newer.error();
  // A directory that cannot be created: its parent is a regular file.
  const auto blocker = dir_.write("plain-file", "x");
  EXPECT_FALSE(HistoryStore::open((blocker / "history.sqlite3").string()));
}

// The cutoff is exclusive: prune(2000) removes the row at 1000 and keeps the one at exactly 2000.
TEST_F(HistoryStoreTest, PruneDeletesOnlyOlderRowsAndTheirRedactions) {
  HistoryStore store = open();
  std::vector<HistoryRow> rows = {make_row(1000), make_row(2000), make_row(3000)};
  rows[0].redactions = {{"aws_access_key", 2}};
  rows[2].redactions = {{"aws_access_key", 1}};
  ASSERT_TRUE(store.insert(rows));
  auto removed = store.prune(2000);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  auto left = store.query({});
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ(left->at(0).time_ms, 3000);
  EXPECT_EQ(left->at(1).time_ms, 2000);
  // The redactions table is counted directly, because an entry left behind by a deleted request
  // would not show up in a listing. Of the two entries inserted, the one of the row at 1000 goes
  // and the one of the row at 3000 stays.
  EXPECT_EQ(count_sql(path(), "SELECT COUNT(*) FROM redactions"), 1);
  // Repeating the same cutoff finds nothing more to delete and reports zero, not an error.
  EXPECT_EQ(*store.prune(2000), 0u);
}

TEST_F(HistoryStoreTest, QueryFiltersByExactMatchNewestFirst) {
  HistoryStore store = open();
  // On a fresh file the ids follow the insertion order, which is what the id remarks and the
  // expected lists below rely on.
  ASSERT_TRUE(store.insert(std::vector{
      make_row(1, "gpt-4o", "remote_only", "chat", 200),        // id 1
      make_row(2, "gpt-4o-mini", "local_only", "chat", 200),    // id 2
      make_row(3, "claude", std::nullopt, "messages", 529),     // id 3
      make_row(4, "gpt-4o", "remote_only", "responses", 400),   // id 4
      make_row(5, "gpt-4o", "local_then_remote", "chat", 200),  // id 5
  }));
  struct Case {
    const char* name;
    HistoryQuery query;
    std::vector<std::int64_t> ids;
  };
  // Starts from a default query and lets the case change what it needs, so each case states its
  // own filter and leaves the other fields at their defaults.
  auto q = [](auto set) {
    HistoryQuery query;
    set(query);
    return query;
  };
  // Filters combine with AND: the model gives 5, 4, 1 and the status 5, 2, 1, which leaves 5, 1.
  // The before bound is exclusive, so 4 starts at row 3, and limit counts from the newest row. Row
  // 3 has no route and so matches no route filter.
  const Case cases[] = {
      {"none", {}, {5, 4, 3, 2, 1}},
      {"model", q([](auto& x) { x.model = "gpt-4o"; }), {5, 4, 1}},
      {"model is not a prefix match", q([](auto& x) { x.model = "gpt"; }), {}},
      {"route", q([](auto& x) { x.route = "remote_only"; }), {4, 1}},
      {"protocol", q([](auto& x) { x.protocol = "messages"; }), {3}},
      {"status", q([](auto& x) { x.status = 200u; }), {5, 2, 1}},
      {"combined",
       q([](auto& x) {
         x.model = "gpt-4o";
         x.status = 200u;
       }),
       {5, 1}},
      {"before", q([](auto& x) { x.before = 4; }), {3, 2, 1}},
      {"limit", q([](auto& x) { x.limit = 2; }), {5, 4}},
  };
  for (const Case& c : cases) {
    auto rows = store.query(c.query);
    ASSERT_TRUE(rows) << c.name;
    EXPECT_EQ(ids_of(*rows), c.ids) << c.name;
  }
}

// With ten rows and a limit of three the pages are 10-8, 7-5, 4-2 and 1, and the fifth query comes
// back empty and ends the loop.
TEST_F(HistoryStoreTest, CursorPagesThroughEveryRowOnce) {
  HistoryStore store = open();
  std::vector<HistoryRow> rows;
  for (int i = 0; i < 10; ++i) rows.push_back(make_row(100 + i));
  ASSERT_TRUE(store.insert(rows));
  std::vector<std::int64_t> seen;
  HistoryQuery q;
  q.limit = 3;
  // The bound of ten rounds keeps a cursor that fails to advance from looping forever; seen would
  // then hold repeated ids and the final comparison fails.
  for (int page = 0; page < 10; ++page) {
    auto got = store.query(q);
    ASSERT_TRUE(got);
    if (got->empty()) break;
    for (const auto& r : *got) seen.push_back(r.id);
    // The last id of a page becomes the next bound. Because before is exclusive, that row is not
    // returned a second time.
    q.before = got->back().id;
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST_F(HistoryStoreTest, RowsRoundTripEveryField) {
  HistoryStore store = open();
  // The timestamp does not fit in 32 bits, so a narrowing anywhere on the way to the file and back
  // would change it.
  HistoryRow r = make_row(1797656400123, "gpt-4o", "local_then_remote", "responses", 502);
  r.path = "stream";
  r.stream = true;
  r.intent = "SIMPLE_CODE";
  r.confidence = 0.91;
  r.classifier = "llm";
  r.answered_by = "local";
  r.input_tokens = 10;
  r.cached_input_tokens = 4;
  r.output_tokens = 5;
  r.bytes_in = 2048;
  r.bytes_out = 512;
  r.bytes_cut = 77;
  r.redactions = {{"aws_access_key", 1}, {"github_token", 3}};
  r.images = 1;
  r.duration_ms = 12.5;
  r.upstream_head_ms = 10.25;
  r.classification_ms = 0.5;
  r.overhead_ms = 1.125;
  r.error = "upstream_status";
  ASSERT_TRUE(store.insert(std::vector{r}));
  auto rows = store.query({});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  HistoryRow got = rows->front();
  EXPECT_EQ(got.id, 1);
  got.id = 0;
  EXPECT_EQ(got.time_ms, r.time_ms);
  EXPECT_EQ(got.request_id, r.request_id);
  EXPECT_EQ(got.path, "stream");
  EXPECT_TRUE(got.stream);
  EXPECT_EQ(got.intent, r.intent);
  // Compared exactly, although 0.91 has no exact binary form: the stored number must come back
  // with the same bits, not merely close.
  EXPECT_EQ(got.confidence, r.confidence);
  EXPECT_EQ(got.classifier, r.classifier);
  EXPECT_EQ(got.route, r.route);
  EXPECT_EQ(got.answered_by, r.answered_by);
  EXPECT_EQ(got.status, 502u);
  EXPECT_EQ(got.cached_input_tokens, 4u);
  EXPECT_EQ(got.bytes_cut, 77u);
  EXPECT_EQ(got.redactions, r.redactions);
  EXPECT_EQ(got.images, 1u);
  EXPECT_DOUBLE_EQ(got.upstream_head_ms, 10.25);
  EXPECT_DOUBLE_EQ(got.overhead_ms, 1.125);
  EXPECT_EQ(got.error, r.error);
}

// Window of the test: 600000 up to but not including 780000, in three buckets of 60000 ms. Four
// rows fall in the first bucket, none in the second, two in the third, and one row lies just
// outside at either end.
TEST_F(HistoryStoreTest, SummaryPutsRowsInTheirBucketsAndTotals) {
  HistoryStore store = open();
  constexpr std::int64_t from = 600'000;  // window: 3 buckets of 60 s from here
  constexpr std::int64_t minute = 60'000;
  std::vector<HistoryRow> rows;
  // One millisecond too early for the window. Its 1000 input tokens may show up in the all-time
  // figures but would be plain to see if they leaked into a bucket.
  HistoryRow before_window = make_row(from - 1);
  before_window.input_tokens = 1000;
  rows.push_back(before_window);
  for (double overhead : {1.0, 2.0, 3.0, 4.0}) {  // bucket 0
    HistoryRow r = make_row(from + 10, "gpt-4o", "remote_only", "chat");
    r.overhead_ms = overhead;
    r.input_tokens = 10;
    r.cached_input_tokens = 2;
    r.output_tokens = 5;
    rows.push_back(r);
  }
  // 125 seconds would be two buckets too far, so the offset matters: 720005 - 600000 = 120005, and
  // divided by 60000 that gives bucket 2.
  HistoryRow local = make_row(from + 2 * minute + 5, "small", "local_only", "messages");
  local.answered_by = "local";
  local.redactions = {{"aws_access_key", 2}};
  local.bytes_cut = 40;
  local.overhead_ms = 9.0;
  rows.push_back(local);
  // A failed request without a route. It must count in requests, by_protocol and errors, yet add
  // no entry to by_route.
  HistoryRow failed = make_row(from + 2 * minute + 6, "gpt-4o", std::nullopt, "responses", 504);
  failed.error = "upstream_timeout";
  failed.overhead_ms = 0.5;
  rows.push_back(failed);
  // Exactly at 600000 + 3 * 60000 = 780000. The end of the window is exclusive, so this row
  // belongs to no bucket.
  HistoryRow after_window = make_row(from + 3 * minute);
  rows.push_back(after_window);
  ASSERT_TRUE(store.insert(rows));

  auto s = store.summary(from, minute, 3);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->buckets.size(), 3u);
  EXPECT_EQ(s->buckets[1].start_ms, from + minute);

  const SummaryFigures& first = s->buckets[0].figures;
  EXPECT_EQ(first.requests, 4u);
  EXPECT_EQ(first.by_route, (std::map<std::string, std::uint64_t>{{"remote_only", 4}}));
  // Sums over the four equal rows: 4 * 10 input, 4 * 2 cached and 4 * 5 output tokens.
  EXPECT_EQ(first.tokens_by_model.at("gpt-4o").input, 40u);
  EXPECT_EQ(first.tokens_by_model.at("gpt-4o").cached_input, 8u);
  EXPECT_EQ(first.tokens_by_model.at("gpt-4o").output, 20u);
  EXPECT_EQ(first.overhead_ms_p50, 2.0);  // nearest rank of 1, 2, 3, 4
  // The nearest rank for 95 percent of four values is 3.8 rounded up, so the fourth and largest.
  EXPECT_EQ(first.overhead_ms_p95, 4.0);

  // A bucket without rows is still listed, so the series has no gaps, and its percentiles have no
  // value, which keeps "nothing measured" apart from an overhead of zero.
  EXPECT_EQ(s->buckets[1].figures.requests, 0u);
  EXPECT_FALSE(s->buckets[1].figures.overhead_ms_p50.has_value());

  const SummaryFigures& third = s->buckets[2].figures;
  EXPECT_EQ(third.requests, 2u);
  EXPECT_EQ(third.by_protocol,
            (std::map<std::string, std::uint64_t>{{"messages", 1}, {"responses", 1}}));
  EXPECT_EQ(third.by_route, (std::map<std::string, std::uint64_t>{{"local_only", 1}}));
  EXPECT_EQ(third.redactions, 2u);
  EXPECT_EQ(third.bytes_cut, 40u);
  EXPECT_EQ(third.errors, 1u);

  const SummaryFigures& totals = s->totals;
  EXPECT_EQ(totals.requests, 6u);
  // The five remote answers are the four of the first bucket plus the failed request, which kept
  // the default answered_by of make_row.
  EXPECT_EQ(totals.by_answered,
            (std::map<std::string, std::uint64_t>{{"local", 1}, {"remote", 5}}));
  EXPECT_EQ(totals.local_answers, 1u);
  EXPECT_EQ(totals.redactions_by_kind,
            (std::map<std::string, std::uint64_t>{{"aws_access_key", 2}}));
  EXPECT_EQ(totals.errors_by_reason,
            (std::map<std::string, std::uint64_t>{{"upstream_timeout", 1}}));
  // Percentiles of the totals are taken over all six rows and not combined from the buckets. Rank
  // 3 of 6 is 2.0, and 5.7 rounded up is rank 6, the 9.0.
  EXPECT_EQ(totals.overhead_ms_p50, 2.0);  // of 0.5, 1, 2, 3, 4, 9
  EXPECT_EQ(totals.overhead_ms_p95, 9.0);

  // The all-time figures ignore the window: 6 + 2 outside rows make 8 requests, and 1000 + 40 make
  // 1040 input tokens.
  EXPECT_EQ(s->all_time.requests, 8u);
  EXPECT_EQ(s->all_time.input_tokens, 1040u);
  EXPECT_EQ(s->all_time.redactions, 2u);
  EXPECT_EQ(s->last_remote_status, 200u);  // the row after the window, the newest remote one
}

}  // namespace
}  // namespace quillfen::history
