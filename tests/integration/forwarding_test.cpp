// Upstream answers relayed with what clients need from them: the rate-limit headers on every
// way a chat answer is relayed, and, when switched on, whole requests to the other API paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "chat_support.hpp"
#include "support/raw_socket.hpp"

namespace quillfen::test {
namespace {

using namespace std::chrono_literals;

// Puts the server between a client and a fake upstream and compares what arrives on both sides.
// Chat requests go by the bypass, routed and streamed ways and must bring back the headers below,
// but not an unknown one. For the other API paths, api_upstream picks an answer from path and
// method, the OtherPathsOn fixture gives each test a fresh upstream and a server with forwarding
// switched on, and the recorded requests show what was passed on, or that nothing was. Raw sockets
// serve where a client library would tidy the path or hide the framing.
const std::vector<std::pair<std::string, std::string>> pacing_headers = {
    {"x-ratelimit-limit-requests", "60"}, {"x-ratelimit-remaining-requests", "0"},
    {"x-ratelimit-reset-tokens", "6m0s"}, {"retry-after", "2"},
    {"retry-after-ms", "1500"},
};

TEST(RateLimitHeaders, ReachTheClientOnEveryRelayedAnswer) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<std::string> headers;  // request headers besides the content type
    bool stream;
    bool http2;
  };
  const std::string limited = R"({"error":{"message":"Rate limit reached","type":"requests"}})";
  const std::string ok =
      R"({"id":"c","object":"chat.completion","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
  const Case cases[] = {
      {"bypassed 429", 429, limited, {"x-quillfen-bypass: true"}, false, false},
      {"bypassed 200", 200, ok, {"x-quillfen-bypass: true"}, false, false},
      {"routed 429", 429, limited, {}, false, false},
      {"routed 200", 200, ok, {}, false, false},
      {"streamed 429", 429, limited, {}, true, false},
      {"streamed 200", 200, "data: [DONE]\n\n", {}, true, false},
      {"streamed 429 over HTTP/2", 429, limited, {}, true, true},
      {"routed 200 over HTTP/2", 200, ok, {}, false, true},
  };
  for (const Case& c : cases) {
    // A copy, since the shared list is also what the answer is checked against; the extra header
    // is the counterexample that must be dropped.
    auto extra = pacing_headers;
    extra.emplace_back("x-other", "not relayed");
    FakeHttpServer upstream(answering(c.status, "application/json", c.body, extra));
    // The routed cases need a confident classification that leads upstream; a local answer would
    // carry neither the fake's body nor its headers.
    FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
    // Declared after both fakes, so it is destroyed first and does not outlive the servers it
    // calls.
    QuillfenServer server(config_for(upstream, &llm));
    // The first part leaves the object open; the second closes it, with or without the stream
    // flag.
    const std::string request =
        std::string(R"({"model":"m","messages":[{"role":"user","content":"x"}])") +
        (c.stream ? R"(,"stream":true})" : "}");
    auto r = post_json(server.url("/v1/chat/completions"), request, c.headers, c.http2);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    for (const auto& [name, value] : pacing_headers) {
      EXPECT_EQ(r.header(name), value) << c.name << ": " << name;
    }
    EXPECT_FALSE(r.header("x-other").has_value()) << c.name;
    // The fake says application/json in all cases, so a streamed request gets text/event-stream
    // from the server itself, even when the answer is a 429 with a JSON body.
    EXPECT_EQ(r.header("content-type"), c.stream ? "text/event-stream" : "application/json")
        << c.name;
  }
}

