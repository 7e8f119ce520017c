// The response cache on the real binary: a repeated deterministic request of each protocol,
// whole or streamed, over HTTP/1.1 and HTTP/2, reaches a fake upstream once and gets the same
// bytes back; what must never be served from the cache (other credentials, non-deterministic
// sampling, the client's no-cache / no-store / bypass, errors, cut or failed streams) never
// is; entries survive a restart, expire by TTL and are evicted under the size bound; the file
// holds neither the client's credential nor a secret the upstream never saw.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "chat_support.hpp"
#include "support/metrics_scrape.hpp"
#include "support/synthetic_secrets.hpp"

namespace quillfen::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::string auth_marker = "Bearer sk-cache-auth-5151";
const std::string other_auth = "Bearer sk-cache-other-6262";

enum class Protocol { Chat, Messages, Responses };

const char* protocol_name(Protocol p) {
  return p == Protocol::Chat ? "chat" : p == Protocol::Messages ? "messages" : "responses";
}

const char* api_path(Protocol p) {
  return p == Protocol::Chat       ? "/v1/chat/completions"
         : p == Protocol::Messages ? "/v1/messages"
                                   : "/v1/responses";
}

// The answers of the fake upstream carry the request's marker text, so that each request's
// answer is told apart from every other's.
std::string whole_answer(Protocol p, const std::string& text) {
  const json::value content(text);
  const std::string quoted = json::serialize(content);
  switch (p) {
    case Protocol::Chat:
      return R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":)"
             R"("assistant","content":)" +
             quoted +
             R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":11,"completion_tokens":5}})";
    case Protocol::Messages:
      return R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":)"
             R"([{"type":"text","text":)" +
             quoted +
             R"(}],"stop_reason":"end_turn","usage":{"input_tokens":12,"output_tokens":7}})";
    case Protocol::Responses:
      return R"({"id":"resp_1","object":"response","status":"completed","model":"gpt-r",)"
             R"("output":[{"type":"message","role":"assistant","content":[{"type":"output_text",)"
             R"("text":)" +
             quoted + R"(}]}],"usage":{"input_tokens":40,"output_tokens":6}})";
  }
  return {};
}

std::vector<std::string> stream_events(Protocol p, const std::string& text) {
  const std::string quoted = json::serialize(json::value(text));
  switch (p) {
    case Protocol::Chat:
      return {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":" + quoted + "}}]}\n\n",
              "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n\n",
              "data: [DONE]\n\n"};
    case Protocol::Messages:
      return {
          "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":"
          "\"msg_2\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[],\"model\":"
          "\"claude-x\",\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\n\n",
          "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
          "\"delta\":{\"type\":\"text_delta\",\"text\":" +
              quoted + "}}\n\n",
          "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
          "\"end_turn\"},\"usage\":{\"output_tokens\":42}}\n\n",
          "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"};
    case Protocol::Responses:
      return {
          "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
          "\"sequence_number\":0,\"delta\":" +
              quoted + "}\n\n",
          "event: response.completed\ndata: {\"type\":\"response.completed\","
          "\"sequence_number\":1,\"response\":{\"id\":\"resp_2\",\"object\":\"response\","
          "\"status\":\"completed\",\"output\":[],\"usage\":{\"input_tokens\":25,"
          "\"output_tokens\":9}}}\n\n"};
  }
  return {};
}

Protocol protocol_of(const RecordedRequest& r) {
  if (r.target.starts_with("/v1/messages")) return Protocol::Messages;
  if (r.target.starts_with("/v1/responses")) return Protocol::Responses;
  return Protocol::Chat;
}

// The marker text a request carries ("case-..."), or empty.
std::string marker_of(const std::string& body) {
  const auto start = body.find("case-");
  if (start == std::string::npos) return {};
  const auto end = body.find_first_of("\"\\ ", start);
  return body.substr(start, end - start);
}

