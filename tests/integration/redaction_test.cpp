// Secret redaction on the real binary: what the fake upstream receives on the routed,
// streamed and bypassed paths, members kept as written, what the local LLM receives, the WARN
// line (which never holds a secret), switching the feature off, and a user pattern that does
// not compile.
#include <gtest/gtest.h>

#include "chat_support.hpp"
#include "support/metrics_scrape.hpp"
#include "support/synthetic_secrets.hpp"

namespace quillfen::test {
namespace {

const std::string upstream_ok_body =
    R"({"id":"u1","object":"chat.completion","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";

struct Secrets {
  std::string aws_key;
  std::string github;
  std::string pem;
};

Secrets make_secrets() {
  SecretMaker make(42);
  return {make.aws_access_key_id(), make.github_classic(), make.pem("RSA PRIVATE KEY")};
}

// A user message with a key, an assistant tool call whose arguments hold a token, and the
// tool's result with a private key.
boost::json::object request_with_secrets(const Secrets& s, bool stream) {
  boost::json::object body{
      {"model", "gpt-x"},
      {"temperature", 0.5},
      {"user", "dev-7"},
      {"messages",
       boost::json::array{
           boost::json::object{{"role", "user"},
                               {"content", "Why does this fail?\nAWS_ACCESS_KEY_ID=" + s.aws_key}},
           boost::json::object{
               {"role", "assistant"},
               {"content", nullptr},
               {"tool_calls",
                boost::json::array{boost::json::object{
                    {"id", "c1"},
                    {"type", "function"},
                    {"function", boost::json::object{{"name", "shell"},
                                                     {"arguments", "{\"cmd\":\"gh auth login --with-token " +
                                                                       s.github + "\"}"}}}}}}},
           boost::json::object{{"role", "tool"},
                               {"tool_call_id", "c1"},
                               {"content", "$ cat id_rsa\n" + s.pem + "\n"}},
       }},
  };
  if (stream) body["stream"] = true;
  return body;
}

// An event-stream answer, chunked as real upstreams send it.
FakeHandler streaming_answer() {
  return [](const RecordedRequest&, FakeConnection& c) {
    c.write(chunked_head(200, "text/event-stream"));
    c.write(chunk("data: [DONE]\n\n"));
    c.write(last_chunk());
  };
}

// Answers each request in the form it asked for: streamed or whole.
FakeHandler answering_either() {
  return [](const RecordedRequest& r, FakeConnection& c) {
    if (r.body.find("\"stream\":true") != std::string::npos) {
      streaming_answer()(r, c);
    } else {
      c.write(http_response(200, "application/json", upstream_ok_body));
    }
  };
}

HttpResult post_chat(const QuillfenServer& server, const boost::json::object& body,
                     bool bypass = false) {
  RequestOptions options;
  options.method = "POST";
  options.headers = {"Content-Type: application/json"};
  if (bypass) options.headers.push_back("x-quillfen-bypass: true");
  options.body = boost::json::serialize(body);
  return http_request(server.url("/v1/chat/completions"), options);
}

std::string message_text(const boost::json::value& sent, std::size_t i) {
  return std::string(sent.at("messages").at(i).at("content").as_string());
}

const std::string expected_warn =
    "quillfen::redaction: Redacted 3 secret(s) before forwarding: aws-access-key-id\u00d71, "
    "github-token\u00d71, private-key\u00d71";

void expect_redacted(const RecordedRequest& sent) {
  auto json = boost::json::parse(sent.body);
  EXPECT_EQ(message_text(json, 0), "Why does this fail?\nAWS_ACCESS_KEY_ID=[REDACTED:aws-access-key-id]");
  EXPECT_EQ(json.at("messages").at(1).at("tool_calls").at(0).at("function").at("arguments").as_string(),
            "{\"cmd\":\"gh auth login --with-token [REDACTED:github-token]\"}");
  EXPECT_EQ(message_text(json, 2), "$ cat id_rsa\n[REDACTED:private-key]\n");
}

void expect_no_secret_in(const std::string& text, const Secrets& s) {
  EXPECT_EQ(text.find(s.aws_key), std::string::npos);
  EXPECT_EQ(text.find(s.github), std::string::npos);
  EXPECT_EQ(text.find(s.pem.substr(40, 40)), std::string::npos);
}

TEST(Redaction, RoutedRequestArrivesRedactedAndTheWarnLineHoldsNoSecret) {
  const Secrets s = make_secrets();
  FakeHttpServer upstream(answering(200, "application/json", upstream_ok_body));
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenServer server(config_for(upstream, &llm));
  auto r = post_chat(server, request_with_secrets(s, false));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, upstream_ok_body);
  ASSERT_EQ(upstream.requests().size(), 1u);
  expect_redacted(upstream.requests()[0]);
  // Everything but the secrets goes out as the client sent it.
  auto sent = boost::json::parse(upstream.requests()[0].body).as_object();
  auto original = request_with_secrets(s, false);
  EXPECT_EQ(sent.at("user"), original.at("user"));
  EXPECT_EQ(sent.at("temperature"), original.at("temperature"));
  EXPECT_EQ(sent.at("messages").at(1).at("content"), nullptr);
  EXPECT_EQ(sent.size(), original.size());
  ASSERT_TRUE(server.process().wait_for_stdout(expected_warn)) << server.process().stdout_text();
  expect_no_secret_in(server.process().stdout_text(), s);
}

TEST(Redaction, StreamedRequestArrivesRedacted) {
  const Secrets s = make_secrets();
  FakeHttpServer upstream(streaming_answer());
  QuillfenServer server(config_for(upstream, nullptr));
  auto r = post_chat(server, request_with_secrets(s, true));
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "data: [DONE]\n\n");
  ASSERT_EQ(upstream.requests().size(), 1u);
  expect_redacted(upstream.requests()[0]);
  ASSERT_TRUE(server.process().wait_for_stdout(expected_warn)) << server.process().stdout_text();
  expect_no_secret_in(server.process().stdout_text(), s);
}