// An upstream for the other paths: records what it got and answers from the path.
FakeHandler api_upstream() {
  // The branches are tried in order, and the last write answers whatever matched none of them. The
  // lambda captures nothing, so it depends on no object's lifetime.
  return [](const RecordedRequest& request, FakeConnection& c) {
    if (request.target.rfind("/v1/threads/runs", 0) == 0) {
      c.write(chunked_head(200, "text/event-stream", {{"x-request-id", "resp-1"}}));
      for (const char* event : {"event: thread.run.created\ndata: {\"a\":1}\n\n",
                                "event: thread.message.delta\ndata: {\"d\":\"hi\"}\n\n",
                                "event: thread.run.completed\ndata: {\"b\":2}\n\n"}) {
        // The pause before each event keeps the three apart on the wire, so that the streaming
        // test can tell a relay that passes events on from one that collects them.
        std::this_thread::sleep_for(30ms);
        // A failed write means the reader is gone, so the remaining events and the last chunk are
        // skipped.
        if (!c.write(chunk(event))) return;
      }
      c.write(last_chunk());
      return;
    }
    if (request.method == "HEAD") {
      // Announces 17 bytes that never follow, as HEAD allows. A relay that waited for them would
      // hang, which HeadAnswerEndsAtItsHead would notice.
      c.write("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 17\r\n\r\n");
      return;
    }
    if (request.target == "/v1/files/gone") {
      c.write("HTTP/1.1 204 No Content\r\nx-request-id: del-1\r\n\r\n");
      return;
    }
    // The unusual 201 shows that the status is relayed and not made up on the way. The foreign
    // cross-origin header is there to be replaced by the server's own.
    c.write(http_response(201, "application/json", R"({"object":"list","data":[]})",
                          {{"x-request-id", "emb-1"},
                           {"openai-processing-ms", "12"},
                           {"access-control-allow-origin", "https://upstream.example"},
                           {"x-ratelimit-remaining-tokens", "999"}}));
  };
}

