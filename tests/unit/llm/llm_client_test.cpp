// The local LLM client against a real loopback server: what goes on the wire, and how every
// kind of failure comes back and is logged.
#include "llm/llm_client.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/run_awaitable.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"

namespace quillfen::llm {
namespace {

using namespace std::chrono_literals;
using test::FakeConnection;
using test::FakeHttpServer;
using test::RecordedRequest;
using types::ChatMessage;
using types::MessageContent;
using types::MessageRole;

// Drives the coroutine to its end and hands back its result, so the tests can be written as plain
// blocking code. Awaitables can only be moved, hence the by-value parameter.
template <typename T>
T run(asio::awaitable<T> awaitable) {
  return test::run_awaitable(std::move(awaitable));
}

// Only role and content are set; the empty optional fields must not show up in the request, which
// the exact body comparisons below confirm.
ChatMessage message(MessageRole role, std::string text) {
  return ChatMessage{role, MessageContent(std::move(text)), std::nullopt, std::nullopt,
                     std::nullopt};
}

// The smallest answer these tests treat as complete. Its values are all different, so a field
// decoded into the wrong place shows up.
const std::string completion_body =
    R"({"id":"c1","object":"chat.completion","created":7,"model":"m","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";

// A fake local LLM that answers every request with the same raw response.
FakeHttpServer answering(std::string response) {
  // The response is captured by value because the server keeps the handler after this function and
  // its parameter are gone.
  return FakeHttpServer(
      [response](const RecordedRequest&, FakeConnection& conn) { conn.write(response); });
}

// Sets the endpoint, model and timeout and leaves the rest of the config at its defaults. The
// timeout is in whole seconds; the tests that wait for it to expire pass 1.
LlmClient client_for(const std::string& endpoint, std::uint64_t timeout_secs = 30) {
  config::LlmConfig config;
  config.endpoint = endpoint;
  config.model = "local-model";
  config.timeout_secs = timeout_secs;
  auto client = LlmClient::create(config);
  EXPECT_TRUE(client.has_value());
  // Calling value() on the moved result moves the client out of it instead of copying.
  return std::move(client).value();
}

std::string endpoint_of(const FakeHttpServer& server) {
  return server.base_url() + "/v1/chat/completions";
}

// A loopback port with nothing listening on it: bound, read, released.
int freed_port() {
  asio::io_context io;
  // Port 0 lets the system choose a free port, so parallel test runs do not collide on a fixed
  // number.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // The port must be read before the close, since a closed acceptor has no local endpoint to ask
  // for.
  const int port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

// The system prompt is passed separately from the messages, yet has to arrive as the first message
// with the role "system".
TEST(LlmClientTest, SendsSystemPromptFirstAndOnlyTheDocumentedFields) {
  auto server = answering(test::http_response(200, "application/json", completion_body));
  const auto client = client_for(endpoint_of(server));

  auto result = run(client.chat_completion({message(MessageRole::User, "hi")},
                                           std::string("be brief"), std::nullopt));
  ASSERT_TRUE(result.has_value()) << result.error().display();

  const auto requests = server.requests();
  // ASSERT, not EXPECT, because the lines below index requests[0]. It also shows that the client
  // sends the request once, without a retry.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // Looking a header up by name would not reveal a duplicate, so the matches are counted; each
  // true comparison adds 1.
  int content_types = 0;
  for (const auto& [name, value] : requests[0].headers) content_types += name == "content-type";
  EXPECT_EQ(content_types, 1);
  // The comparison is byte for byte, so member order matters too. client_for sets neither
  // temperature nor top_p, and they must be printed as 0.1 and 0.9; a float widened to double
  // first would come out as 0.10000000149011612.
  EXPECT_EQ(requests[0].body,
            R"({"model":"local-model","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"hi"}],"temperature":0.1,"top_p":0.9,"stream":false})");
}

// Without a system prompt nothing is put in front, even when the conversation opens with an
// assistant message.
TEST(LlmClientTest, WithoutSystemPromptTheCallersFirstMessageLeadsAndToolsAreSent) {
  auto server = answering(test::http_response(200, "application/json", completion_body));
  const auto client = client_for(endpoint_of(server));
  // The parameter schema is handed over as raw JSON text and must be inserted as an object, not as
  // a quoted string.
  std::vector<types::Tool> tools = {types::Tool{
      "function", types::ToolFunction{"f", "d", types::RawJson{R"({"type":"object"})"}}}};

  auto result = run(client.chat_completion(
      {message(MessageRole::Assistant, "a"), message(MessageRole::User, "u")}, std::nullopt,
      tools));
  ASSERT_TRUE(result.has_value()) << result.error().display();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            R"({"model":"local-model","messages":[{"role":"assistant","content":"a"},)"
            R"({"role":"user","content":"u"}],"temperature":0.1,"top_p":0.9,"stream":false,)"
            R"("tools":[{"type":"function","function":{"name":"f","description":"d",)"
            R"("parameters":{"type":"object"}}}]})");
  // The comparison above already rules these out, but a failure here names the field that slipped
  // in. "stop" is searched with its quotes so that only a complete JSON string of that name
  // counts.
  for (const char* absent : {"max_tokens", "\"stop\"", "tool_choice", "stream_options"}) {
    EXPECT_EQ(requests[0].body.find(absent), std::string::npos) << absent;
  }
}

