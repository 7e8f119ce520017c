// Hostile bytes from a client, the upstream or the local LLM end one exchange at most: the
// process answers or drops that exchange and keeps serving everyone else. Each case once
// killed the whole process (a trailer field longer than 65,533 bytes made Beast throw outside
// any coroutine) or made it grow without bound (trailer lines and chunk extensions that
// never end).
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "chat_support.hpp"
#include "support/raw_socket.hpp"

namespace quillfen::test {
namespace {

const std::string chat_head =
    "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";
const std::string plain_request = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
const std::string stream_request =
    R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})";

std::string huge_trailer_field() { return "X-T: " + std::string(70000, 'a') + "\r\n"; }
// Trailer bytes that never reach the end of their line.
std::string endless_trailer() { return "X-T: " + std::string(1 << 20, 'a'); }

std::string chunked(const std::string& body) {
  return fmt::format("{:x}\r\n{}\r\n", body.size(), body);
}

bool serves_health(const QuillfenServer& server) {
  return http_request(server.url("/health")).status == 200;
}

struct HostileRequest {
  const char* name;
  std::string after_head;
};

TEST(HostileClient, OversizedChunkedFramingIsRefusedAndTheServerStaysUp) {
  const HostileRequest cases[] = {
      {"trailer field over 65,533 bytes",
       chunked(plain_request) + "0\r\n" + huge_trailer_field() + "\r\n"},
      {"trailer that never ends", chunked(plain_request) + "0\r\n" + endless_trailer()},
      {"many small trailer fields", [] {
         std::string t = chunked(plain_request) + "0\r\n";
         for (int i = 0; i < 20000; ++i) t += "X: y\r\n";
         return t + "\r\n";
       }()},
      {"chunk extension that never ends", "2;ext=" + std::string(1 << 20, 'e')},
  };
  QuillfenServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    conn.send(chat_head + c.after_head);  // may fail once the server has refused and closed
    const std::string answer = conn.read_to_end();
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Failed to buffer the request body: chunk header or trailer too large"),
              std::string::npos)
        << answer.substr(0, 200);
    EXPECT_TRUE(serves_health(server));
  }
  EXPECT_TRUE(server.process().running());
}

TEST(HostileClient, TrailerWithinBoundsIsAccepted) {
  FakeHttpServer upstream(answering(200, "application/json", R"({"ok":true})"));
  QuillfenServer server(config_for(upstream, nullptr));
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send(chat_head + chunked(plain_request) + "0\r\nX-T: " +
                        std::string(60000, 'a') + "\r\n\r\n"));
  ASSERT_TRUE(conn.read_until("\r\n\r\n"));
  EXPECT_EQ(conn.received().rfind("HTTP/1.1 200", 0), 0u) << conn.received().substr(0, 200);
}

// An answer whose body is followed by a trailer, as `trailer` gives it.
FakeHandler chunked_answer_with_trailer(std::string content_type, std::string body,
                                        std::string trailer) {
  return [=](const RecordedRequest&, FakeConnection& c) {
    c.write(chunked_head(200, content_type) + chunk(body) + "0\r\n" + trailer);
    c.close();
  };
}

struct HostileAnswer {
  const char* name;
  std::string trailer;
};

const HostileAnswer hostile_answers[] = {
    {"trailer field over 65,533 bytes", huge_trailer_field() + "\r\n"},
    {"trailer that never ends", endless_trailer()},
};

TEST(HostileUpstream, PlainAnswerWithOversizedTrailerIsA502) {
  for (const auto& c : hostile_answers) {
    SCOPED_TRACE(c.name);
    FakeHttpServer upstream(
        chunked_answer_with_trailer("application/json", R"({"ok":true})", c.trailer));
    QuillfenServer server(config_for(upstream, nullptr));
    auto r = post_json(server.url("/v1/chat/completions"), plain_request,
                       {"x-quillfen-bypass: true"});
    EXPECT_EQ(r.status, 502);
    EXPECT_NE(r.body.find("Failed to read upstream response: error reading a body from "
                          "connection: chunk header or trailer too large"),
              std::string::npos)
        << r.body;
    EXPECT_TRUE(serves_health(server));
  }
}

TEST(HostileUpstream, StreamedAnswerWithOversizedTrailerEndsOnlyThatStream) {
  const std::string event = "data: {\"choices\":[]}\n\n";
  for (const auto& c : hostile_answers) {
    SCOPED_TRACE(c.name);
    FakeHttpServer upstream(chunked_answer_with_trailer("text/event-stream", event, c.trailer));
    QuillfenServer server(config_for(upstream, nullptr));
    auto r = post_json(server.url("/v1/chat/completions"), stream_request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, event);   // what came before the failure was relayed
    EXPECT_FALSE(r.ok());       // and the client sees the stream end abnormally
    EXPECT_TRUE(serves_health(server));
  }
}

TEST(HostileLocalLlm, AnswerWithOversizedTrailerFallsBackToKeywords) {
  for (const auto& c : hostile_answers) {
    SCOPED_TRACE(c.name);
    FakeHttpServer llm(chunked_answer_with_trailer(
        "application/json",
        completion_saying(R"({"intent":"DEBUG","confidence":0.9,"reasoning":"r"})"), c.trailer));
    FakeHttpServer upstream(answering(200, "application/json", R"({"ok":true})"));
    QuillfenServer server(config_for(upstream, &llm));
    auto r = post_json(server.url("/v1/chat/completions"), plain_request);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(server.process().wait_for_stdout("chunk header or trailer too large"));
    EXPECT_TRUE(serves_health(server));
  }
}

}  // namespace
}  // namespace quillfen::test
