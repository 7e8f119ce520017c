// Secret redaction on the real binary: what the fake upstream receives on the routed,
// streamed and bypassed paths, the WARN line (which never holds a secret), switching the
// feature off, and a user pattern that does not compile.
#include <gtest/gtest.h>

#include "chat_support.hpp"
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
      {"messages",
       boost::json::array{
           boost::json::object{{"role", "user"},
                               {"content", "Why does this fail?\nAWS_ACCESS_KEY_ID=" + s.aws_key}},
           boost::json::object{
               {"role", "assistant"},
               {"content", ""},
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
