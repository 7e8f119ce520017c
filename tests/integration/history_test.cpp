// The request history on the real binary: one row per chat, Messages and Responses request on
// each path (routed, bypass, stream) over HTTP/1.1 and HTTP/2, kept across restarts, pruned by
// retention, listed and summed by /api/history and /api/summary, guarded against other hosts
// and origins, never holding content or credentials, and never in the way of a request (an
// unusable file, a full queue).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "chat_support.hpp"
#include "support/metrics_scrape.hpp"

namespace quillfen::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Planted in every request body and header; must never reach the history file.
const std::string content_marker = "zq-content-marker-7781";
// Sent by send() as the bearer token, and for Messages as x-api-key too. The first test ends by
// searching the database files for it.
const std::string auth_marker = "sk-history-auth-4242";

// Its usage, 11 and 5, differs from the 7 and 3 of the streamed answer, so a row shows which of
// the two it was counted from.
const std::string chat_answer =
    R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
    R"("content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":11,"completion_tokens":5}})";
// Usage comes in a late event with an empty choices array, so the token counts are found only if
// the stream is read beyond its content.
const std::vector<std::string> chat_events = {
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\n",
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n\n",
    "data: [DONE]\n\n"};
// In this protocol input_tokens leaves out the cached part. The history adds the two: 12 + 100
// gives the 112 expected below.
const std::string messages_answer =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[{"type":)"
    R"("text","text":"hi"}],"stop_reason":"end_turn","usage":{"input_tokens":12,)"
    R"("cache_read_input_tokens":100,"output_tokens":7}})";
// Output tokens appear twice, 1 at the start and 42 in the delta. The later figure is a running
// total that replaces the first, so the row must say 42 and not 43.
const std::vector<std::string> messages_events = {
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_2\","
    "\"type\":\"message\",\"role\":\"assistant\",\"content\":[],\"model\":\"claude-x\","
    "\"usage\":{\"input_tokens\":10,\"cache_read_input_tokens\":20,\"output_tokens\":1}}}\n\n",
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
    "\"end_turn\"},\"usage\":{\"output_tokens\":42}}\n\n",
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"};
// Here input_tokens already contains the cached ones: 30 of the 40 are cached, and nothing is to
// be added.
const std::string responses_answer =
    R"({"id":"resp_1","object":"response","status":"completed","model":"gpt-r","output":[],)"
    R"("usage":{"input_tokens":40,"input_tokens_details":{"cached_tokens":30},"output_tokens":6}})";
// Usage sits inside the response object of the completed event. The 25 input tokens include the 5
// cached ones, so the row keeps 25.
const std::vector<std::string> responses_events = {
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"sequence_number\":0,"
    "\"response\":{\"id\":\"resp_2\",\"object\":\"response\",\"status\":\"completed\","
    "\"output\":[],\"usage\":{\"input_tokens\":25,\"input_tokens_details\":{\"cached_tokens\":5},"
    "\"output_tokens\":9}}}\n\n"};

// One fake upstream for the three protocols, each answer carrying a request id.
void upstream(const RecordedRequest& r, FakeConnection& c) {
  // A plain text search that relies on compact JSON, as json::serialize writes it; a space after
  // the colon would make the fake answer without streaming.
  const bool stream = r.body.find("\"stream\":true") != std::string::npos;
  const std::string& whole = r.target.starts_with("/v1/messages")    ? messages_answer
                             : r.target.starts_with("/v1/responses") ? responses_answer
                                                                     : chat_answer;
  const auto& events = r.target.starts_with("/v1/messages")    ? messages_events
                       : r.target.starts_with("/v1/responses") ? responses_events
                                                               : chat_events;
  // The header that carries the id has another name for Messages, yet its value must land in the
  // same request_id field of the row.
  const std::vector<std::pair<std::string, std::string>> id = {
      {r.target.starts_with("/v1/messages") ? "request-id" : "x-request-id", "up-req-1"}};
  // Tested before the stream flag, so a message holding this word gets a plain 502 even when it
  // asked for a stream.
  if (r.body.find("fail502") != std::string::npos) {
    c.write(http_response(502, "application/json", R"({"error":{"message":"down"}})", id));
  } else if (stream) {
    c.write(chunked_head(200, "text/event-stream", id));
    for (const auto& e : events) c.write(chunk(e));
    c.write(last_chunk());
  } else {
    c.write(http_response(200, "application/json", whole, id));
  }
}

enum class Protocol { Chat, Messages, Responses };

// These strings are compared with the protocol field of the rows and also form the model names, so
// they must match the server's spelling.
const char* protocol_name(Protocol p) {
  return p == Protocol::Chat ? "chat" : p == Protocol::Messages ? "messages" : "responses";
}

// Builds the smallest body each protocol takes: Responses has its text in input, the other two in
// a messages array. The stream key is left out when false, which is the default in these
// protocols.
std::string request_body(Protocol p, const std::string& model, const std::string& text,
                         bool stream) {
  json::object body{{"model", model}};
  if (p == Protocol::Responses) {
    body["input"] = text;
  } else {
    body["messages"] = json::array{json::object{{"role", "user"}, {"content", text}}};
  }
  // The Messages API requires this field.
  if (p == Protocol::Messages) body["max_tokens"] = 64;
  if (stream) body["stream"] = true;
  return json::serialize(body);
}

// Returns once the client has the answer, which can be before the row is in the database; tests
// that read rows from a running server go through wait_for_rows.
HttpResult send(const QuillfenServer& server, Protocol p, const std::string& model,
                const std::string& text, bool stream, bool bypass, bool http2) {
  RequestOptions options;
  options.method = "POST";
  options.http2 = http2;
  options.headers = {"Content-Type: application/json", "Authorization: Bearer " + auth_marker};
  if (p == Protocol::Messages) {
    options.headers.push_back("x-api-key: " + auth_marker);
    options.headers.push_back("anthropic-version: 2023-06-01");
  }
  if (bypass) options.headers.push_back("x-quillfen-bypass: true");
  options.body = request_body(p, model, text, stream);
  const char* path = p == Protocol::Chat       ? "/v1/chat/completions"
                     : p == Protocol::Messages ? "/v1/messages"
                                               : "/v1/responses";
  return http_request(server.url(path), options);
}

HttpResult get(const QuillfenServer& server, const std::string& target,
               std::vector<std::string> headers = {}) {
  RequestOptions options;
  options.headers = std::move(headers);
  return http_request(server.url(target), options);
}

// The status check is not fatal, so an error answer is still parsed, and a body that is not JSON
// throws, which googletest reports as a failure of the test.
json::object get_json(const QuillfenServer& server, const std::string& target) {
  auto r = get(server, target);
  EXPECT_EQ(r.status, 200) << target << ": " << r.body;
  return json::parse(r.body).as_object();
}

// The rows are written by a thread of their own: wait until `count` have been committed.
json::array wait_for_rows(const QuillfenServer& server, std::size_t count,
                          const std::string& filter = "") {
  // Declared outside the loop so that the last listing is returned even when the wait runs out,
  // after 200 tries of 50 ms or about ten seconds. The caller has to check the size itself.
  json::array rows;
  for (int i = 0; i < 200; ++i) {
    // 500 is the largest limit the endpoint accepts. A filter is appended to the query as it is,
    // so it has to begin with "&".
    rows = get_json(server, "/api/history?limit=500" + filter).at("rows").as_array();
    // More rows than asked for end the wait too; an exact size check in the caller then catches
    // the surplus.
    if (rows.size() >= count) break;
    std::this_thread::sleep_for(50ms);
  }
  return rows;
}

// Points the Messages upstream at the same fake as the rest. It assigns server_yaml, so a test
// that needs another server setting must append to the result. The history lines are nested under
// their key by the indentation the caller gives them.
QuillfenConfig history_config(const FakeHttpServer& up, const FakeHttpServer* llm,
                              const std::string& history_yaml) {
  QuillfenConfig config = config_for(up, llm);
  config.server_yaml = "  anthropic-upstream-url: \"" + up.base_url() + "/v1\"\n";
  config.extra_yaml = "history:\n" + history_yaml;
  return config;
}

// A file that cannot be opened yields an empty string, so searching for a marker in a side file
// that does not exist passes.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Ends the process the orderly way and waits for it, so queued rows are written and its output is
// complete before a test goes on. A failed assertion leaves this helper only; the calling test
// continues.
void stop(QuillfenServer& server) {
  server.process().signal(SIGTERM);
  ASSERT_EQ(server.process().wait(), 0) << server.process().stdout_text();
}

// Opens its own connection to the database, so it is called while the server is stopped.
void run_sql(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // Copied before the buffer is released, since SQLite owns that memory and wants it back through
  // sqlite3_free, which accepts null.
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  // Closed before the result is asserted, because the assertion returns from the function on
  // failure.
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The answered row of a protocol and path.
const json::object* find_row(const json::array& rows, const std::string& protocol,
                             const std::string& path) {
  // The status matters because the failed chat request also took the bypass path; listed newest
  // first, it would be found before the answered one. The result points into rows and is valid
  // while that array is unchanged.
  for (const auto& v : rows) {
    const auto& row = v.as_object();
    if (row.at("protocol").as_string() == protocol && row.at("path").as_string() == path &&
        row.at("status").as_int64() == 200) {
      return &row;
    }
  }
  return nullptr;
}

TEST(History, RowsForEveryProtocolAndPathSurviveRestartsAndRetention) {
  FakeHttpServer up(upstream);
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  TempDir data;
  // The directory "h" does not exist yet, so the server has to create it along with the file.
  const auto db = data.path() / "h" / "history.sqlite3";
  const std::string history_yaml = "  path: \"" + db.string() + "\"\n  retention-days: 30\n";
  // Held by pointer because the test later stops this server and starts another on the same
  // database.
  auto server = std::make_unique<QuillfenServer>(history_config(up, &llm, history_yaml));

  struct Sent {
    Protocol protocol;
    const char* path;
    bool http2;
  };
  // Three protocols times three paths, with the HTTP versions mixed so that each protocol is sent
  // over both.
  const Sent sent[] = {
      {Protocol::Chat, "routed", false},      {Protocol::Chat, "bypass", true},
      {Protocol::Chat, "stream", false},      {Protocol::Messages, "routed", true},
      {Protocol::Messages, "bypass", false},  {Protocol::Messages, "stream", true},
      {Protocol::Responses, "routed", false}, {Protocol::Responses, "bypass", true},
      {Protocol::Responses, "stream", false},
  };
  // Body sizes as the client received them, keyed like "chat/routed", to be compared with
  // bytes_out in the rows.
  std::map<std::string, std::size_t> answer_bytes;
  for (const Sent& s : sent) {
    const std::string path = s.path;
    const std::string model = std::string("model-") + protocol_name(s.protocol);
    // Path decides the flags: "stream" sets the stream key, "bypass" adds the header, and "routed"
    // does neither, which leaves the request to the classifier.
    auto r = send(*server, s.protocol, model, "design it " + content_marker, path == "stream",
                  path == "bypass", s.http2);
    ASSERT_EQ(r.status, 200) << protocol_name(s.protocol) << " " << path << ": " << r.body;
    answer_bytes[std::string(protocol_name(s.protocol)) + "/" + path] = r.body.size();
  }
  // A failed upstream call is recorded too, with its reason.
  ASSERT_EQ(send(*server, Protocol::Chat, "model-chat", "fail502", false, true, false).status, 502);

  // Nine answered requests and the failed one.
  json::array rows = wait_for_rows(*server, 10);
  ASSERT_EQ(rows.size(), 10u);
  for (const Sent& s : sent) {
    const std::string protocol = protocol_name(s.protocol);
    const std::string path = s.path;
    SCOPED_TRACE(protocol + " " + path);
    const json::object* row = find_row(rows, protocol, path);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->at("model").as_string(), "model-" + protocol);
    EXPECT_EQ(row->at("status").as_int64(), 200);
    EXPECT_EQ(row->at("stream").as_bool(), path == "stream");
    EXPECT_EQ(row->at("request_id").as_string(), "up-req-1");
    EXPECT_EQ(row->at("answered_by").as_string(), "remote");
    EXPECT_TRUE(row->at("error").is_null());
    EXPECT_GT(row->at("bytes_in").as_int64(), 0);
    // Has to equal the body the client read; for a streamed answer that is all its events
    // together.
    EXPECT_EQ(row->at("bytes_out").as_int64(),
              static_cast<std::int64_t>(answer_bytes.at(protocol + "/" + path)));
    EXPECT_GT(row->at("output_tokens").as_int64(), 0);
    EXPECT_TRUE(row->at("time").as_string().ends_with("Z"));
    // Only a routed request is classified here, so the other two paths must leave route and intent
    // null instead of inventing a value.
    if (path == "routed") {
      EXPECT_EQ(row->at("route").as_string(), "remote_only");
      EXPECT_EQ(row->at("intent").as_string(), "ARCHITECTURE");
      EXPECT_EQ(row->at("classifier").as_string(), "llm");
    } else {
      EXPECT_TRUE(row->at("route").is_null());
      EXPECT_TRUE(row->at("intent").is_null());
    }
  }
  // Usage as each protocol reports it: input includes the cached part.
  EXPECT_EQ(find_row(rows, "chat", "stream")->at("input_tokens").as_int64(), 7);
  EXPECT_EQ(find_row(rows, "chat", "stream")->at("output_tokens").as_int64(), 3);
  // 12 uncached plus 100 cached input tokens.
  EXPECT_EQ(find_row(rows, "messages", "routed")->at("input_tokens").as_int64(), 112);
  EXPECT_EQ(find_row(rows, "messages", "routed")->at("cached_input_tokens").as_int64(), 100);
  EXPECT_EQ(find_row(rows, "messages", "stream")->at("output_tokens").as_int64(), 42);
  EXPECT_EQ(find_row(rows, "responses", "stream")->at("input_tokens").as_int64(), 25);
  EXPECT_EQ(find_row(rows, "responses", "stream")->at("cached_input_tokens").as_int64(), 5);
  const json::object& failed = rows.at(0).as_object();  // newest first
  EXPECT_EQ(failed.at("status").as_int64(), 502);
  EXPECT_EQ(failed.at("error").as_string(), "upstream_status");

  // Filters and the cursor.
  struct Filter {
    std::string query;
    std::size_t rows;
  };
  // The model is matched whole: "model-chat" finds its three answered rows and the failed one,
  // while the mere prefix "model" finds none. Filters given together must all hold, so chat with
  // status 200 leaves three.
  const Filter filters[] = {
      {"&protocol=messages", 3},
      {"&route=remote_only", 3},
      {"&status=200", 9},
      {"&status=502", 1},
      {"&model=model-chat", 4},
      {"&model=model", 0},
      {"&protocol=chat&status=200", 3},
  };
  for (const Filter& f : filters) {
    auto got = get_json(*server, "/api/history?limit=500" + f.query).at("rows").as_array();
    EXPECT_EQ(got.size(), f.rows) << f.query;
  }
  std::vector<std::int64_t> paged;
  std::string cursor;
  // Ten rows at four a page come as 4, 4 and 2. The bound of five pages keeps a cursor that never
  // becomes null from looping forever.
  for (int page = 0; page < 5; ++page) {
    auto body = get_json(*server, "/api/history?limit=4" + cursor);
    for (const auto& row : body.at("rows").as_array()) paged.push_back(row.at("id").as_int64());
    if (body.at("next_before").is_null()) break;
    cursor = "&before=" + std::to_string(body.at("next_before").as_int64());
  }
  // A row repeated or skipped at a page border changes this count; the loop after it also checks
  // the order against the unpaged listing.
  ASSERT_EQ(paged.size(), 10u);
  for (std::size_t i = 0; i < paged.size(); ++i)
    EXPECT_EQ(paged[i], rows.at(i).at("id").as_int64());

  // Summaries over each window.
  struct Window {
    std::string query;
    std::string name;
    std::int64_t bucket_seconds;
    std::size_t buckets;
  };
  // Width times number gives the window: 60 x 60 is one hour, 900 x 96 is 24 hours and 7200 x 84
  // is seven days, all in seconds. The first entry shows that one hour is the default.
  const Window windows[] = {{"", "1h", 60, 60},
                            {"?window=1h", "1h", 60, 60},
                            {"?window=24h", "24h", 900, 96},
                            {"?window=7d", "7d", 7200, 84}};
  for (const Window& w : windows) {
    SCOPED_TRACE(w.name);
    auto s = get_json(*server, "/api/summary" + w.query);
    EXPECT_EQ(s.at("window").as_string(), w.name);
    EXPECT_EQ(s.at("bucket_seconds").as_int64(), w.bucket_seconds);
    EXPECT_EQ(s.at("buckets").as_array().size(), w.buckets);
    EXPECT_EQ(s.at("to_ms").as_int64() - s.at("from_ms").as_int64(),
              w.bucket_seconds * 1000 * static_cast<std::int64_t>(w.buckets));
    const auto& totals = s.at("totals").as_object();
    // All requests were sent moments ago, so even the shortest window holds the full ten.
    EXPECT_EQ(totals.at("requests").as_int64(), 10);
    EXPECT_EQ(totals.at("by_protocol").as_object().at("messages").as_int64(), 3);
    EXPECT_EQ(totals.at("by_route").as_object().at("remote_only").as_int64(), 3);
    EXPECT_EQ(totals.at("errors_by_reason").as_object().at("upstream_status").as_int64(), 1);
    // The routed and bypass answers report 100 cached tokens each and the streamed one 20.
    EXPECT_EQ(
        totals.at("tokens_by_model").as_object().at("model-messages").at("cached_input").as_int64(),
        100 + 20 + 100);
    // Adding up the buckets shows that no row falls between two of them or is counted twice.
    std::int64_t bucket_requests = 0;
    for (const auto& b : s.at("buckets").as_array()) bucket_requests += b.at("requests").as_int64();
    EXPECT_EQ(bucket_requests, 10);
    EXPECT_EQ(s.at("all_time").at("requests").as_int64(), 10);
    // The failing request was sent last, so its status is the latest the upstream gave.
    EXPECT_EQ(s.at("state").at("upstream").at("last_status").as_int64(), 502);
    EXPECT_EQ(s.at("state").at("history").at("path").as_string(), db.string());
    EXPECT_EQ(s.at("state").at("local_llm").at("last_source").as_string(), "llm");
  }

  // Restart: the rows are still there; a row past retention, planted while Quillfen was down,
  // is gone once it starts again.
  stop(*server);
  // 31 days back, one more than the 30 days kept. The LL makes the product 64 bits wide:
  // 2,678,400,000 ms does not fit in a 32-bit int.
  const auto old_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() -
                      31LL * 24 * 3600 * 1000;
  // Writes to the table directly and names its columns, so a change of the schema has to be
  // repeated here.
  run_sql(db,
          "INSERT INTO requests (time_ms, request_id, protocol, path, stream, model, status, "
          "input_tokens, cached_input_tokens, output_tokens, bytes_in, bytes_out, bytes_cut, "
          "redaction_count, duration_ms, upstream_head_ms, classification_ms, overhead_ms) "
          "VALUES (" +
              std::to_string(old_ms) +
              ", 'planted-old', 'chat', 'routed', 0, "
              "'old-model', 200, 1, 0, 1, 1, 1, 0, 0, 1, 1, 0, 1)");
  // The new server starts before the assignment destroys the old object; that is fine for the
  // database because stop has already ended the old process.
  server = std::make_unique<QuillfenServer>(history_config(up, &llm, history_yaml));
  // Read without waiting: the old rows are already on disk, and the expired one must be gone by
  // the time the server answers.
  rows = get_json(*server, "/api/history?limit=500").at("rows").as_array();
  EXPECT_EQ(rows.size(), 10u);
  EXPECT_EQ(get_json(*server, "/api/history?model=old-model").at("rows").as_array().size(), 0u);
  // Ten and not eleven: the expired row must not count in the all-time sum either.
  EXPECT_EQ(get_json(*server, "/api/summary").at("all_time").at("requests").as_int64(), 10);

  // Nothing of the content or the credentials is anywhere in the files.
  stop(*server);
  // SQLite may keep recent pages in the -wal file next to the database, so looking at the main
  // file alone could miss them.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string bytes = read_bytes(db.string() + suffix);
    EXPECT_EQ(bytes.find(content_marker), std::string::npos) << suffix;
    EXPECT_EQ(bytes.find(auth_marker), std::string::npos) << suffix;
  }
}

TEST(History, BadParametersGet400) {
  FakeHttpServer up(upstream);
  TempDir data;
  QuillfenServer server(
      history_config(up, nullptr, "  path: \"" + (data.path() / "h.sqlite3").string() + "\"\n"));
  // Covers the values just outside the range of limit, 0 and 501, as well as text where a number
  // is due, numbers out of range, and names outside the known routes, protocols and windows.
  const char* bad[] = {
      "/api/history?limit=0",      "/api/history?limit=501",   "/api/history?limit=ten",
      "/api/history?limit=-1",     "/api/history?before=abc",  "/api/history?before=0",
      "/api/history?status=ok",    "/api/history?status=2000", "/api/history?route=somewhere",
      "/api/history?protocol=ftp", "/api/summary?window=2h",   "/api/summary?window=",
  };
  for (const char* target : bad) {
    auto r = get(server, target);
    if (std::string(target) == "/api/summary?window=") {
      EXPECT_EQ(r.status, 200) << target;  // an empty value is the default window
      continue;
    }
    EXPECT_EQ(r.status, 400) << target;
    auto body = json::parse(r.body).as_object();
    EXPECT_EQ(body.at("error").at("type").as_string(), "invalid_request_error") << target;
    EXPECT_FALSE(body.at("error").at("message").as_string().empty()) << target;
  }
  // The limits 1 and 500 are the accepted ends of the range. A filter that matches no row, or a
  // model name with an encoded space, is still a valid question and gets 200.
  for (const char* good : {"/api/history?limit=1", "/api/history?limit=500&before=3&status=200",
                           "/api/history?route=cached&protocol=responses&model=a%20b"}) {
    EXPECT_EQ(get(server, good).status, 200) << good;
  }
}

TEST(History, PrivateEndpointsRefuseOtherHostsAndOrigins) {
  FakeHttpServer up(upstream);
  TempDir data;
  QuillfenServer server(
      history_config(up, nullptr, "  path: \"" + (data.path() / "h.sqlite3").string() + "\"\n"));
  const std::string port = std::to_string(server.port());
  for (const char* target : {"/api/history", "/api/summary"}) {
    SCOPED_TRACE(target);
    // An explicit Host replaces the one the client would send, so the request reaches this server
    // under a foreign name, as it would after a DNS rebinding.
    auto foreign = get(server, target, {"Host: attacker.example:" + port});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(json::parse(foreign.body).at("error").at("type").as_string(), "forbidden");
    EXPECT_EQ(get(server, target, {"Host: attacker.example"}).status, 403);
    EXPECT_EQ(get(server, target, {"Host: localhost:" + port}).status, 200);
    // Not the address the server was called on, but still in the loopback range, so it is
    // accepted.
    EXPECT_EQ(get(server, target, {"Host: 127.0.0.2:" + port}).status, 200);

    // The default "*" does not open them to other web pages.
    auto cross = get(server, target, {"Origin: http://evil.example"});
    // The request itself is answered, since its Host is local; without the allow header a browser
    // keeps the answer from the page that asked.
    EXPECT_EQ(cross.status, 200);
    EXPECT_FALSE(cross.header("access-control-allow-origin").has_value());
    RequestOptions preflight;
    preflight.method = "OPTIONS";
    preflight.headers = {"Origin: http://evil.example", "Access-Control-Request-Method: GET"};
    // The refusal comes at the preflight, unlike on the chat path, where the general policy
    // answers 200.
    EXPECT_EQ(http_request(server.url(target), preflight).status, 403);
  }
  // Over HTTP/2 the :authority is the host.
  RequestOptions h2;
  h2.http2 = true;
  EXPECT_EQ(http_request(server.url("/api/history"), h2).status, 200);
  // /stats keeps the configured policy.
  auto stats = get(server, "/stats", {"Origin: http://evil.example"});
  EXPECT_EQ(stats.header("access-control-allow-origin"), "*");
}

TEST(History, ListedOriginGetsCorsHeaders) {
  FakeHttpServer up(upstream);
  TempDir data;
  QuillfenConfig config =
      history_config(up, nullptr, "  path: \"" + (data.path() / "h.sqlite3").string() + "\"\n");
  // Appended, because history_config has already put the upstream address there and an assignment
  // would lose it.
  config.server_yaml += "  cors-allowed-origins: [\"*\", \"http://localhost:3000\"]\n";
  QuillfenServer server(config);
  auto listed = get(server, "/api/summary", {"Origin: http://localhost:3000"});
  // The origin is named in the answer rather than "*". The star stands in the same list, yet the
  // next check shows that it opens nothing for this endpoint.
  EXPECT_EQ(listed.header("access-control-allow-origin"), "http://localhost:3000");
  auto other = get(server, "/api/summary", {"Origin: http://evil.example"});
  EXPECT_FALSE(other.header("access-control-allow-origin").has_value());
}

TEST(History, UnusableFileLogsOneErrorAndQuillfenServesOn) {
  FakeHttpServer up(upstream);
  TempDir data;
  const auto regular = data.write("regular-file", "not a directory");
  const auto corrupt = data.write("corrupt.sqlite3", std::string(8192, '\x5a'));
  // Two ways to fail: the first path has a regular file where a directory is needed, the second is
  // a file that lacks the SQLite header.
  const std::filesystem::path paths[] = {regular / "history.sqlite3", corrupt};
  for (const auto& path : paths) {
    SCOPED_TRACE(path.string());
    QuillfenServer server(history_config(up, nullptr, "  path: \"" + path.string() + "\"\n"));
    // Sent after the history has failed to open, so the answer shows that requests do not depend
    // on it.
    auto r = send(server, Protocol::Chat, "m", "hello", false, true, false);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(get_json(server, "/api/history").at("rows").as_array().size(), 0u);
    auto state = get_json(server, "/api/summary").at("state").at("history").as_object();
    EXPECT_FALSE(state.at("enabled").as_bool());
    // Stopped before the output is read, so that a late second error would be counted too.
    stop(server);
    const std::string log = server.process().stdout_text() + server.process().stderr_text();
    // The spaces around the word pick the level field of a log line. One error is expected
    // although a request and two queries followed the failure.
    EXPECT_EQ(count_of(log, " ERROR "), 1u) << log;
    EXPECT_NE(log.find("Request history is off"), std::string::npos) << log;
  }
  EXPECT_EQ(read_bytes(corrupt), std::string(8192, '\x5a'));  // left as it was
}

TEST(History, FullQueueDropsRowsWhileEveryRequestIsAnswered) {
  FakeHttpServer up(upstream);
  TempDir data;
  const auto db = data.path() / "h.sqlite3";
  const std::string yaml = "  path: \"" + db.string() + "\"\n  queue-size: 2\n";
  {
    // The variable keeps the writer from emptying the queue, so the number of dropped rows does
    // not depend on timing.
    QuillfenServer server(history_config(up, nullptr, yaml),
                          {{"QUILLFEN_HISTORY_TEST_HOLD_WRITER", "1"}});
    for (int i = 0; i < 6; ++i) {
      // The remainders mix streamed and plain answers over both HTTP versions, so a full queue is
      // met in all four combinations.
      auto r = send(server, Protocol::Chat, "m", "hi", i % 2 == 0, true, i % 3 == 0);
      ASSERT_EQ(r.status, 200) << r.body;
    }
    RequestOptions options;
    const auto metrics = parse_exposition(http_request(server.url("/metrics"), options).body);
    // Six requests less the two that fit in the queue; the summary has to agree with the metric.
    EXPECT_EQ(metrics.value("quillfen_history_dropped_total"), 4);
    EXPECT_EQ(get_json(server, "/api/summary").at("state").at("history").at("dropped").as_int64(),
              4);
    stop(server);  // the two queued rows are written on the way out
  }
  // Started without the hold after the first server is gone. Finding two rows proves that shutdown
  // wrote the queue and that the dropped ones did not turn up later.
  QuillfenServer again(history_config(up, nullptr, yaml));
  EXPECT_EQ(get_json(again, "/api/history").at("rows").as_array().size(), 2u);
}

TEST(History, DisabledRecordsNothing) {
  FakeHttpServer up(upstream);
  TempDir data;
  const auto db = data.path() / "h.sqlite3";
  QuillfenServer server(
      history_config(up, nullptr, "  enabled: false\n  path: \"" + db.string() + "\"\n"));
  EXPECT_EQ(send(server, Protocol::Chat, "m", "hi", false, true, false).status, 200);
  // The endpoints stay when the history is off and answer with an empty list instead of an error.
  EXPECT_EQ(get_json(server, "/api/history").at("rows").as_array().size(), 0u);
  EXPECT_FALSE(get_json(server, "/api/summary").at("state").at("history").at("enabled").as_bool());
  // A path is configured all the same, so this shows that the switch is checked before the
  // database is opened or created.
  EXPECT_FALSE(std::filesystem::exists(db));
}

}  // namespace
}  // namespace quillfen::test