TEST(LlmClientTest, DecodesTheAnswerUnchanged) {
  auto server = answering(test::http_response(200, "application/json", completion_body));
  test::LogCapture capture;
  // The temporary client lives until the end of this full expression, so it outlasts the coroutine
  // that run() drives.
  auto result =
      run(client_for(endpoint_of(server))
              .chat_completion({message(MessageRole::User, "hi")}, std::nullopt, std::nullopt));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->id, "c1");
  EXPECT_EQ(result->created, 7u);
  ASSERT_EQ(result->choices.size(), 1u);
  EXPECT_EQ(result->choices[0].message.content, MessageContent("hello"));
  EXPECT_EQ(result->choices[0].finish_reason, "stop");
  EXPECT_EQ(result->usage.total_tokens, 3u);
  // A successful request must log nothing, under any target.
  EXPECT_TRUE(capture.lines().empty());
}

// One failing answer with the error and log lines it must lead to. An empty log_lines states that
// nothing may be logged, not that the log goes unchecked.
struct FailureCase {
  std::string name;
  std::string response;  // raw HTTP response bytes
  Error::Kind kind;
  std::string message;  // exact, or the prefix when prefix_only
  bool prefix_only;
  std::vector<std::string> log_lines;  // exact lines under quillfen::llm
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Kept apart from LlmClientTest because a suite name cannot mix TEST and TEST_P.
class LlmClientFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LlmClientFailureTest, ReportsAndLogs) {
  const FailureCase& c = GetParam();
  auto server = answering(c.response);
  const auto client = client_for(endpoint_of(server));
  // Capturing starts once server and client are ready, so only the request itself can add lines.
  test::LogCapture capture;

  auto result =
      run(client.chat_completion({message(MessageRole::User, "hi")}, std::nullopt, std::nullopt));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, c.kind);
  // Parse failures end in text from the JSON decoder, so only the fixed beginning is compared; the
  // other messages are fully determined by the response.
  if (c.prefix_only) {
    EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
  } else {
    EXPECT_EQ(result.error().message, c.message);
  }
  // lines_of picks the lines of one target and gives them without its name, so the expected
  // strings start with the level followed directly by the message.
  EXPECT_EQ(capture.lines_of("quillfen::llm"), c.log_lines);
}

// The same answer as completion_body, but with the usage member left out.
const std::string without_usage =
    R"({"id":"c1","object":"chat.completion","created":7,"model":"m","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}]})";
// The same answer as completion_body, but with a null finish_reason, to show that the decoder
// insists on a string there.
const std::string null_finish_reason =
    R"({"id":"c1","object":"chat.completion","created":7,"model":"m","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"hello"},"finish_reason":null}],)"
    R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";

