// /metrics end to end: known traffic through the real binary, then a scrape read by the
// official Prometheus parser, on HTTP/1.1 and HTTP/2, with the figures checked one by one.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chat_support.hpp"
#include "support/metrics_scrape.hpp"

namespace quillfen::test {
namespace {

using namespace std::chrono_literals;
using Labels = std::map<std::string, std::string>;

std::string chat(const std::string& model, const std::string& text, bool stream = false) {
  boost::json::object body{
      {"model", model},
      {"messages", boost::json::array{boost::json::object{{"role", "user"}, {"content", text}}}}};
  if (stream) body["stream"] = true;
  return boost::json::serialize(body);
}

// Classifies by a marker word in the request: "qqshell" is SHELL (answered locally),
// "qqdesign" ARCHITECTURE, anything else DEBUG; "qqfallback" gets a 500 so the keyword
// classifier takes over.
void classify_by_word(const RecordedRequest& req, FakeConnection& c) {
  auto verdict = [&](const char* intent) {
    c.write(http_response(200, "application/json",
                          completion_saying(std::string("{\"intent\":\"") + intent +
                                            "\",\"confidence\":0.95,\"reasoning\":\"t\"}")));
  };
  if (req.body.find("qqfallback") != std::string::npos) {
    c.write(http_response(500, "application/json", "{}"));
  } else if (req.body.find("qqshell") != std::string::npos) {
    verdict("SHELL");
  } else if (req.body.find("qqdesign") != std::string::npos) {
    verdict("ARCHITECTURE");
  } else {
    verdict("DEBUG");
  }
}

// Answers by a word in the request: a stream with usage 7/3, failures on request, else a
// completion with usage 11/5.
void upstream_by_word(const RecordedRequest& req, FakeConnection& c) {
  const std::string& b = req.body;
  if (b.find("\"stream\":true") != std::string::npos) {
    c.write(chunked_head(200, "text/event-stream"));
    if (b.find("cut-stream") != std::string::npos) {
      c.write(chunk("data: {\"choices\":[]}\n\n"));
      c.close();
      return;
    }
    c.write(chunk(
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n\n"));
    c.write(chunk("data: [DONE]\n\n"));
    c.write(last_chunk());
  } else if (b.find("fail500") != std::string::npos) {
    c.write(http_response(500, "application/json", "{\"error\":{}}"));
  } else if (b.find("fail404") != std::string::npos) {
    c.write(http_response(404, "application/json", "{\"error\":{}}"));
  } else if (b.find("cut-body") != std::string::npos) {
    c.write(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"id\"");
    c.close();
  } else if (b.find("hang") != std::string::npos) {
    c.wait_peer_closed(10s);
  } else {
    c.write(http_response(
        200, "application/json",
        R"({"id":"r","choices":[],"usage":{"prompt_tokens":11,"completion_tokens":5}})"));
  }
}

HttpResult send(const QuillfenServer& server, const std::string& body, bool bypass = false) {
  std::vector<std::string> headers = {"Content-Type: application/json"};
  if (bypass) headers.emplace_back("x-quillfen-bypass: true");
  RequestOptions options;
  options.method = "POST";
  options.headers = headers;
  options.body = body;
  return http_request(server.url("/v1/chat/completions"), options);
}

ScrapedMetrics scrape(const QuillfenServer& server, bool http2 = false) {
  RequestOptions options;
  options.http2 = http2;
  auto r = http_request(server.url("/metrics"), options);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  return parse_exposition(r.body);
}

std::string long_text(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "line " + std::to_string(i) + " of a long crash log\n";
  return text;
}

TEST(Metrics, FiguresAfterKnownTrafficOnBothProtocols) {
  FakeHttpServer llm(classify_by_word);
  FakeHttpServer upstream(upstream_by_word);
  QuillfenServer server(config_for(upstream, &llm));

  const std::string local_text = "please run qqshell now!!";  // 24 bytes: 6 tokens estimated
  const std::string crash_text = long_text(40);
  ASSERT_EQ(send(server, chat("m-local", local_text)).status, 200);
  ASSERT_EQ(send(server, chat("m-remote", crash_text)).status, 200);
  ASSERT_EQ(send(server, chat("m-remote", "qqdesign a thing for AWS_ACCESS_KEY_ID=AKIAZ7QW2XK4R5TY3UPL")).status, 200);
  ASSERT_EQ(send(server, chat("m-remote", "bypassed"), true).status, 200);
  ASSERT_EQ(send(server, chat("m-stream", "go", true)).status, 200);
  ASSERT_EQ(send(server, chat("m-err", "fail500"), true).status, 500);
  ASSERT_EQ(send(server, chat("m-err", "qqfallback fail404")).status, 404);

  // What compression took out of the crash log, as the upstream saw it.
  std::size_t forwarded_crash_bytes = 0;
  for (const auto& r : upstream.requests()) {
    auto doc = boost::json::parse(r.body).as_object();
    const auto& content = doc.at("messages").as_array().at(0).as_object().at("content");
    if (content.as_string().find("long crash log") != std::string::npos) {
      forwarded_crash_bytes = content.as_string().size();
    }
  }
  ASSERT_GT(forwarded_crash_bytes, 0u);
  ASSERT_LT(forwarded_crash_bytes, crash_text.size());

  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    const ScrapedMetrics m = scrape(server, http2);
    EXPECT_EQ(m.types.at("quillfen_requests_total"), "counter");
    EXPECT_EQ(m.types.at("quillfen_upstream_duration_seconds"), "histogram");
    EXPECT_EQ(m.types.at("quillfen_open_streams"), "gauge");

    auto requests = [&](const char* path, const char* route, const char* by) {
      return m.value("quillfen_requests_total",
                     {{"protocol", "chat"}, {"path", path}, {"route", route}, {"answered_by", by}});
    };
    EXPECT_EQ(requests("routed", "local_only", "local"), 1);
    EXPECT_EQ(requests("routed", "local_then_remote", "remote"), 1);
    EXPECT_EQ(requests("routed", "remote_only", "remote"), 2);  // design + keyword fallback
    EXPECT_EQ(requests("bypass", "none", "remote"), 2);
    EXPECT_EQ(requests("stream", "none", "remote"), 1);
    EXPECT_EQ(m.sum("quillfen_requests_total"), 7);

    auto tokens = [&](const char* model, const char* direction, const char* source) {
      return m.value("quillfen_tokens_total",
                     {{"model", model}, {"direction", direction}, {"source", source}});
    };
    EXPECT_EQ(tokens("m-local", "input", "local_estimate"), 6);
    EXPECT_EQ(tokens("m-remote", "input", "remote"), 33);  // routed twice and bypassed, 11 each
    EXPECT_EQ(tokens("m-remote", "output", "remote"), 15);
    EXPECT_EQ(tokens("m-stream", "input", "stream"), 7);
    EXPECT_EQ(tokens("m-stream", "output", "stream"), 3);
    EXPECT_EQ(m.sum("quillfen_tokens_total", {{"model", "m-err"}}), 0);

    EXPECT_EQ(m.value("quillfen_classifications_total", {{"source", "llm"}, {"intent", "SHELL"}}),
              1);
    EXPECT_EQ(m.value("quillfen_classifications_total", {{"source", "llm"}, {"intent", "DEBUG"}}),
              1);
    EXPECT_EQ(
        m.value("quillfen_classifications_total", {{"source", "llm"}, {"intent", "ARCHITECTURE"}}),
        1);
    EXPECT_EQ(m.sum("quillfen_classifications_total", {{"source", "keywords"}}), 1);
    EXPECT_EQ(m.value("quillfen_classification_duration_seconds_count"), 4);

    EXPECT_EQ(m.value("quillfen_compressed_bytes_total"),
              static_cast<double>(crash_text.size() - forwarded_crash_bytes));

    EXPECT_EQ(m.value("quillfen_redactions_total", {{"kind", "aws-access-key-id"}}), 1);
    EXPECT_EQ(m.value("quillfen_upstream_errors_total", {{"reason", "status_5xx"}}), 1);
    EXPECT_EQ(m.value("quillfen_upstream_errors_total", {{"reason", "status_4xx"}}), 1);
    EXPECT_EQ(m.value("quillfen_upstream_errors_total", {{"reason", "connect"}}), 0);
    // Every call that got an answer head; every request but the local one was handed over.
    EXPECT_EQ(m.value("quillfen_upstream_duration_seconds_count"), 6);
    EXPECT_EQ(m.value("quillfen_overhead_seconds_count"), 7);
    EXPECT_GT(m.value("quillfen_overhead_seconds_sum"), 0);

    EXPECT_EQ(m.value("quillfen_open_streams"), 0);
    EXPECT_GE(m.value("quillfen_open_connections"), 1);  // the scrape's own
    EXPECT_GT(m.value("process_resident_memory_bytes"), 1e6);
    EXPECT_GT(m.value("process_open_fds"), 3);
    EXPECT_GE(m.value("process_cpu_seconds_total"), 0);
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(m.value("process_start_time_seconds"), now, 600);
  }
}

TEST(Metrics, UpstreamFailuresAreCountedByReason) {
  FakeHttpServer upstream(upstream_by_word);
  auto config = config_for(upstream, nullptr);
  config.upstream_timeout_secs = 1;
  QuillfenServer server(config);
  EXPECT_EQ(send(server, chat("m", "cut-body"), true).status, 502);
  EXPECT_EQ(send(server, chat("m", "hang"), true).status, 502);
  auto cut = send(server, chat("m", "cut-stream", true));
  EXPECT_EQ(cut.status, 200);
  EXPECT_FALSE(cut.ok());  // the client's stream ends abnormally

  QuillfenServer unreachable;  // its upstream is the discard port, where nothing listens
  EXPECT_EQ(send(unreachable, chat("m", "x"), true).status, 502);

  const ScrapedMetrics m = scrape(server);
  EXPECT_EQ(m.value("quillfen_upstream_errors_total", {{"reason", "cut_off"}}), 2);
  EXPECT_EQ(m.value("quillfen_upstream_errors_total", {{"reason", "timeout"}}), 1);
  EXPECT_EQ(m.value("quillfen_upstream_errors_total", {{"reason", "connect"}}), 0);
  EXPECT_EQ(m.value("quillfen_open_streams"), 0);
  const ScrapedMetrics u = scrape(unreachable);
  EXPECT_EQ(u.value("quillfen_upstream_errors_total", {{"reason", "connect"}}), 1);
  EXPECT_EQ(u.value("quillfen_upstream_duration_seconds_count"), 0);
}

TEST(Metrics, ModelLabelIsBoundedAndEscaped) {
  FakeHttpServer upstream(upstream_by_word);
  QuillfenServer server(config_for(upstream, nullptr));
  const std::string odd = "we\"ird\\model\nname";  // every character that needs escaping
  ASSERT_EQ(send(server, chat(odd, "x"), true).status, 200);
  for (int i = 1; i < 105; ++i) {
    ASSERT_EQ(send(server, chat("model-" + std::to_string(i), "x"), true).status, 200);
  }
  ASSERT_EQ(send(server, chat(std::string(300, 'l'), "x"), true).status, 200);  // too long

  const ScrapedMetrics m = scrape(server);
  const std::string tokens = "quillfen_tokens_total";
  EXPECT_EQ(m.value(tokens, {{"model", odd}, {"direction", "input"}, {"source", "remote"}}), 11);
  EXPECT_EQ(m.value(tokens, {{"model", "model-99"}, {"direction", "input"}, {"source", "remote"}}),
            11);
  // Models 100 to 104 and the long name share "other".
  EXPECT_EQ(m.value(tokens, {{"model", "other"}, {"direction", "input"}, {"source", "remote"}}),
            6 * 11);
  EXPECT_EQ(m.count(tokens), 2 * 101u);  // input and output of 100 models and "other"
  EXPECT_EQ(m.sum(tokens, {{"direction", "input"}}), 106 * 11);
}

}  // namespace
}  // namespace quillfen::test