TEST(Redaction, BypassedRequestsAndASwitchedOffRedactionForwardSecretsAsSent) {
  const Secrets s = make_secrets();
  struct Case {
    const char* name;
    bool stream;
    bool bypass;
    std::string yaml;
  };
  const Case cases[] = {
      {"bypassed", false, true, ""},
      {"bypassed stream", true, true, ""},
      {"switched off, routed", false, false, "redaction:\n  enabled: false\n"},
      {"switched off, stream", true, false, "redaction:\n  enabled: false\n"},
  };
  for (const auto& c : cases) {
    FakeHttpServer upstream(answering_either());
    FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
    QuillfenConfig config = config_for(upstream, &llm);
    config.extra_yaml = c.yaml;
    QuillfenServer server(config);
    const auto body = request_with_secrets(s, c.stream);
    auto r = post_chat(server, body, c.bypass);
    ASSERT_EQ(r.status, 200) << c.name << " " << r.error;
    ASSERT_EQ(upstream.requests().size(), 1u) << c.name;
    const auto sent = boost::json::parse(upstream.requests()[0].body);
    EXPECT_EQ(sent.at("messages"), body.at("messages")) << c.name;
    EXPECT_EQ(server.process().stdout_text().find("quillfen::redaction"), std::string::npos)
        << c.name;
  }
}

HttpResult post_raw(const QuillfenServer& server, std::string body) {
  RequestOptions options;
  options.method = "POST";
  options.headers = {"Content-Type: application/json"};
  options.body = std::move(body);
  return http_request(server.url("/v1/chat/completions"), options);
}

// Regression: members no record models went upstream unscanned. The kept text around the
// redacted strings goes out as the client wrote it, escapes and number spellings included.
TEST(Redaction, SecretsInKeptMembersAndToolDescriptionsArriveRedacted) {
  const Secrets s = make_secrets();
  FakeHttpServer upstream(streaming_answer());
  QuillfenServer server(config_for(upstream, nullptr));
  const std::string body =
      R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}],)"
      R"("tools":[{"type":"function","function":{"name":"gh","description":"Uses )" +
      s.github +
      R"(.","parameters":{"type":"object"}}}],)"
      R"("metadata":{"n":1.50E+1,"a":"\u0041","ci":"token: )" +
      s.github + R"("}})";
  ASSERT_EQ(post_raw(server, body).status, 200);
  ASSERT_EQ(upstream.requests().size(), 1u);
  const std::string sent = upstream.requests()[0].body;
  EXPECT_EQ(sent.find(s.github), std::string::npos) << sent;
  EXPECT_NE(sent.find(R"("description":"Uses [REDACTED:github-token].")"), std::string::npos)
      << sent;
  EXPECT_NE(
      sent.find(R"("metadata":{"n":1.50E+1,"a":"\u0041","ci":"token: [REDACTED:github-token]"})"),
      std::string::npos)
      << sent;
}

// A local LLM that classifies every request as SHELL and answers it itself.
FakeHandler answering_shell_locally() {
  return local_llm([](const RecordedRequest&) { return R"({"intent":"SHELL","confidence":0.95})"; },
                   completion_answer({"done"}));
}