// One fake upstream for the three protocols. What it answers depends on words in the marker:
// "status429" and "status500" answer with that status, "cut" breaks a stream off before its
// end, "errorevent" ends a stream with the protocol's error event, "big" answers with 400 KB.
// Anything else gets a normal answer, whole or streamed as asked.
void upstream(const RecordedRequest& r, FakeConnection& c) {
  const Protocol p = protocol_of(r);
  const std::string marker = marker_of(r.body);
  const bool stream = r.body.find("\"stream\":true") != std::string::npos;
  auto has = [&](std::string_view word) { return marker.find(word) != std::string::npos; };
  if (has("status429")) {
    c.write(http_response(429, "application/json", R"({"error":{"message":"slow down"}})",
                          {{"retry-after", "1"}}));
    return;
  }
  if (has("status500")) {
    c.write(http_response(500, "application/json", R"({"error":{"message":"down"}})"));
    return;
  }
  const std::string text = has("big") ? marker + std::string(400 * 1024, 'x') : marker;
  if (!stream) {
    c.write(http_response(200, "application/json", whole_answer(p, text)));
    return;
  }
  c.write(chunked_head(200, "text/event-stream"));
  std::vector<std::string> events = stream_events(p, text);
  if (has("cut")) {
    c.write(chunk(events.front()));
    c.close();
    return;
  }
  if (has("errorevent")) {
    events.pop_back();
    if (p == Protocol::Chat) {
      events.push_back("data: {\"error\":{\"message\":\"overloaded\"}}\n\n");
      events.push_back("data: [DONE]\n\n");
    } else if (p == Protocol::Messages) {
      events.push_back(
          "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
          "\"message\":\"Overloaded\"}}\n\n");
    } else {
      events.push_back(
          "event: response.failed\ndata: {\"type\":\"response.failed\",\"sequence_number\":1,"
          "\"response\":{\"id\":\"resp_3\",\"status\":\"failed\"}}\n\n");
    }
  }
  for (const auto& e : events) c.write(chunk(e));
  c.write(last_chunk());
}

// How often the upstream was asked for `marker`.
std::size_t calls(const FakeHttpServer& up, const std::string& marker) {
  std::size_t n = 0;
  for (const auto& r : up.requests()) n += marker_of(r.body) == marker ? 1 : 0;
  return n;
}

struct Ask {
  Protocol protocol = Protocol::Chat;
  std::string marker;
  bool stream = false;
  bool http2 = false;
  std::optional<std::string> temperature = "0";  // as written in the body; nullopt: absent
  std::string authorization = auth_marker;
  std::vector<std::string> headers;  // further request headers
};

std::string request_body(const Ask& a) {
  std::string body = std::string("{\"model\":\"m-") + protocol_name(a.protocol) + "\",";
  const std::string text = json::serialize(json::value("Review this: " + a.marker));
  if (a.protocol == Protocol::Responses) {
    body += "\"input\":" + text;
  } else {
    body += "\"messages\":[{\"role\":\"user\",\"content\":" + text + "}]";
  }
  if (a.protocol == Protocol::Messages) body += ",\"max_tokens\":64";
  if (a.temperature) body += ",\"temperature\":" + *a.temperature;
  if (a.stream) body += ",\"stream\":true";
  return body + "}";
}

HttpResult send(const QuillfenServer& server, const Ask& a) {
  RequestOptions options;
  options.method = "POST";
  options.http2 = a.http2;
  options.headers = {"Content-Type: application/json"};
  if (a.protocol == Protocol::Messages) {
    options.headers.push_back("x-api-key: " + a.authorization);
    options.headers.push_back("anthropic-version: 2023-06-01");
  } else {
    options.headers.push_back("Authorization: " + a.authorization);
  }
  for (const auto& h : a.headers) options.headers.push_back(h);
  options.body = request_body(a);
  return http_request(server.url(api_path(a.protocol)), options);
}

ScrapedMetrics scrape(const QuillfenServer& server) {
  return parse_exposition(http_request(server.url("/metrics")).body);
}

double cache_count(const QuillfenServer& server, const std::string& result) {
  return scrape(server).sum("quillfen_cache_requests_total", {{"result", result}});
}

