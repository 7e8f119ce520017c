// The Messages protocol (/v1/messages, /v1/messages/count_tokens) on the real binary, over
// HTTP/1.1 and h2c: what the fake Messages upstream receives (the client's bytes, its
// credentials and protocol headers, secrets redacted, bulky user text shortened), what the
// client gets back (answers and event streams byte for byte, pacing headers, errors in the
// protocol's shape, local answers), and how /stats and /metrics count it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "integration/chat_support.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_llm.hpp"
#include "support/http_test_client.hpp"
#include "support/metrics_scrape.hpp"
#include "support/quillfen_server.hpp"
#include "support/sse_events.hpp"
#include "support/synthetic_secrets.hpp"

namespace quillfen::test {
namespace {

namespace json = boost::json;

const std::string answer_body =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x",)"
    R"("content":[{"type":"text","text":"Hi \u00e9"}],"stop_reason":"end_turn",)"
    R"("stop_sequence":null,"usage":{"input_tokens":12,"cache_creation_input_tokens":3,)"
    R"("cache_read_input_tokens":100,"output_tokens":7}})";

const std::vector<std::string> stream_events = {
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_2\","
    "\"type\":\"message\",\"role\":\"assistant\",\"content\":[],\"model\":\"claude-x\","
    "\"usage\":{\"input_tokens\":10,\"cache_creation_input_tokens\":5,"
    "\"cache_read_input_tokens\":20,\"output_tokens\":1}}}\n\n",
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
    "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n",
    "event: ping\ndata: {\"type\": \"ping\"}\n\n",
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
    "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hello\"}}\n\n",
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n",
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
    "\"end_turn\",\"stop_sequence\":null},\"usage\":{\"output_tokens\":42}}\n\n",
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
};

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// The fake Messages upstream: a whole answer, or the events above one chunk each when the
// body asks for a stream.
FakeHandler messages_upstream(std::vector<std::pair<std::string, std::string>> extra = {}) {
  return [extra](const RecordedRequest& r, FakeConnection& c) {
    if (r.body.find("\"stream\":true") != std::string::npos) {
      c.write(chunked_head(200, "text/event-stream", extra));
      for (const auto& e : stream_events) c.write(chunk(e));
      c.write(last_chunk());
    } else {
      c.write(http_response(200, "application/json", answer_body, extra));
    }
  };
}

QuillfenConfig messages_config(const FakeHttpServer& upstream, const FakeHttpServer* llm,
                               std::string extra_yaml = {}) {
  QuillfenConfig config;
  config.server_yaml = "  anthropic-upstream-url: \"" + upstream.base_url() + "/v1\"\n";
  if (llm) config.llm_endpoint = llm->base_url() + "/v1/chat/completions";
  config.extra_yaml = std::move(extra_yaml);
  return config;
}

HttpResult post_messages(const QuillfenServer& server, const std::string& body, bool http2,
                         std::vector<std::string> extra_headers = {},
                         const std::string& path = "/v1/messages?beta=true") {
  RequestOptions options;
  options.method = "POST";
  options.http2 = http2;
  options.headers = {"Content-Type: application/json", "x-api-key: sk-ant-test-key",
                     "anthropic-version: 2023-06-01",
                     "anthropic-beta: interleaved-thinking-2025-05-14,context-1m"};
  for (auto& h : extra_headers) options.headers.push_back(std::move(h));
  options.body = body;
  return http_request(server.url(path), options);
}

// What a coding agent sends: system blocks, a mid-conversation system message, thinking, a
// tool round trip, and members no record models.
std::string agent_request(bool stream, const std::string& tool_output = "1\tall good\n") {
  json::object body{
      {"model", "claude-x"},
      {"max_tokens", 1024},
      {"system", json::array{json::object{{"type", "text"}, {"text", "You are a coding agent."}}}},
      {"messages",
       json::array{
           json::object{{"role", "user"}, {"content", "Read config.ini and explain it."}},
           json::object{
               {"role", "assistant"},
               {"content",
                json::array{json::object{{"type", "thinking"},
                                         {"thinking", "Let me read it."},
                                         {"signature", "c2lnbmF0dXJl"}},
                            json::object{{"type", "tool_use"},
                                         {"id", "toolu_1"},
                                         {"name", "Read"},
                                         {"input", json::object{{"file_path", "config.ini"}}}}}}},
           json::object{{"role", "system"}, {"content", "Reminder: be brief."}},
           json::object{{"role", "user"},
                        {"content", json::array{json::object{{"type", "tool_result"},
                                                             {"tool_use_id", "toolu_1"},
                                                             {"content", tool_output}}}}},
       }},
      {"thinking", json::object{{"type", "enabled"}, {"budget_tokens", 2000}}},
      {"context_management", json::object{{"edits", json::array{}}}},
      {"metadata", json::object{{"user_id", "u-1"}}},
  };
  if (stream) body["stream"] = true;
  return json::serialize(body);
}

TEST(MessagesProtocol, PlainAnswerIsRelayedAndTheUpstreamGetsTheClientsBytesAndHeaders) {
  FakeHttpServer upstream(messages_upstream({{"request-id", "req_9"},
                                             {"anthropic-ratelimit-requests-remaining", "49"},
                                             {"retry-after", "3"}}));
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenServer server(messages_config(upstream, &llm));
  const std::string body = agent_request(false);

  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "h2c" : "HTTP/1.1");
    auto r = post_messages(server, body, http2, {"x-quillfen-bypass: false", "cookie: a=b"});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, answer_body);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("request-id"), "req_9");
    EXPECT_EQ(r.header("anthropic-ratelimit-requests-remaining"), "49");
    EXPECT_EQ(r.header("retry-after"), "3");
    EXPECT_EQ(r.header("x-quillfen-route"), "remote_only");
    EXPECT_EQ(r.header("x-quillfen-answered-by"), "remote");
  }

  ASSERT_EQ(upstream.requests().size(), 2u);
  const RecordedRequest sent = upstream.requests()[0];
  EXPECT_EQ(sent.target, "/v1/messages?beta=true");
  EXPECT_EQ(sent.body, body);  // nothing to change: the client's bytes
  EXPECT_EQ(sent.header("x-api-key"), "sk-ant-test-key");
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.header("anthropic-beta"), "interleaved-thinking-2025-05-14,context-1m");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_FALSE(sent.header("cookie"));
  EXPECT_FALSE(sent.header("x-quillfen-bypass"));
  // The credentials never reach the local LLM.
  for (const auto& classified : llm.requests()) {
    EXPECT_FALSE(classified.header("x-api-key"));
    EXPECT_EQ(classified.body.find("sk-ant-test-key"), std::string::npos);
  }

  const auto stats = get_stats(server);
  EXPECT_EQ(stat(stats, {"remote", "requests"}), 2u);
  EXPECT_EQ(stat(stats, {"remote", "input_tokens"}), 2u * 115);  // fresh + cache write + read
  EXPECT_EQ(stat(stats, {"remote", "output_tokens"}), 2u * 7);
  EXPECT_EQ(stat(stats, {"per_model", "claude-x", "requests"}), 2u);
  EXPECT_EQ(stat(stats, {"requests_processed"}), 2u);

  const ScrapedMetrics m = parse_exposition(http_request(server.url("/metrics")).body);
  EXPECT_EQ(m.value("quillfen_requests_total", {{"protocol", "messages"},
                                                {"path", "routed"},
                                                {"route", "remote_only"},
                                                {"answered_by", "remote"}}),
            2);
  auto tokens = [&](const char* direction) {
    return m.value("quillfen_tokens_total",
                   {{"model", "claude-x"}, {"direction", direction}, {"source", "remote"}});
  };
  EXPECT_EQ(tokens("input"), 24);
  EXPECT_EQ(tokens("cache_write"), 6);
  EXPECT_EQ(tokens("cache_read"), 200);
  EXPECT_EQ(tokens("output"), 14);
}