TEST(OtherPaths, AreNotFoundUnlessSwitchedOn) {
  FakeHttpServer upstream(api_upstream());
  QuillfenServer server(config_for(upstream, nullptr));
  auto r = post_json(server.url("/v1/embeddings"), R"({"model":"e","input":"x"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  // Without this, a 404 relayed from the upstream could not be told from one made by the server.
  EXPECT_TRUE(upstream.requests().empty());
}

// Googletest builds a new fixture object for each test, so the recorded requests start empty and
// counts in one test do not depend on another.
class OtherPathsOn : public ::testing::Test {
 protected:
  static QuillfenConfig config(const FakeHttpServer& upstream) {
    QuillfenConfig c = config_for(upstream, nullptr);
    // YAML nests by indentation, so the two leading spaces and the newline belong to the setting.
    c.server_yaml = "  forward-other-paths: true\n";
    return c;
  }
  // Must stay above server_: members are initialised in declaration order, and config reads the
  // address of a running upstream. Destruction runs the other way, server first.
  FakeHttpServer upstream_{api_upstream()};
  QuillfenServer server_{config(upstream_)};
};

TEST_F(OtherPathsOn, RequestsGoWholeAndAnswersComeBackWhole) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    // Without a value the request is sent with no body, which is later compared as an empty
    // string.
    std::optional<std::string> body;
    bool http2;
  };
  const Case cases[] = {
      {"embeddings",
       "POST",
       "/v1/embeddings",
       {"Content-Type: application/json", "Authorization: Bearer sk-1", "Accept: application/json",
        "X-Custom: no", "OpenAI-Organization: org-1"},
       std::string(R"({"model":"text-embedding-3-small","input":["a","b"],"dimensions":8})"),
       false},
      {"query kept",
       "GET",
       "/v1/files?purpose=batch&limit=2",
       {"Authorization: Bearer sk-2"},
       std::nullopt,
       false},
      {"delete", "DELETE", "/v1/files/file-1", {}, std::nullopt, false},
      {"over HTTP/2",
       "POST",
       "/v1/completions",
       {"Content-Type: application/json", "Authorization: Bearer sk-3"},
       std::string(R"({"model":"m","prompt":"x"})"),
       true},
  };
  // All cases share one upstream, so its record grows by one per case: one entry after the first,
  // four after the last.
  std::size_t forwarded = 0;
  for (const Case& c : cases) {
    RequestOptions options;
    options.method = c.method;
    options.headers = c.headers;
    options.body = c.body;
    options.http2 = c.http2;
    auto r = http_request(server_.url(c.target), options);
    EXPECT_EQ(r.status, 201) << c.name;
    EXPECT_EQ(r.body, R"({"object":"list","data":[]})") << c.name;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.name;
    EXPECT_EQ(r.header("x-request-id"), "emb-1") << c.name;
    EXPECT_EQ(r.header("openai-processing-ms"), "12") << c.name;
    EXPECT_EQ(r.header("x-ratelimit-remaining-tokens"), "999") << c.name;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << c.name;  // ours, not theirs

    const auto received = upstream_.requests();
    // A fatal check, because back() on an empty record would be undefined. It also catches a
    // request that was sent upstream twice.
    ASSERT_EQ(received.size(), ++forwarded) << c.name;
    const RecordedRequest& sent = received.back();
    EXPECT_EQ(sent.method, c.method) << c.name;
    // The query is part of the target, so "?purpose=batch&limit=2" must arrive unchanged and in
    // the same order.
    EXPECT_EQ(sent.target, c.target) << c.name;
    EXPECT_EQ(sent.body, c.body.value_or("")) << c.name;
    for (const char* name : {"content-type", "authorization", "accept"}) {
      // Stays empty when the case sends no such header; the comparison then demands that the
      // upstream saw none either, so an invented Authorization fails as well.
      std::optional<std::string> expected;
      for (const auto& h : c.headers) {
        const auto colon = h.find(':');
        std::string key = h.substr(0, colon);
        // Header names are case-insensitive, while the names in the loop are lower case.
        std::transform(key.begin(), key.end(), key.begin(), ::tolower);
        // Skips the colon and the one space after it: in "Accept: application/json" the colon is
        // at 6 and the value starts at 8. The case headers must keep that form.
        if (key == name) expected = h.substr(colon + 2);
      }
      if (std::string(name) == "accept" && !expected) continue;  // curl may add its own
      EXPECT_EQ(sent.header(name), expected) << c.name << ": " << name;
    }
    // The first case sends both of these; their absence shows that request headers are picked from
    // a list, not copied wholesale.
    EXPECT_FALSE(sent.header("x-custom").has_value()) << c.name;
    EXPECT_FALSE(sent.header("openai-organization").has_value()) << c.name;
  }
  // None of this is a chat request.
  auto stats = get_stats(server_);
  EXPECT_EQ(stat(stats, {"requests_processed"}), 0u);
}

TEST_F(OtherPathsOn, StreamedAnswersArriveAsTheyCome) {
  std::vector<std::string> pieces;
  RequestOptions options;
  options.method = "POST";
  options.headers = {"Content-Type: application/json", "Accept: text/event-stream"};
  options.body = R"({"assistant_id":"asst_1","stream":true})";
  options.on_data = [&](std::string_view piece) {
    // Copied into a string, because the view need not stay valid after the callback returns.
    pieces.emplace_back(piece);
    return true;
  };
  auto r = http_request(server_.url("/v1/threads/runs"), options);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("x-request-id"), "resp-1");
  EXPECT_EQ(r.body,
            "event: thread.run.created\ndata: {\"a\":1}\n\n"
            "event: thread.message.delta\ndata: {\"d\":\"hi\"}\n\n"
            "event: thread.run.completed\ndata: {\"b\":2}\n\n");
  // Two and not three, since neighbouring events may be joined in transit. A single piece would
  // mean that the answer was held back until its end.
  EXPECT_GE(pieces.size(), 2u);
  ASSERT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(upstream_.requests()[0].header("accept"), "text/event-stream");
}