// Stores are written by the cache's own thread after the answer went out: waits (bounded)
// until `n` answers have been kept, so that the next request can find them.
void wait_for_stored(const QuillfenServer& server, double n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (cache_count(server, "stored") < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(cache_count(server, "stored"), n);
}

QuillfenConfig cache_config(const FakeHttpServer& up, const FakeHttpServer& llm,
                            const std::string& cache_yaml = "") {
  QuillfenConfig config = config_for(up, &llm);
  config.server_yaml = "  anthropic-upstream-url: \"" + up.base_url() + "/v1\"\n";
  config.extra_yaml = "cache:\n" + cache_yaml;
  return config;
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void stop(QuillfenServer& server) {
  server.process().signal(SIGTERM);
  ASSERT_EQ(server.process().wait(), 0) << server.process().stdout_text();
}

// Runs SQL on the cache file from outside, as another program would.
void run_sql(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

std::int64_t count_rows(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return -1;
  sqlite3_stmt* s = nullptr;
  std::int64_t n = -1;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM entries", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    n = sqlite3_column_int64(s, 0);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return n;
}

// A repeated deterministic request of each protocol, whole and streamed, over HTTP/1.1 and
// HTTP/2: the upstream is asked once, the second answer is the first one's bytes, labelled as
// a hit with the cached route and an Age; /stats counts only what reached the upstream.
TEST(Cache, RepeatedDeterministicRequestReachesTheUpstreamOnceWithTheSameBytes) {
  FakeHttpServer up(upstream);
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenServer server(cache_config(up, llm));

  double stored = 0;
  int n = 0;
  for (Protocol p : {Protocol::Chat, Protocol::Messages, Protocol::Responses}) {
    for (bool stream : {false, true}) {
      for (bool http2 : {false, true}) {
        Ask ask;
        ask.protocol = p;
        ask.stream = stream;
        ask.http2 = http2;
        ask.marker = "case-repeat-" + std::to_string(n++);
        SCOPED_TRACE(std::string(protocol_name(p)) + (stream ? " stream" : " whole") +
                     (http2 ? " h2" : " h1"));

        const HttpResult first = send(server, ask);
        ASSERT_EQ(first.status, 200) << first.body << first.error;
        EXPECT_EQ(first.header("x-quillfen-cache"), "miss");
        EXPECT_FALSE(first.header("age").has_value());
        wait_for_stored(server, ++stored);

        const HttpResult second = send(server, ask);
        ASSERT_EQ(second.status, 200) << second.body << second.error;
        EXPECT_EQ(second.body, first.body);
        EXPECT_EQ(second.header("content-type"), first.header("content-type"));
        EXPECT_EQ(second.header("x-quillfen-cache"), "hit");
        EXPECT_EQ(second.header("x-quillfen-route"), "cached");
        EXPECT_EQ(second.header("x-quillfen-answered-by"), "cache");
        ASSERT_TRUE(second.header("age").has_value());
        EXPECT_GE(std::stoll(*second.header("age")), 0);
        EXPECT_EQ(calls(up, ask.marker), 1u);
      }
    }
  }

  const auto metrics = scrape(server);
  for (const char* p : {"chat", "messages", "responses"}) {
    EXPECT_EQ(metrics.value("quillfen_cache_requests_total", {{"protocol", p}, {"result", "hit"}}),
              4);
    EXPECT_EQ(metrics.value("quillfen_cache_requests_total", {{"protocol", p}, {"result", "miss"}}),
              4);
    EXPECT_EQ(
        metrics.value("quillfen_cache_requests_total", {{"protocol", p}, {"result", "stored"}}), 4);
  }
  // The usage of the answers served: (11+5, 7+3) for chat, (12+7, 10+42) for Messages, (40+6,
  // 25+9) for Responses, each whole and streamed answer served twice (HTTP/1.1 and HTTP/2).
  EXPECT_EQ(metrics.value("quillfen_cache_saved_tokens_total"),
            2 * ((16 + 10) + (19 + 52) + (46 + 34)));
  EXPECT_GT(metrics.value("quillfen_cache_bytes"), 0);
  // Routed and streamed hits alike count on the cached route, answered on this side.
  EXPECT_EQ(metrics.sum("quillfen_requests_total", {{"route", "cached"}, {"answered_by", "local"}}),
            12);
  EXPECT_EQ(metrics.sum("quillfen_requests_total", {{"path", "stream"}, {"route", "cached"}}), 6);

  // A hit spends no upstream tokens: /stats counts the first request of each pair only.
  const auto stats = get_stats(server);
  EXPECT_EQ(stat(stats, {"requests_processed"}), 24u);
  EXPECT_EQ(stat(stats, {"remote", "requests"}), 6u);
  EXPECT_EQ(stat(stats, {"remote", "stream_requests"}), 6u);
  EXPECT_EQ(stat(stats, {"remote", "input_tokens"}), 2u * (11 + 12 + 40));
  EXPECT_EQ(stat(stats, {"remote", "stream_output_tokens"}), 2u * (3 + 42 + 9));
}

// The history row of a hit has the cache result, the cached route and the cache as answerer.
TEST(Cache, HistoryRowsShowTheCacheResult) {
  FakeHttpServer up(upstream);
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenServer server(cache_config(up, llm));
  Ask ask;
  ask.marker = "case-history";
  ASSERT_EQ(send(server, ask).status, 200);
  wait_for_stored(server, 1);
  ASSERT_EQ(send(server, ask).status, 200);
  Ask hot = ask;
  hot.marker = "case-history-hot";
  hot.temperature = "0.7";
  ASSERT_EQ(send(server, hot).status, 200);

  // Rows are written by the history's thread: wait for all three.
  json::array rows;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    rows = json::parse(http_request(server.url("/api/history")).body).at("rows").as_array();
    if (rows.size() >= 3) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(rows.size(), 3u);
  // Newest first.
  EXPECT_EQ(rows[0].at("cache").as_string(), "skipped");
  EXPECT_EQ(rows[1].at("cache").as_string(), "hit");
  EXPECT_EQ(rows[1].at("route").as_string(), "cached");
  EXPECT_EQ(rows[1].at("answered_by").as_string(), "cache");
  EXPECT_EQ(rows[1].at("input_tokens").as_int64(), 0);
  EXPECT_EQ(rows[2].at("cache").as_string(), "miss");
  EXPECT_EQ(rows[2].at("route").as_string(), "remote_only");
  EXPECT_EQ(rows[2].at("answered_by").as_string(), "remote");
  EXPECT_EQ(rows[2].at("input_tokens").as_int64(), 11);
}

// Sampling that is not deterministic reaches the upstream every time (temperature absent or
// above 0), unless cache.only-deterministic is off; temperature written as 0.0 counts as 0.
TEST(Cache, OnlyDeterministicRequestsAreCachedByDefault) {
  FakeHttpServer up(upstream);
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));

  struct Case {
    const char* marker;
    std::optional<std::string> temperature;
    bool only_deterministic;
    std::size_t expected_calls;
  };
  const Case cases[] = {
      {"case-temp-absent", std::nullopt, true, 2},      {"case-temp-hot", "0.7", true, 2},
      {"case-temp-string", "\"0\"", true, 2},           {"case-temp-zero-fraction", "0.0", true, 1},
      {"case-temp-absent-all", std::nullopt, false, 1}, {"case-temp-hot-all", "1", false, 1},
  };
  for (bool only : {true, false}) {
    QuillfenServer server(cache_config(
        up, llm, std::string("  only-deterministic: ") + (only ? "true" : "false") + "\n"));
    double stored = 0;
    for (Protocol p : {Protocol::Chat, Protocol::Messages, Protocol::Responses}) {
      for (const Case& c : cases) {
        if (c.only_deterministic != only) continue;
        if (c.temperature == "\"0\"" && p == Protocol::Chat) continue;  // a 422 for chat
        SCOPED_TRACE(std::string(protocol_name(p)) + " " + c.marker);
        Ask ask;
        ask.protocol = p;
        ask.marker = std::string(c.marker) + "-" + protocol_name(p);
        ask.temperature = c.temperature;
        const HttpResult first = send(server, ask);
        ASSERT_EQ(first.status, 200) << first.body;
        if (c.expected_calls == 1) {
          EXPECT_EQ(first.header("x-quillfen-cache"), "miss");
          wait_for_stored(server, ++stored);
        } else {
          EXPECT_FALSE(first.header("x-quillfen-cache").has_value());
        }
        const HttpResult second = send(server, ask);
        ASSERT_EQ(second.status, 200) << second.body;
        EXPECT_EQ(calls(up, ask.marker), c.expected_calls);
      }
    }
  }
}

// One credential's answers are never served to another: the same body with another
// Authorization (or x-api-key) reaches the upstream again; the first credential still hits.
TEST(Cache, TwoCredentialsNeverShareAnEntry) {
  FakeHttpServer up(upstream);
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenServer server(cache_config(up, llm));
  double stored = 0;
  for (Protocol p : {Protocol::Chat, Protocol::Messages, Protocol::Responses}) {
    SCOPED_TRACE(protocol_name(p));
    Ask a;
    a.protocol = p;
    a.marker = std::string("case-cred-") + protocol_name(p);
    ASSERT_EQ(send(server, a).status, 200);
    wait_for_stored(server, ++stored);
    Ask b = a;
    b.authorization = other_auth;
    const HttpResult other = send(server, b);
    ASSERT_EQ(other.status, 200);
    EXPECT_EQ(other.header("x-quillfen-cache"), "miss");
    EXPECT_EQ(calls(up, a.marker), 2u);
    Ask none = a;
    none.authorization = "";
    EXPECT_EQ(send(server, none).header("x-quillfen-cache"), "miss");
    EXPECT_EQ(calls(up, a.marker), 3u);
    EXPECT_EQ(send(server, a).header("x-quillfen-cache"), "hit");
    EXPECT_EQ(calls(up, a.marker), 3u);
    wait_for_stored(server, stored += 2);
  }
}

// The client decides per request: no-cache asks the upstream but keeps the fresh answer,
// no-store neither looks nor keeps, x-quillfen-bypass: true leaves the cache out entirely.
TEST(Cache, NoCacheNoStoreAndBypassAreHonoured) {
  FakeHttpServer up(upstream);
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenServer server(cache_config(up, llm));

  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "whole");
    const std::string suffix = stream ? "-stream" : "-whole";
    Ask ask;
    ask.stream = stream;

    // no-cache: fresh from the upstream, yet stored; a plain request then hits.
    ask.marker = "case-nocache" + suffix;
    ask.headers = {"Cache-Control: no-cache"};
    double stored = cache_count(server, "stored");
    EXPECT_FALSE(send(server, ask).header("x-quillfen-cache").has_value());
    wait_for_stored(server, ++stored);
    EXPECT_FALSE(send(server, ask).header("x-quillfen-cache").has_value());
    EXPECT_EQ(calls(up, ask.marker), 2u);
    wait_for_stored(server, ++stored);
    ask.headers = {};
    EXPECT_EQ(send(server, ask).header("x-quillfen-cache"), "hit");
    EXPECT_EQ(calls(up, ask.marker), 2u);

    // no-store (here among other directives, in upper case): never stored, never served.
    ask.marker = "case-nostore" + suffix;
    ask.headers = {"Cache-Control: max-age=0, NO-STORE"};
    ASSERT_EQ(send(server, ask).status, 200);
    ASSERT_EQ(send(server, ask).status, 200);
    EXPECT_EQ(calls(up, ask.marker), 2u);
    ask.headers = {};
    EXPECT_EQ(send(server, ask).header("x-quillfen-cache"), "miss");
    EXPECT_EQ(calls(up, ask.marker), 3u);
    wait_for_stored(server, ++stored);

    // bypass: an entry is there, but the bypassed request goes upstream and stores nothing.
    ask.headers = {"x-quillfen-bypass: true"};
    const HttpResult bypassed = send(server, ask);
    ASSERT_EQ(bypassed.status, 200);
    EXPECT_FALSE(bypassed.header("x-quillfen-cache").has_value());
    EXPECT_EQ(calls(up, ask.marker), 4u);
  }
  EXPECT_GE(cache_count(server, "skipped"), 8);
}