TEST(MessagesProtocol, StreamIsRelayedByteForByteAndItsUsageCounted) {
  FakeHttpServer upstream(messages_upstream({{"request-id", "req_s"}}));
  QuillfenServer server(messages_config(upstream, nullptr));
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "h2c" : "HTTP/1.1");
    // The agent asks for JSON in its Accept header even when the body asks for a stream.
    auto r = post_messages(server, agent_request(true), http2, {"Accept: application/json"});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, joined(stream_events));
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_EQ(r.header("request-id"), "req_s");
  }
  const auto stats = get_stats(server);
  EXPECT_EQ(stat(stats, {"remote", "stream_requests"}), 2u);
  EXPECT_EQ(stat(stats, {"remote", "stream_input_tokens"}), 2u * 35);
  EXPECT_EQ(stat(stats, {"remote", "stream_output_tokens"}), 2u * 42);
  EXPECT_EQ(stat(stats, {"per_model", "claude-x", "stream_requests"}), 2u);
}

TEST(MessagesProtocol, SecretsInEveryTextAreRedactedAndNothingElseChanges) {
  SecretMaker make(7);
  const std::string key_id = make.aws_access_key_id();
  const std::string secret = make.aws_secret();
  const std::string token = make.github_classic();
  // A file as the agent's Read tool returns it: tab-numbered lines.
  const std::string file = "1\t[default]\n2\taws_access_key_id = " + key_id +
                           "\n3\taws_secret_access_key = " + secret + "\n";
  json::object body = json::parse(agent_request(false, file)).as_object();
  body["messages"].as_array()[1].as_object()["content"].as_array()[1].as_object()["input"] =
      json::object{{"command", "gh auth login --with-token " + token}};
  const std::string sent_body = json::serialize(body);

  FakeHttpServer upstream(messages_upstream());
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenServer server(messages_config(upstream, &llm));

  ASSERT_EQ(post_messages(server, sent_body, false).status, 200);
  ASSERT_EQ(post_messages(server, sent_body, true, {}, "/v1/messages/count_tokens").status, 200);
  ASSERT_EQ(post_messages(server, sent_body, false, {"x-quillfen-bypass: true"}).status, 200);

  ASSERT_EQ(upstream.requests().size(), 3u);
  for (std::size_t i : {0u, 1u}) {
    const RecordedRequest sent = upstream.requests()[i];
    EXPECT_EQ(sent.body.find(key_id), std::string::npos) << sent.body;
    EXPECT_EQ(sent.body.find(secret), std::string::npos) << sent.body;
    EXPECT_EQ(sent.body.find(token), std::string::npos) << sent.body;
    std::string expected = sent_body;
    for (const auto& [value, kind] :
         {std::pair{key_id, "aws-access-key-id"}, std::pair{secret, "aws-secret-access-key"},
          std::pair{token, "github-token"}}) {
      const auto at = expected.find(value);
      ASSERT_NE(at, std::string::npos);
      expected.replace(at, value.size(), std::string("[REDACTED:") + kind + "]");
    }
    EXPECT_EQ(sent.body, expected);
  }
  EXPECT_EQ(upstream.requests()[1].target, "/v1/messages/count_tokens");
  EXPECT_EQ(upstream.requests()[2].body, sent_body);  // bypassed: as the client sent it
}

