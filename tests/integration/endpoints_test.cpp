// The small endpoints, routing, the cross-origin policy and connection handling, against the
// real binary.
#include <gtest/gtest.h>

#include "support/http_test_client.hpp"
#include "support/quillfen_server.hpp"
#include "support/raw_socket.hpp"

namespace quillfen::test {
namespace {

// Sends HTTP requests, some through a client helper and some as raw bytes on a socket, to a
// running server and compares status, headers and body. One server is created before the first
// test of the suite and deleted after the last, so the tests share it and must leave it usable for
// one another; the test that expects zeroed counters starts its own. The raw socket tests read
// until the server closes, so their last request asks for a close or is malformed.
class Endpoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new QuillfenServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static QuillfenServer* server_;
};
QuillfenServer* Endpoints::server_ = nullptr;

// Compared byte for byte, so key order and the version are part of the expectation: a new version
// number has to change this line too.
constexpr const char* health_body = R"({"service":"quillfen","status":"healthy","version":"0.1.0"})";

TEST_F(Endpoints, HealthAnswersEveryMethodTheSame) {
  // The OPTIONS request here carries no Origin or Access-Control-Request-Method, so it is no
  // preflight and reaches the handler.
  for (const char* method : {"GET", "POST", "DELETE", "PUT", "OPTIONS"}) {
    RequestOptions options;
    options.method = method;
    auto r = http_request(server_->url("/health"), options);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, health_body) << method;
    EXPECT_EQ(r.header("content-type"), "application/json") << method;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << method;
  }
}

TEST_F(Endpoints, HeadGetsTheHeadersWithoutTheBody) {
  RawConnection conn(server_->port());
  ASSERT_TRUE(conn.send("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n"
                        "Connection: close\r\n\r\n"));
  const std::string answer = conn.read_to_end();
  // The HEAD answer announces the length of the body it leaves out; the GET that follows on
  // the same connection is read correctly after it.
  const auto get_at = answer.find("HTTP/1.1 200 OK", 1);
  // The search started at offset 1, so a match is the second status line, not the HEAD answer's
  // own at offset 0.
  ASSERT_NE(get_at, std::string::npos) << answer;
  const std::string head_answer = answer.substr(0, get_at);
  // The announced length is that of the GET body, 59 bytes for the current text.
  EXPECT_NE(head_answer.find("Content-Length: " + std::to_string(std::string(health_body).size())),
            std::string::npos)
      << head_answer;
  // Ending on the blank line shows that no body byte sits between the two answers.
  EXPECT_EQ(head_answer.substr(head_answer.size() - 4), "\r\n\r\n");
  EXPECT_EQ(answer.substr(answer.size() - std::string(health_body).size()), health_body);
}

TEST_F(Endpoints, ModelsListsTheConfiguredLocalModel) {
  auto r = http_request(server_->url("/v1/models"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"data":[{"created":1700000000,"id":"local-test-model","object":"model",)"
            R"("owned_by":"quillfen"}],"object":"list"})");
}

TEST_F(Endpoints, StatsOnAFreshProcess) {
  // Counters of the shared server may already have been moved by other tests.
  QuillfenServer fresh;
  auto r = http_request(fresh.url("/stats"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"image_pipeline_enabled":true,"local":{"input_tokens_estimated":0,"requests":0},)"
            R"("local_llm":"http://127.0.0.1:9/v1/chat/completions","per_model":{},)"
            R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
            R"("stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":0,)"
            R"("total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
            R"("requests_processed":0,"tool_execution_enabled":true,)"
            R"("upstream":"http://127.0.0.1:9/v1"})");
}

TEST_F(Endpoints, UnknownPathsAre404WithEmptyBodyAndCors) {
  // Routes match exactly: a trailing slash, a bare prefix or other letter case is a different
  // path.
  for (const char* path : {"/", "/health/", "/v1", "/v1/chat/completions/", "/HEALTH"}) {
    auto r = http_request(server_->url(path));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "") << path;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << path;
  }
}

TEST_F(Endpoints, QueryStringDoesNotChangeTheRoute) {
  EXPECT_EQ(http_request(server_->url("/health?x=1")).body, health_body);
}

TEST_F(Endpoints, PreflightIsAnsweredByThePolicy) {
  RequestOptions options;
  options.method = "OPTIONS";
  options.headers = {"Origin: http://example.com", "Access-Control-Request-Method: POST",
                     "Access-Control-Request-Headers: content-type, authorization"};
  // The chat handler would answer 415 to a bodyless OPTIONS; the policy answers first.
  auto r = http_request(server_->url("/v1/chat/completions"), options);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.header("access-control-allow-methods"), "GET,POST,OPTIONS");
  // Tests presence alone, so the policy may echo the requested names or send a list of its own.
  EXPECT_TRUE(r.header("access-control-allow-headers").has_value());
}

TEST_F(Endpoints, GarbageClosesOnlyThatConnection) {
  RawConnection conn(server_->port());
  ASSERT_TRUE(conn.send("\x01\x02 not http at all\r\n\r\n"));
  const std::string answer = conn.read_to_end();
  // With position 0, rfind can match at the very start only, which makes this a prefix test.
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  EXPECT_EQ(http_request(server_->url("/health")).status, 200);
}

TEST_F(Endpoints, KeepAliveAndPipelinedRequests) {
  RawConnection conn(server_->port());
  // The first request leaves the connection open and the second closes it, so read_to_end returns
  // both answers.
  ASSERT_TRUE(conn.send(
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /v1/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string answer = conn.read_to_end();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
  EXPECT_NE(answer.find(health_body), std::string::npos);
  EXPECT_NE(answer.find("HTTP/1.1 404 Not Found"), std::string::npos) << answer;
}

TEST_F(Endpoints, UpgradeToH2cIsAnsweredOverHttp1) {
  RequestOptions options;
  // A server may ignore an Upgrade offer; the answer must then be a normal 200, not a 101 switch.
  options.headers = {"Connection: Upgrade, HTTP2-Settings", "Upgrade: h2c",
                     "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA"};
  auto r = http_request(server_->url("/health"), options);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.http_version, 11);
  EXPECT_EQ(r.body, health_body);
}

}  // namespace
}  // namespace quillfen::test