// Errors (429, 500), a stream cut short and a stream ending in its protocol's error event are
// never stored: every repetition reaches the upstream.
TEST(Cache, FailedAnswersAreNeverStored) {
  FakeHttpServer up(upstream);
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenServer server(cache_config(up, llm));

  struct Case {
    const char* marker;
    bool stream;
  };
  const Case cases[] = {{"case-status429", false},
                        {"case-status500", false},
                        {"case-status429s", true},
                        {"case-cut", true},
                        {"case-errorevent", true}};
  for (Protocol p : {Protocol::Chat, Protocol::Messages, Protocol::Responses}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(protocol_name(p)) + " " + c.marker);
      Ask ask;
      ask.protocol = p;
      ask.stream = c.stream;
      ask.marker = std::string(c.marker) + "-" + protocol_name(p);
      for (int i = 0; i < 2; ++i) {
        const HttpResult r = send(server, ask);
        EXPECT_EQ(r.header("x-quillfen-cache"), "miss");
      }
      EXPECT_EQ(calls(up, ask.marker), 2u);
    }
  }
  // A normal answer after them is stored: the writer saw every one of the failures first.
  Ask ok;
  ok.marker = "case-after-failures";
  ASSERT_EQ(send(server, ok).status, 200);
  wait_for_stored(server, 1);
  EXPECT_EQ(cache_count(server, "stored"), 1);
}