// A status other than success gives an Llm error with status and body, and logs both. The body is
// turned into UTF-8 first: the invalid byte FF becomes the replacement character EF BF BD, and E9
// in ISO-8859-1 becomes C3 A9. An answer with status 200 that cannot be decoded, whether it is not
// JSON or only lacks a required member, is also an Llm error but leaves no log line.
INSTANTIATE_TEST_SUITE_P(
    Answers, LlmClientFailureTest,
    ::testing::Values(
        FailureCase{"ServerError",
                    test::http_response(500, "text/plain", "oops"),
                    Error::Kind::Llm,
                    "Request failed with status 500 Internal Server Error: oops",
                    false,
                    {"error LLM request failed: 500 Internal Server Error - oops"}},
        FailureCase{"InvalidUtf8Replaced",
                    test::http_response(503, "", "bad \xFF byte"),
                    Error::Kind::Llm,
                    "Request failed with status 503 Service Unavailable: bad \xEF\xBF\xBD byte",
                    false,
                    {"error LLM request failed: 503 Service Unavailable - bad \xEF\xBF\xBD byte"}},
        FailureCase{"NamedCharsetDecoded",
                    test::http_response(400, "text/plain; charset=ISO-8859-1", "caf\xE9"),
                    Error::Kind::Llm,
                    "Request failed with status 400 Bad Request: caf\xC3\xA9",
                    false,
                    {"error LLM request failed: 400 Bad Request - caf\xC3\xA9"}},
        FailureCase{"MissingUsage",
                    test::http_response(200, "application/json", without_usage),
                    Error::Kind::Llm,
                    "Failed to parse LLM response: ",
                    true,
                    {}},
        FailureCase{"NullFinishReason",
                    test::http_response(200, "application/json", null_finish_reason),
                    Error::Kind::Llm,
                    "Failed to parse LLM response: ",
                    true,
                    {}},
        FailureCase{"NotJson",
                    test::http_response(200, "application/json", "<html>"),
                    Error::Kind::Llm,
                    "Failed to parse LLM response: ",
                    true,
                    {}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(LlmClientTest, ServerThatNeverAnswersIsCutOffAtTheTimeout) {
  FakeHttpServer server([](const RecordedRequest&, FakeConnection& conn) {
    // The wait is longer than the client's one second, so the client gives up first. Its own limit
    // keeps the handler from blocking forever if the client never closes.
    conn.wait_peer_closed(10s);  // accepts the request, answers nothing
  });
  const auto client = client_for(endpoint_of(server), 1);
  test::LogCapture capture;

  auto result =
      run(client.chat_completion({message(MessageRole::User, "hi")}, std::nullopt, std::nullopt));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Error::Kind::Timeout);
  // display() puts the error kind in front of the message, and the message repeats the configured
  // limit. The log line is worded differently from both.
  EXPECT_EQ(result.error().display(), "Timeout error: LLM request timed out after 1s");
  EXPECT_EQ(capture.lines_of("quillfen::llm"),
            std::vector<std::string>{"error LLM request timeout after 1s"});
}

// Once the status line and headers have arrived, running out of time is no longer reported as a
// Timeout. The incomplete body counts as an unreadable answer instead, and nothing is logged.
TEST(LlmClientTest, BodyThatStallsAfterTheHeadIsAParseFailure) {
  FakeHttpServer server([](const RecordedRequest&, FakeConnection& conn) {
    // The only chunk holds the beginning of an object and no final chunk follows, so the body is
    // neither complete nor valid JSON.
    conn.write(test::chunked_head(200, "application/json") + test::chunk("{\"id\":"));
    conn.wait_peer_closed(10s);
  });
  const auto client = client_for(endpoint_of(server), 1);
  test::LogCapture capture;

  auto result =
      run(client.chat_completion({message(MessageRole::User, "hi")}, std::nullopt, std::nullopt));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Error::Kind::Llm);
  EXPECT_TRUE(result.error().message.starts_with("Failed to parse LLM response: "))
      << result.error().message;
  EXPECT_TRUE(capture.lines_of("quillfen::llm").empty());
}

TEST(LlmClientTest, ConnectionRefusedIsAnHttpError) {
  // Nothing listens on the port any more, so the connection attempt itself fails and no HTTP
  // exchange takes place.
  const auto client =
      client_for("http://127.0.0.1:" + std::to_string(freed_port()) + "/v1/chat/completions");
  test::LogCapture capture;

  auto result =
      run(client.chat_completion({message(MessageRole::User, "hi")}, std::nullopt, std::nullopt));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Error::Kind::Http);
  // The wording of a refused connection depends on the system, so the test only requires that
  // there is one.
  EXPECT_FALSE(result.error().message.empty());
  // Building the expected line from the returned message checks that the caller and the log get
  // the same text, whatever it says.
  EXPECT_EQ(capture.lines_of("quillfen::llm"),
            std::vector<std::string>{"error LLM request error: " + result.error().message});
}

// A bad endpoint does not stop the client from being created, so callers learn of it from their
// first request, and as an Http error like a refused connection.
TEST(LlmClientTest, InvalidEndpointFailsAtSendTimeNotAtCreation) {
  // client_for is not used because it unwraps the result, and the creation result is what has to
  // be looked at here.
  auto client = LlmClient::create([] {
    config::LlmConfig config;
    config.endpoint = "not a url";
    return config;
  }());
  ASSERT_TRUE(client.has_value());
  test::LogCapture capture;

  auto result =
      run(client->chat_completion({message(MessageRole::User, "hi")}, std::nullopt, std::nullopt));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Error::Kind::Http);
  EXPECT_EQ(capture.lines_of("quillfen::llm"),
            std::vector<std::string>{"error LLM request error: " + result.error().message});
}

}  // namespace
}  // namespace quillfen::llm