TEST(MessagesProtocol, BadRequestsAndOwnFailuresAnswerInTheProtocolsErrorShape) {
  struct Case {
    std::string body;
    long status;
    std::string type;
    std::string message_part;
  };
  const Case cases[] = {
      {"{not json", 400, "invalid_request_error", "not valid JSON"},
      {R"({"messages":[]})", 400, "invalid_request_error", "model"},
      {R"({"model":"claude-x"})", 400, "invalid_request_error", "messages"},
      {R"(["model"])", 400, "invalid_request_error", "object"},
  };
  FakeHttpServer refusing([](const RecordedRequest&, FakeConnection& c) { c.close(); });
  QuillfenServer server(messages_config(refusing, nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post_messages(server, c.body, false);
    EXPECT_EQ(r.status, c.status);
    auto error = json::parse(r.body);
    EXPECT_EQ(error.at("type"), "error");
    EXPECT_EQ(error.at("error").at("type"), c.type.c_str());
    EXPECT_NE(std::string(error.at("error").at("message").as_string()).find(c.message_part),
              std::string::npos)
        << r.body;
  }
  // The upstream hangs up without answering: 502 api_error, for a stream as for a whole answer.
  for (bool stream : {false, true}) {
    auto r = post_messages(server, agent_request(stream), false);
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(json::parse(r.body).at("error").at("type"), "api_error");
  }
}

TEST(MessagesProtocol, UpstreamThatDoesNotAnswerInTimeGives504) {
  FakeHttpServer slow([](const RecordedRequest&, FakeConnection& c) {
    c.wait_peer_closed(std::chrono::seconds(5));
  });
  QuillfenConfig config = messages_config(slow, nullptr);
  config.upstream_timeout_secs = 1;
  QuillfenServer server(config);
  auto r = post_messages(server, agent_request(false), false);
  EXPECT_EQ(r.status, 504) << r.body;
  auto error = json::parse(r.body);
  EXPECT_EQ(error.at("type"), "error");
  EXPECT_EQ(error.at("error").at("type"), "api_error");
}

TEST(MessagesProtocol, LocalOnlyAnswersInTheProtocolsForm) {
  FakeHttpServer upstream(messages_upstream());
  FakeHttpServer llm(classifying_llm("SHELL", 0.95));
  QuillfenServer server(messages_config(upstream, &llm, "routing:\n  process-streams: true\n"));

  auto whole = post_messages(server, agent_request(false), false);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.header("x-quillfen-route"), "local_only");
  EXPECT_EQ(whole.header("x-quillfen-answered-by"), "local");
  auto message = json::parse(whole.body);
  EXPECT_EQ(message.at("type"), "message");
  EXPECT_EQ(message.at("role"), "assistant");
  EXPECT_EQ(message.at("stop_reason"), "end_turn");
  EXPECT_EQ(message.at("content").at(0).at("text"), "Task handled locally by QUILLFEN.");

  auto streamed = post_messages(server, agent_request(true), true);
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ(streamed.header("content-type"), "text/event-stream");
  std::vector<std::string> names;
  for (std::size_t at = streamed.body.find("event: "); at != std::string::npos;
       at = streamed.body.find("event: ", at + 1)) {
    names.push_back(streamed.body.substr(at + 7, streamed.body.find('\n', at) - at - 7));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                      "content_block_stop", "message_delta", "message_stop"}));
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_EQ(stat(get_stats(server), {"local", "requests"}), 2u);
}