// Regression: the local LLM was sent the client's secrets even where it is another party.
// Tests can run it on loopback only, where by default it gets the text as written; with
// local-llm: always (for a loopback port forwarded to another machine) the requests take the
// path a non-loopback endpoint takes: classification prompt and local answer both redacted.
TEST(Redaction, TheLocalLlmGetsRedactedRequestsWhenItIsNotOnThisMachine) {
  const Secrets s = make_secrets();
  struct Case {
    const char* name;
    std::string yaml;
    bool redacted;
  };
  const Case cases[] = {
      {"loopback endpoint", "", false},
      {"local-llm: always", "redaction:\n  local-llm: always\n", true},
  };
  for (const auto& c : cases) {
    FakeHttpServer upstream(answering_either());
    FakeHttpServer llm(answering_shell_locally());
    QuillfenConfig config = config_for(upstream, &llm);
    config.extra_yaml = "routing:\n  local-only-intents: [SHELL]\n  local-answers: llm\n" + c.yaml;
    QuillfenServer server(config);
    boost::json::object body{
        {"model", "m"},
        {"messages", boost::json::array{boost::json::object{
                         {"role", "user"}, {"content", "list the runners, token: " + s.github}}}}};
    auto r = post_chat(server, body);
    ASSERT_EQ(r.status, 200) << c.name << " " << r.body;
    EXPECT_TRUE(upstream.requests().empty()) << c.name;
    const auto sent = llm.requests();
    ASSERT_EQ(sent.size(), 2u) << c.name;  // the classification, then the answer
    for (const auto& request : sent) {
      EXPECT_EQ(request.body.find(s.github) == std::string::npos, c.redacted) << c.name;
      EXPECT_EQ(request.body.find("token: [REDACTED:github-token]") != std::string::npos,
                c.redacted)
          << c.name << ": " << request.body;
    }
    if (c.redacted) {
      EXPECT_TRUE(server.process().wait_for_stdout(
          "What goes to the local LLM is redacted as well: redaction.local-llm is always"));
      EXPECT_TRUE(server.process().wait_for_stdout(
          "Redacted 1 secret(s) before forwarding: github-token\u00d71"));
    }
    expect_no_secret_in(server.process().stdout_text(), s);
  }
}

// An upstream that answers with the placeholders it was sent: the JSON answer says
// "[REDACTED:github-token#2]" in its content and tool-call arguments, beside a placeholder the
// request never produced; the streamed answer splits the first across two events.
FakeHandler answering_with_placeholders() {
  return [](const RecordedRequest& r, FakeConnection& c) {
    if (r.body.find("\"stream\":true") == std::string::npos) {
      c.write(http_response(
          200, "application/json",
          R"({"id":"u1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
          R"("content":"Use [REDACTED:github-token#2], not [REDACTED:github-token#9].","tool_calls":[)"
          R"({"id":"c","type":"function","function":{"name":"gh","arguments":"{\"t\":\"[REDACTED:github-token#2]\"}"}}]},)"
          R"("finish_reason":"stop"}]})"));
      return;
    }
    const std::string head =
        R"(data: {"id":"s","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":)";
    c.write(chunked_head(200, "text/event-stream"));
    c.write(chunk(head + R"("Use [REDAC"},"finish_reason":null}]})"
                         "\n\n"));
    c.write(chunk(head + R"("TED:github-token#2] now"},"finish_reason":null}]})"
                         "\n\n"));
    c.write(chunk("data: [DONE]\n\n"));
    c.write(last_chunk());
  };
}