// Entries live in <cache-dir>/cache.sqlite3 (directory 0700, file 0600) and survive a restart;
// an entry older than ttl-minutes is not served, and is deleted by the sweep at start-up;
// ttl-minutes 0 serves nothing.
TEST(Cache, EntriesSurviveARestartAndExpireByTtl) {
  FakeHttpServer up(upstream);
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  TempDir data;
  const auto dir = data.path() / "c" / "q";
  const auto db = dir / "cache.sqlite3";
  const std::string yaml = "  cache-dir: \"" + dir.string() + "\"\n";
  Ask ask;
  ask.marker = "case-restart";
  ask.stream = true;

  auto server = std::make_unique<QuillfenServer>(cache_config(up, llm, yaml));
  ASSERT_EQ(send(*server, ask).header("x-quillfen-cache"), "miss");
  wait_for_stored(*server, 1);
  stop(*server);
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(db).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  server = std::make_unique<QuillfenServer>(cache_config(up, llm, yaml));
  EXPECT_EQ(send(*server, ask).header("x-quillfen-cache"), "hit");
  EXPECT_EQ(calls(up, ask.marker), 1u);

  // Two hours old: past the default TTL of 60 minutes, so no longer served.
  run_sql(db, "UPDATE entries SET created_ms = created_ms - 7200000");
  EXPECT_EQ(send(*server, ask).header("x-quillfen-cache"), "miss");
  EXPECT_EQ(calls(up, ask.marker), 2u);
  wait_for_stored(*server, 1);
  stop(*server);

  run_sql(db, "UPDATE entries SET created_ms = created_ms - 7200000");
  ASSERT_EQ(count_rows(db), 1);
  server = std::make_unique<QuillfenServer>(cache_config(up, llm, yaml));
  EXPECT_EQ(count_rows(db), 0);  // swept at start-up
  ASSERT_EQ(send(*server, ask).status, 200);
  wait_for_stored(*server, 1);
  stop(*server);

  // ttl-minutes: 0 serves nothing, not even the entry just stored.
  server = std::make_unique<QuillfenServer>(cache_config(up, llm, yaml + "  ttl-minutes: 0\n"));
  EXPECT_FALSE(send(*server, ask).header("x-quillfen-cache").has_value());
  EXPECT_EQ(calls(up, ask.marker), 4u);
}