TEST(MessagesProtocol, BulkyUserTextIsShortenedAndTheQuestionKept) {
  std::string listing;
  for (int i = 0; i < 200; ++i) listing += "src/module_" + std::to_string(i) + "/file.cpp\n";
  const std::string question = "Which of these files builds the parser?";
  json::object body{
      {"model", "claude-x"},
      {"max_tokens", 100},
      {"messages", json::array{json::object{
                       {"role", "user"},
                       {"content", json::array{json::object{{"type", "text"},
                                                            {"text", listing + question}}}}}}}};
  FakeHttpServer upstream(messages_upstream());
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenServer server(messages_config(upstream, &llm));
  ASSERT_EQ(post_messages(server, json::serialize(body), false).status, 200);
  ASSERT_EQ(upstream.requests().size(), 1u);
  auto sent = json::parse(upstream.requests()[0].body);
  const std::string text(sent.at("messages").at(0).at("content").at(0).at("text").as_string());
  EXPECT_LT(text.size(), listing.size());
  EXPECT_NE(text.find("[Output truncated: 200 lines"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(question)) << text;
}

TEST(MessagesProtocol, ErrorEventInAStreamCountsAsAnUpstreamError) {
  FakeHttpServer upstream([](const RecordedRequest&, FakeConnection& c) {
    c.write(chunked_head(200, "text/event-stream"));
    c.write(chunk(stream_events[0]));
    c.write(
        chunk("event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":"
              "\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n"));
    c.write(last_chunk());
  });
  QuillfenServer server(messages_config(upstream, nullptr));
  auto r = post_messages(server, agent_request(true), false);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("overloaded_error"), std::string::npos);
  const ScrapedMetrics m = parse_exposition(http_request(server.url("/metrics")).body);
  EXPECT_EQ(m.value("quillfen_upstream_errors_total", {{"reason", "error_event"}}), 1);
  EXPECT_EQ(m.value("quillfen_requests_total", {{"protocol", "messages"},
                                                {"path", "stream"},
                                                {"route", "none"},
                                                {"answered_by", "remote"}}),
            1);
  EXPECT_EQ(stat(get_stats(server), {"remote", "stream_input_tokens"}), 35u);
}