// redaction.restore: the upstream gets numbered placeholders, the client the original values,
// in a whole answer and in a stream that splits a placeholder across events.
TEST(Redaction, RestoreWritesTheOriginalsBackIntoTheAnswer) {
  const Secrets s = make_secrets();
  FakeHttpServer upstream(answering_with_placeholders());
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenConfig config = config_for(upstream, &llm);
  config.log_level = "debug";
  config.extra_yaml = "redaction:\n  restore: true\n";
  QuillfenServer server(config);
  const boost::json::object whole = request_with_secrets(s, false);

  auto r = post_chat(server, whole);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(upstream.requests().size(), 1u);
  const auto sent = boost::json::parse(upstream.requests()[0].body);
  EXPECT_EQ(
      sent.at("messages").at(1).at("tool_calls").at(0).at("function").at("arguments").as_string(),
      "{\"cmd\":\"gh auth login --with-token [REDACTED:github-token#2]\"}");
  EXPECT_EQ(message_text(sent, 0),
            "Why does this fail?\nAWS_ACCESS_KEY_ID=[REDACTED:aws-access-key-id#1]");
  const auto answer = boost::json::parse(r.body);
  const auto& message = answer.at("choices").at(0).at("message");
  EXPECT_EQ(message.at("content").as_string(),
            "Use " + s.github + ", not [REDACTED:github-token#9].");
  EXPECT_EQ(
      boost::json::parse(message.at("tool_calls").at(0).at("function").at("arguments").as_string())
          .at("t")
          .as_string(),
      s.github);
  ASSERT_TRUE(server.process().wait_for_stdout("Restored 2 secret(s) in the answer"))
      << server.process().stdout_text();

  auto streamed = post_chat(server, request_with_secrets(s, true));
  ASSERT_EQ(streamed.status, 200) << streamed.error;
  EXPECT_NE(streamed.body.find("\"content\":\"Use \""), std::string::npos) << streamed.body;
  EXPECT_NE(streamed.body.find("\"content\":\"" + s.github + " now\""), std::string::npos)
      << streamed.body;
  EXPECT_EQ(streamed.body.find("REDACTED"), std::string::npos) << streamed.body;
  ASSERT_TRUE(server.process().wait_for_stdout("Restored 1 secret(s) in the answer"));

  RequestOptions options;
  const auto metrics = parse_exposition(http_request(server.url("/metrics"), options).body);
  EXPECT_EQ(metrics.value("quillfen_redactions_restored_total"), 3);
  expect_no_secret_in(server.process().stdout_text(), s);
}

// redaction.restore with a local LLM that gets redacted requests: its answers, whole and
// streamed, reach the client with the original values.
TEST(Redaction, RestoreWritesTheOriginalsBackIntoLocalAnswers) {
  const Secrets s = make_secrets();
  FakeHttpServer upstream(answering_either());
  FakeHttpServer llm(
      local_llm([](const RecordedRequest&) { return R"({"intent":"SHELL","confidence":0.95})"; },
                completion_answer({"Use [REDAC", "TED:github-token#1] now"})));
  QuillfenConfig config = config_for(upstream, &llm);
  config.extra_yaml =
      "routing:\n  local-only-intents: [SHELL]\n  local-answers: llm\n  process-streams: true\n"
      "redaction:\n  local-llm: always\n  restore: true\n";
  QuillfenServer server(config);
  for (const bool stream : {false, true}) {
    boost::json::object body{
        {"model", "m"},
        {"messages", boost::json::array{boost::json::object{
                         {"role", "user"}, {"content", "list the runners, token: " + s.github}}}}};
    if (stream) body["stream"] = true;
    auto r = post_chat(server, body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(s.github + " now"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("REDACTED"), std::string::npos) << r.body;
  }
  EXPECT_TRUE(upstream.requests().empty());
  for (const auto& sent : llm.requests()) EXPECT_EQ(sent.body.find(s.github), std::string::npos);
}

TEST(Redaction, UserPatternsAndAllowListFromTheConfiguration) {
  FakeHttpServer upstream(streaming_answer());
  QuillfenConfig config = config_for(upstream, nullptr);
  config.extra_yaml =
      "redaction:\n  extra-patterns:\n    - name: acme-ticket-key\n      regex: 'ACME-[0-9]{8}'\n"
      "  allow:\n    - AKIAAAAAAAAAAAAAAAAB\n";
  QuillfenServer server(config);
  boost::json::object body{
      {"model", "m"},
      {"stream", true},
      {"messages", boost::json::array{boost::json::object{
                       {"role", "user"}, {"content", "ACME-12345678 AKIAAAAAAAAAAAAAAAAB"}}}}};
  ASSERT_EQ(post_chat(server, body).status, 200);
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(message_text(boost::json::parse(upstream.requests()[0].body), 0),
            "[REDACTED:acme-ticket-key] AKIAAAAAAAAAAAAAAAAB");
}

TEST(Redaction, AUserPatternThatDoesNotCompileStopsStartUp) {
  TempDir dir;
  dir.write("quillfen.yaml",
            "redaction:\n  extra-patterns:\n    - name: broken\n      regex: '([a-z]'\n");
  ProcessOptions options;
  options.args = {"-c", "quillfen.yaml"};
  options.cwd = dir.path();
  options.env = {{"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
  Process p(quillfen_binary(), std::move(options));
  EXPECT_EQ(p.wait(), 1);
  const std::string err = p.stderr_text();
  EXPECT_EQ(err.rfind("Error: Config(Validation(\"redaction.extra_patterns: the regex of `broken` "
                      "does not compile: ",
                      0),
            0u)
      << err;
}

}  // namespace
}  // namespace quillfen::test