TEST_F(OtherPathsOn, OwnRoutesStayOwnAndUnsafePathsStayHome) {
  // The server's own list names quillfen as owner; the fake would have answered with an empty
  // list.
  EXPECT_EQ(http_request(server_.url("/v1/models")).body.find("quillfen") != std::string::npos,
            true);
  EXPECT_EQ(http_request(server_.url("/v2/embeddings")).status, 404);
  EXPECT_EQ(http_request(server_.url("/embeddings")).status, 404);
  // The same parent-directory step written plainly, with encoded dots and with an encoded slash; a
  // check on the raw text alone would miss the last two.
  for (const char* target : {"/v1/../admin", "/v1/%2e%2e/admin", "/v1/a/..%2Fadmin"}) {
    // Written by hand because an HTTP client may resolve the dot segments before sending, and the
    // server would never see them.
    RawConnection conn(server_.port());
    ASSERT_TRUE(conn.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(conn.read_until("\r\n\r\n")) << target;
    EXPECT_EQ(conn.received().rfind("HTTP/1.1 404", 0), 0u) << target << ": " << conn.received();
  }
  RequestOptions trace;
  trace.method = "TRACE";
  EXPECT_EQ(http_request(server_.url("/v1/embeddings"), trace).status, 404);
  // Covers everything above: the 404 answers came from the server, and the model list did too.
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(OtherPathsOn, HeadAnswerEndsAtItsHead) {
  RawConnection conn(server_.port());
  ASSERT_TRUE(conn.send("HEAD /v1/files/file-1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(conn.read_until("\r\n\r\n")) << conn.received();
  EXPECT_EQ(conn.received().rfind("HTTP/1.1 200", 0), 0u) << conn.received();
  // The same connection serves the next request: nothing was left waiting for a body.
  ASSERT_TRUE(conn.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  // This word occurs in the health body and not in the HEAD answer, so finding it proves that the
  // second request was served.
  EXPECT_TRUE(conn.read_until("healthy")) << conn.received();
}

TEST_F(OtherPathsOn, NoContentAnswerHasNoBodyAndNoFraming) {
  RawConnection conn(server_.port());
  ASSERT_TRUE(conn.send("DELETE /v1/files/gone HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(conn.read_until("\r\n\r\n")) << conn.received();
  EXPECT_EQ(conn.received().rfind("HTTP/1.1 204", 0), 0u) << conn.received();
  // A 204 ends at its head: neither a chunked body nor a length may follow it.
  ASSERT_TRUE(conn.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(conn.read_until("healthy")) << conn.received();
  const std::string head = conn.received().substr(0, conn.received().find("\r\n\r\n"));
  // Both spellings are tried because find is case-sensitive and header names are not.
  EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  // This would be an empty chunked body: the zero-size last chunk directly after a head.
  EXPECT_EQ(conn.received().find("\r\n\r\n0\r\n\r\n"), std::string::npos) << conn.received();
  // The head was cut before its blank line, which takes 4 bytes. With a head of 60 bytes the next
  // status line must start at 64; one stray byte between the answers shifts it.
  EXPECT_EQ(conn.received().find("HTTP/1.1 200", head.size()), head.size() + 4) << conn.received();
}

TEST(OtherPaths, UnreachableUpstreamIs502) {
  QuillfenConfig config;
  // A port that was free a moment ago has no listener, so the connection is refused at once
  // instead of timing out.
  config.upstream_url = "http://127.0.0.1:" + std::to_string(free_port()) + "/v1";
  config.server_yaml = "  forward-other-paths: true\n";
  QuillfenServer server(config);
  auto r = post_json(server.url("/v1/embeddings"), R"({"model":"e","input":"x"})");
  EXPECT_EQ(r.status, 502);
  auto body = boost::json::parse(r.body);
  EXPECT_EQ(body.at("error").at("code"), "UPSTREAM_ERROR");
  // Compares the fixed beginning only; what follows is the transport's own error text, which can
  // differ between systems.
  EXPECT_EQ(std::string(body.at("error").at("message").as_string())
                .rfind("Upstream error: Failed to call upstream: ", 0),
            0u)
      << r.body;
}

}  // namespace
}  // namespace quillfen::test