// The first numbered placeholder in what the upstream received: what a model that repeats the
// secret writes.
std::string first_placeholder(const std::string& received) {
  const auto at = received.find("[REDACTED:");
  return at == std::string::npos ? "" : received.substr(at, received.find(']', at) + 1 - at);
}

std::string messages_event(const std::string& name, const json::object& data) {
  return "event: " + name + "\ndata: " + json::serialize(data) + "\n\n";
}

json::object block_delta(int index, const char* type, const char* field, const std::string& text) {
  return {{"type", "content_block_delta"},
          {"index", index},
          {"delta", json::object{{"type", type}, {field, text}}}};
}

// A Messages upstream whose model writes back the placeholder it received: in a whole answer's
// text (once as it is, once with its brackets as JSON escapes) and tool input, and in a
// stream's text and tool-input deltas, each placeholder split across two events.
FakeHandler placeholder_echoing_messages_upstream() {
  return [](const RecordedRequest& r, FakeConnection& c) {
    const std::string p = first_placeholder(r.body);
    if (r.body.find("\"stream\":true") == std::string::npos) {
      std::string body = json::serialize(json::object{
          {"id", "msg_r"},
          {"type", "message"},
          {"role", "assistant"},
          {"model", "claude-x"},
          {"content", json::array{json::object{{"type", "text"}, {"text", "Key: " + p + " ok"}},
                                  json::object{{"type", "tool_use"},
                                               {"id", "toolu_2"},
                                               {"name", "Write"},
                                               {"input", json::object{{"key", p}}}},
                                  json::object{{"type", "text"}, {"text", "again <" + p + ">"}}}},
          {"stop_reason", "tool_use"},
          {"usage", json::object{{"input_tokens", 5}, {"output_tokens", 5}}}});
      const std::string escaped = p.substr(1, p.size() - 2);
      body.replace(body.find("<" + p + ">"), p.size() + 2, "<\\u005b" + escaped + "\\u005d>");
      c.write(http_response(200, "application/json", body));
      return;
    }
    const std::size_t half = p.size() / 2;
    const std::vector<std::string> events = {
        messages_event("message_start",
                       {{"type", "message_start"},
                        {"message", json::object{{"id", "msg_s"},
                                                 {"type", "message"},
                                                 {"role", "assistant"},
                                                 {"content", json::array{}},
                                                 {"model", "claude-x"},
                                                 {"usage", json::object{{"input_tokens", 5},
                                                                        {"output_tokens", 1}}}}}}),
        messages_event("content_block_start",
                       {{"type", "content_block_start"},
                        {"index", 0},
                        {"content_block", json::object{{"type", "text"}, {"text", ""}}}}),
        messages_event("content_block_delta",
                       block_delta(0, "text_delta", "text", "Key: " + p.substr(0, half))),
        messages_event("ping", {{"type", "ping"}}),
        messages_event("content_block_delta",
                       block_delta(0, "text_delta", "text", p.substr(half) + " ok")),
        messages_event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}),
        messages_event("content_block_start",
                       {{"type", "content_block_start"},
                        {"index", 1},
                        {"content_block", json::object{{"type", "tool_use"},
                                                       {"id", "toolu_3"},
                                                       {"name", "Write"},
                                                       {"input", json::object{}}}}}),
        messages_event("content_block_delta", block_delta(1, "input_json_delta", "partial_json",
                                                          "{\"key\":\"" + p.substr(0, half))),
        messages_event("content_block_delta",
                       block_delta(1, "input_json_delta", "partial_json", p.substr(half) + "\"}")),
        messages_event("content_block_stop", {{"type", "content_block_stop"}, {"index", 1}}),
        messages_event("message_delta", {{"type", "message_delta"},
                                         {"delta", json::object{{"stop_reason", "tool_use"}}},
                                         {"usage", json::object{{"output_tokens", 9}}}}),
        messages_event("message_stop", {{"type", "message_stop"}}),
    };
    c.write(chunked_head(200, "text/event-stream"));
    for (const auto& e : events) c.write(chunk(e));
    c.write(last_chunk());
  };
}