// cache.max-size-mb bounds the entries: with 1 MB and answers of 400 KB, a third answer evicts
// the least recently used of the first two.
TEST(Cache, TheSizeBoundEvictsTheLeastRecentlyUsedEntry) {
  FakeHttpServer up(upstream);
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenServer server(cache_config(up, llm, "  max-size-mb: 1\n"));
  auto ask = [](const char* marker) {
    Ask a;
    a.marker = marker;
    return a;
  };
  ASSERT_EQ(send(server, ask("case-big-a")).status, 200);
  wait_for_stored(server, 1);
  ASSERT_EQ(send(server, ask("case-big-b")).status, 200);
  wait_for_stored(server, 2);
  // a is used again, so b is now the least recently used.
  EXPECT_EQ(send(server, ask("case-big-a")).header("x-quillfen-cache"), "hit");
  ASSERT_EQ(send(server, ask("case-big-c")).status, 200);
  wait_for_stored(server, 3);

  EXPECT_EQ(send(server, ask("case-big-a")).header("x-quillfen-cache"), "hit");
  EXPECT_EQ(send(server, ask("case-big-c")).header("x-quillfen-cache"), "hit");
  EXPECT_EQ(send(server, ask("case-big-b")).header("x-quillfen-cache"), "miss");
  const double bytes = scrape(server).value("quillfen_cache_bytes");
  EXPECT_GT(bytes, 2 * 400 * 1024);
  EXPECT_LE(bytes, 1024 * 1024);
}