// The text a client builds from a stream's deltas of one content block.
std::string block_text(const std::vector<SseEvent>& events, int index, const char* field) {
  std::string out;
  for (const SseEvent& e : events) {
    if (e.name != "content_block_delta" || e.data.at("index") != index) continue;
    out += e.data.at("delta").at(field).as_string();
  }
  return out;
}

// redaction.restore on the Messages protocol: the upstream gets the numbered placeholder, the
// client the original value, in a whole answer and in a stream that splits the placeholder
// across two events of a text block and of a tool's input.
TEST(MessagesProtocol, RestoreWritesTheSecretBackIntoWholeAndStreamedAnswers) {
  SecretMaker make(21);
  const std::string key_id = make.aws_access_key_id();
  const std::string file = "1\taws_access_key_id = " + key_id + "\n";
  FakeHttpServer upstream(placeholder_echoing_messages_upstream());
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenServer server(messages_config(upstream, &llm, "redaction:\n  restore: true\n"));

  auto whole = post_messages(server, agent_request(false, file), false);
  ASSERT_EQ(whole.status, 200) << whole.body;
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(first_placeholder(upstream.requests()[0].body), "[REDACTED:aws-access-key-id#1]");
  EXPECT_EQ(upstream.requests()[0].body.find(key_id), std::string::npos);
  EXPECT_EQ(whole.body.find("REDACTED"), std::string::npos) << whole.body;
  const auto message = json::parse(whole.body);
  EXPECT_EQ(message.at("content").at(0).at("text"), ("Key: " + key_id + " ok").c_str());
  EXPECT_EQ(message.at("content").at(1).at("input").at("key"), key_id.c_str());
  EXPECT_EQ(message.at("content").at(2).at("text"), ("again <" + key_id + ">").c_str());

  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "h2c" : "HTTP/1.1");
    auto streamed = post_messages(server, agent_request(true, file), http2);
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    EXPECT_EQ(streamed.body.find("REDACTED"), std::string::npos) << streamed.body;
    const auto events = sse_events(streamed.body);
    EXPECT_EQ(block_text(events, 0, "text"), "Key: " + key_id + " ok");
    EXPECT_EQ(json::parse(block_text(events, 1, "partial_json")).at("key"), key_id.c_str());
    EXPECT_EQ(events.size(), 12u);  // the restored pieces went out in the events they came in
  }
  EXPECT_NE(first_placeholder(upstream.requests()[1].body), "");

  const ScrapedMetrics m = parse_exposition(http_request(server.url("/metrics")).body);
  EXPECT_EQ(m.value("quillfen_redactions_restored_total"), 3 + 2 * 2);
}

}  // namespace
}  // namespace quillfen::test