// The file holds no credential and no secret the upstream did not see: with redaction.restore
// the stored answer keeps the upstream's placeholders, and every replay gets the client's own
// values written back.
TEST(Cache, TheFileHoldsNoCredentialAndNoUnredactedSecret) {
  SecretMaker maker(77);
  const std::string secret = maker.github_classic();
  // Answers with the placeholder the request carried, as a model quoting it would.
  FakeHttpServer up([](const RecordedRequest& r, FakeConnection& c) {
    const auto start = r.body.find("[REDACTED:");
    const std::string placeholder = start == std::string::npos
                                        ? "none"
                                        : r.body.substr(start, r.body.find(']', start) + 1 - start);
    c.write(
        http_response(200, "application/json", whole_answer(Protocol::Chat, "use " + placeholder)));
  });
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  TempDir data;
  const auto dir = data.path() / "c";
  QuillfenConfig config = cache_config(up, llm, "  cache-dir: \"" + dir.string() + "\"\n");
  config.extra_yaml += "redaction:\n  restore: true\n";
  auto server = std::make_unique<QuillfenServer>(config);

  Ask ask;
  ask.marker = "case-secret " + secret;
  const HttpResult first = send(*server, ask);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.body.find("use " + secret), std::string::npos) << first.body;
  ASSERT_EQ(up.requests().size(), 1u);
  const std::string sent = up.requests()[0].body;
  EXPECT_EQ(sent.find(secret), std::string::npos);
  wait_for_stored(*server, 1);

  const HttpResult second = send(*server, ask);
  EXPECT_EQ(second.header("x-quillfen-cache"), "hit");
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(up.requests().size(), 1u);
  stop(*server);

  std::string files;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    files += read_bytes(dir / (std::string("cache.sqlite3") + suffix));
  }
  ASSERT_NE(files.find("[REDACTED:"), std::string::npos);  // the answer is there, as stored
  EXPECT_EQ(files.find(secret), std::string::npos);
  EXPECT_EQ(files.find("sk-cache-auth-5151"), std::string::npos);
}

// A cache file that cannot be used (here cache-dir is a regular file) gives one ERROR line and
// no cache; requests are answered as usual.
TEST(Cache, AnUnusableFileTurnsTheCacheOffAndServingGoesOn) {
  FakeHttpServer up(upstream);
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  TempDir data;
  const auto blocker = data.write("not-a-dir", "plain file");
  QuillfenConfig config = cache_config(up, llm, "  cache-dir: \"" + blocker.string() + "\"\n");
  config.extra_yaml += "history:\n  enabled: false\n";
  QuillfenServer server(config);
  ASSERT_TRUE(server.process().wait_for_stdout("Response cache is off"));
  Ask ask;
  ask.marker = "case-unusable";
  for (int i = 0; i < 2; ++i) {
    const HttpResult r = send(server, ask);
    ASSERT_EQ(r.status, 200);
    EXPECT_FALSE(r.header("x-quillfen-cache").has_value());
  }
  EXPECT_EQ(calls(up, ask.marker), 2u);
  const std::string out = server.process().stdout_text();
  std::size_t errors = 0;
  for (auto at = out.find("ERROR"); at != std::string::npos; at = out.find("ERROR", at + 1)) {
    ++errors;
  }
  EXPECT_EQ(errors, 1u) << out;
}

// A fake embeddings server: the vector of a text is decided by the words in it. "reset my
// password" and "how do I reset the password" are close (cosine 0.98), "deploy the app" is far
// from both, and a text with "fail-embed" gets a 500.
void embeddings(const RecordedRequest& r, FakeConnection& c) {
  const auto request = json::parse(r.body);
  const std::string text(request.at("input").as_string());
  if (text.find("fail-embed") != std::string::npos) {
    c.write(http_response(500, "application/json", R"({"error":"model not loaded"})"));
    return;
  }
  std::string vector = "[0.1,0.1,1]";
  if (text.find("reset my password") != std::string::npos) vector = "[1,0,0]";
  if (text.find("reset the password") != std::string::npos) vector = "[0.97,0.2,0]";
  if (text.find("deploy the app") != std::string::npos) vector = "[0,1,0]";
  c.write(http_response(200, "application/json",
                        R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":)" +
                            vector + R"(}],"model":"emb"})"));
}

// A body of `p` with a system text and a last user message `text`.
std::string conversation(Protocol p, const std::string& system, const std::string& text) {
  const std::string sys = json::serialize(json::value(system));
  const std::string user = json::serialize(json::value(text));
  switch (p) {
    case Protocol::Chat:
      return R"({"model":"m-chat","temperature":0,"messages":[{"role":"system","content":)" + sys +
             R"(},{"role":"user","content":)" + user + "}]}";
    case Protocol::Messages:
      return R"({"model":"m-messages","max_tokens":64,"temperature":0,"system":)" + sys +
             R"(,"messages":[{"role":"user","content":[{"type":"text","text":)" + user + "}]}]}";
    case Protocol::Responses:
      return R"({"model":"m-responses","temperature":0,"instructions":)" + sys +
             R"(,"input":[{"role":"user","content":)" + user + "}]}";
  }
  return {};
}

HttpResult send_body(const QuillfenServer& server, Protocol p, const std::string& body) {
  RequestOptions options;
  options.method = "POST";
  options.headers = {"Content-Type: application/json", "Authorization: " + auth_marker,
                     "x-api-key: " + auth_marker};
  options.body = body;
  return http_request(server.url(api_path(p)), options);
}

// Similar questions (cache.embedding-model): the same conversation asked in other words is
// answered from the cache above the threshold, with the score; a question that embeds far
// away, an earlier conversation that differs, and an embedding that fails are misses.
TEST(Cache, SimilarQuestionsAreAnsweredFromTheCacheAboveTheThreshold) {
  FakeHttpServer up(upstream);
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  FakeHttpServer embedder(embeddings);
  QuillfenServer server(cache_config(up, llm,
                                     "  embedding-model: \"emb\"\n  embedding-endpoint: \"" +
                                         embedder.base_url() + "/v1/embeddings\"\n"));
  ASSERT_TRUE(server.process().wait_for_stdout("Similar questions answered from the cache"));

  double stored = 0;
  for (Protocol p : {Protocol::Chat, Protocol::Messages, Protocol::Responses}) {
    SCOPED_TRACE(protocol_name(p));
    const std::string marker = std::string("case-sim-") + protocol_name(p);
    const std::size_t before = up.requests().size();
    const HttpResult first =
        send_body(server, p, conversation(p, "Be brief.", marker + " reset my password"));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.header("x-quillfen-cache"), "miss");
    wait_for_stored(server, ++stored);

    const HttpResult similar =
        send_body(server, p, conversation(p, "Be brief.", marker + " how do I reset the password"));
    ASSERT_EQ(similar.status, 200) << similar.body;
    EXPECT_EQ(similar.header("x-quillfen-cache"), "similar");
    ASSERT_TRUE(similar.header("x-quillfen-cache-similarity").has_value());
    EXPECT_NEAR(std::stod(*similar.header("x-quillfen-cache-similarity")), 0.9794, 0.001);
    EXPECT_EQ(similar.header("x-quillfen-route"), "cached");
    EXPECT_EQ(similar.body, first.body);
    EXPECT_EQ(up.requests().size(), before + 1);

    struct Miss {
      const char* what;
      std::string body;
    };
    const Miss misses[] = {
        {"below the threshold", conversation(p, "Be brief.", marker + " deploy the app")},
        {"another earlier conversation",
         conversation(p, "Be verbose.", marker + " how do I reset the password")},
        {"a failed embedding",
         conversation(p, "Be brief.", marker + " fail-embed reset the password")},
    };
    for (const Miss& m : misses) {
      const HttpResult r = send_body(server, p, m.body);
      ASSERT_EQ(r.status, 200) << m.what << r.body;
      EXPECT_EQ(r.header("x-quillfen-cache"), "miss") << m.what;
    }
    EXPECT_EQ(up.requests().size(), before + 4);
    stored += 3;
    wait_for_stored(server, stored);
  }
  EXPECT_EQ(cache_count(server, "similar"), 3);
}

}  // namespace
}  // namespace quillfen::test
