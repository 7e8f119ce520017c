// The Responses protocol (/v1/responses and the endpoints of stored responses) on the real
// binary, over HTTP/1.1 and h2c: what the fake upstream receives (the client's bytes and
// authorization, secrets redacted), what the client gets back (answers and event streams byte
// for byte, errors in the OpenAI shape, local answers), how /stats and /metrics count it, and
// that a request continuing a stored response is never answered locally.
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
    R"({"id":"resp_1","object":"response","created_at":1,"status":"completed","model":"gpt-r",)"
    R"("output":[{"type":"message","id":"msg_1","status":"completed","role":"assistant",)"
    R"("content":[{"type":"output_text","text":"Hi \u00e9","annotations":[]}]}],)"
    R"("usage":{"input_tokens":40,"input_tokens_details":{"cached_tokens":30},)"
    R"("output_tokens":6,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":46}})";

const std::vector<std::string> stream_events = {
    "event: response.created\ndata: {\"type\":\"response.created\",\"sequence_number\":0,"
    "\"response\":{\"id\":\"resp_2\",\"object\":\"response\",\"status\":\"in_progress\","
    "\"output\":[]}}\n\n",
    "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
    "\"sequence_number\":1,\"item_id\":\"msg_1\",\"output_index\":0,\"content_index\":0,"
    "\"delta\":\"Hello\"}\n\n",
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"sequence_number\":2,"
    "\"response\":{\"id\":\"resp_2\",\"object\":\"response\",\"status\":\"completed\","
    "\"output\":[],\"usage\":{\"input_tokens\":25,\"input_tokens_details\":{\"cached_tokens\":5},"
    "\"output_tokens\":9,\"total_tokens\":34}}}\n\n",
};

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// The fake upstream: a whole answer or the events above, and for the endpoints of stored
// responses a small JSON naming the method and path it was asked for.
FakeHandler responses_upstream() {
  return [](const RecordedRequest& r, FakeConnection& c) {
    if (r.target != "/v1/responses") {
      c.write(http_response(200, "application/json",
                            R"({"seen":")" + r.method + " " + r.target + R"("})",
                            {{"x-request-id", "req_side"}}));
    } else if (r.body.find("\"stream\":true") != std::string::npos) {
      c.write(chunked_head(200, "text/event-stream", {{"x-request-id", "req_s"}}));
      for (const auto& e : stream_events) c.write(chunk(e));
      c.write(last_chunk());
    } else {
      c.write(http_response(200, "application/json", answer_body,
                            {{"x-request-id", "req_1"}, {"x-ratelimit-remaining-requests", "9"}}));
    }
  };
}

HttpResult send(const QuillfenServer& server, const std::string& method, const std::string& path,
                const std::string& body, bool http2 = false,
                std::vector<std::string> extra_headers = {}) {
  RequestOptions options;
  options.method = method;
  options.http2 = http2;
  options.headers = {"Content-Type: application/json", "Authorization: Bearer sk-resp-test"};
  for (auto& h : extra_headers) options.headers.push_back(std::move(h));
  if (!body.empty() || method == "POST") options.body = body;
  return http_request(server.url(path), options);
}

// What a coding agent sends: developer instructions, the user's words, a function call and its
// output, an encrypted reasoning item, and members no record models.
std::string agent_request(bool stream, const std::string& command_output = "all good\n",
                          const std::string& command = "cat notes.txt") {
  json::object body{
      {"model", "gpt-r"},
      {"instructions", "You are a coding agent."},
      {"input",
       json::array{
           json::object{{"type", "message"},
                        {"role", "developer"},
                        {"content", json::array{json::object{{"type", "input_text"},
                                                             {"text", "Be brief."}}}}},
           json::object{{"type", "message"},
                        {"role", "user"},
                        {"content", json::array{json::object{{"type", "input_text"},
                                                             {"text", "Design the cache."}}}}},
           json::object{{"type", "reasoning"},
                        {"id", "rs_1"},
                        {"summary", json::array{}},
                        {"encrypted_content", "gAAAAB-opaque"}},
           json::object{{"type", "function_call"},
                        {"call_id", "call_1"},
                        {"name", "exec_command"},
                        {"arguments", json::serialize(json::object{{"cmd", command}})}},
           json::object{{"type", "function_call_output"},
                        {"call_id", "call_1"},
                        {"output", "Exit code: 0\nOutput:\n" + command_output}},
       }},
      {"tools", json::array{json::object{{"type", "custom"}, {"name", "apply_patch"}}}},
      {"store", false},
      {"include", json::array{"reasoning.encrypted_content"}},
      {"prompt_cache_key", "k-1"},
  };
  if (stream) body["stream"] = true;
  return json::serialize(body);
}

QuillfenConfig responses_config(const FakeHttpServer& upstream, const FakeHttpServer* llm,
                                std::string extra_yaml = {}) {
  QuillfenConfig config = config_for(upstream, llm);
  config.extra_yaml = std::move(extra_yaml);
  return config;
}

TEST(ResponsesProtocol, PlainAndStreamedAnswersAreRelayedAndCounted) {
  FakeHttpServer upstream(responses_upstream());
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenServer server(responses_config(upstream, &llm));
  const std::string body = agent_request(false);

  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "h2c" : "HTTP/1.1");
    auto r = send(server, "POST", "/v1/responses", body, http2,
                  {"Accept-Encoding: zstd", "x-codex-window-id: w-1"});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, answer_body);
    EXPECT_EQ(r.header("x-request-id"), "req_1");
    EXPECT_EQ(r.header("x-ratelimit-remaining-requests"), "9");
    EXPECT_EQ(r.header("x-quillfen-route"), "remote_only");

    auto s = send(server, "POST", "/v1/responses", agent_request(true), http2);
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(s.body, joined(stream_events));
    EXPECT_EQ(s.header("content-type"), "text/event-stream");
  }

  ASSERT_EQ(upstream.requests().size(), 4u);
  const RecordedRequest sent = upstream.requests()[0];
  EXPECT_EQ(sent.target, "/v1/responses");
  EXPECT_EQ(sent.body, body);
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-resp-test");
  EXPECT_FALSE(sent.header("accept-encoding"));  // answers stay readable by the tap
  EXPECT_FALSE(sent.header("x-codex-window-id"));

  const auto stats = get_stats(server);
  EXPECT_EQ(stat(stats, {"remote", "requests"}), 2u);
  EXPECT_EQ(stat(stats, {"remote", "input_tokens"}), 2u * 40);
  EXPECT_EQ(stat(stats, {"remote", "output_tokens"}), 2u * 6);
  EXPECT_EQ(stat(stats, {"remote", "stream_requests"}), 2u);
  EXPECT_EQ(stat(stats, {"remote", "stream_input_tokens"}), 2u * 25);
  EXPECT_EQ(stat(stats, {"remote", "stream_output_tokens"}), 2u * 9);

  const ScrapedMetrics m = parse_exposition(http_request(server.url("/metrics")).body);
  EXPECT_EQ(m.value("quillfen_requests_total", {{"protocol", "responses"},
                                                {"path", "routed"},
                                                {"route", "remote_only"},
                                                {"answered_by", "remote"}}),
            2);
  EXPECT_EQ(m.value("quillfen_tokens_total",
                    {{"model", "gpt-r"}, {"direction", "cache_read"}, {"source", "remote"}}),
            60);
  EXPECT_EQ(m.value("quillfen_tokens_total",
                    {{"model", "gpt-r"}, {"direction", "input"}, {"source", "remote"}}),
            20);
}

TEST(ResponsesProtocol, SecretsInCommandsAndTheirOutputAreRedacted) {
  SecretMaker make(11);
  const std::string key_id = make.aws_access_key_id();
  const std::string token = make.github_classic();
  const std::string body =
      agent_request(false, "[default]\naws_access_key_id = " + key_id + "\n",
                    "gh auth login --with-token " + token);
  FakeHttpServer upstream(responses_upstream());
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenServer server(responses_config(upstream, &llm));

  ASSERT_EQ(send(server, "POST", "/v1/responses", body).status, 200);
  ASSERT_EQ(send(server, "POST", "/v1/responses/input_tokens", body, true).status, 200);
  ASSERT_EQ(send(server, "POST", "/v1/responses", body, false, {"x-quillfen-bypass: true"}).status,
            200);

  ASSERT_EQ(upstream.requests().size(), 3u);
  for (std::size_t i : {0u, 1u}) {
    const std::string sent = upstream.requests()[i].body;
    EXPECT_EQ(sent.find(key_id), std::string::npos) << sent;
    EXPECT_EQ(sent.find(token), std::string::npos) << sent;
    auto input = json::parse(sent).at("input");
    EXPECT_EQ(input.at(4).at("output"),
              "Exit code: 0\nOutput:\n[default]\naws_access_key_id = [REDACTED:aws-access-key-id]\n");
    // The arguments stay a string of valid JSON with the token replaced.
    auto arguments = json::parse(std::string(input.at(3).at("arguments").as_string()));
    EXPECT_EQ(arguments.at("cmd"), "gh auth login --with-token [REDACTED:github-token]");
    EXPECT_EQ(input.at(2).at("encrypted_content"), "gAAAAB-opaque");
  }
  EXPECT_EQ(upstream.requests()[1].target, "/v1/responses/input_tokens");
  EXPECT_EQ(upstream.requests()[2].body, body);  // bypassed: as the client sent it
}

TEST(ResponsesProtocol, StoredResponseEndpointsAreRelayedAndOthersRefused) {
  FakeHttpServer upstream(responses_upstream());
  QuillfenServer server(responses_config(upstream, nullptr));
  struct Case {
    std::string method;
    std::string path;
    long status;
    std::string seen;  // what the upstream was asked, empty when it must not be asked
  };
  const Case cases[] = {
      {"GET", "/v1/responses/resp_abc-1", 200, "GET /v1/responses/resp_abc-1"},
      {"DELETE", "/v1/responses/resp_abc-1", 200, "DELETE /v1/responses/resp_abc-1"},
      {"POST", "/v1/responses/resp_abc-1/cancel", 200, "POST /v1/responses/resp_abc-1/cancel"},
      {"GET", "/v1/responses/resp_abc-1/input_items?limit=5", 200,
       "GET /v1/responses/resp_abc-1/input_items?limit=5"},
      {"GET", "/v1/responses/resp_abc-1/other", 404, ""},
      {"GET", "/v1/responses/..%2Fmodels", 404, ""},
      {"PUT", "/v1/responses/resp_abc-1", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const std::size_t before = upstream.requests().size();
    auto r = send(server, c.method, c.path, c.method == "POST" ? "{}" : "", true);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.seen.empty()) {
      EXPECT_EQ(upstream.requests().size(), before);
      continue;
    }
    EXPECT_EQ(r.body, R"({"seen":")" + c.seen + R"("})");
    EXPECT_EQ(r.header("x-request-id"), "req_side");
    EXPECT_EQ(upstream.requests().back().header("authorization"), "Bearer sk-resp-test");
  }
}

TEST(ResponsesProtocol, BadRequestsAndOwnFailuresAnswerInTheOpenAiErrorShape) {
  FakeHttpServer refusing([](const RecordedRequest&, FakeConnection& c) { c.close(); });
  QuillfenServer server(responses_config(refusing, nullptr));
  struct Case {
    std::string body;
    long status;
    std::string type;
  };
  const Case cases[] = {
      {"{not json", 400, "invalid_request_error"},
      {R"({"input":"hi"})", 400, "invalid_request_error"},
      {R"({"model":"gpt-r","input":7})", 400, "invalid_request_error"},
      {agent_request(false), 502, "server_error"},
      {agent_request(true), 502, "server_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = send(server, "POST", "/v1/responses", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto error = json::parse(r.body).at("error");
    EXPECT_EQ(error.at("type"), c.type.c_str());
    EXPECT_FALSE(error.at("message").as_string().empty());
    EXPECT_TRUE(error.as_object().contains("param"));
    EXPECT_TRUE(error.as_object().contains("code"));
  }
}

TEST(ResponsesProtocol, LocalOnlyAnswersInTheProtocolsFormUnlessTheConversationIsStored) {
  FakeHttpServer upstream(responses_upstream());
  FakeHttpServer llm(classifying_llm("SHELL", 0.95));
  QuillfenServer server(responses_config(upstream, &llm, "routing:\n  process-streams: true\n"));

  auto whole = send(server, "POST", "/v1/responses", agent_request(false));
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.header("x-quillfen-answered-by"), "local");
  auto response = json::parse(whole.body);
  EXPECT_EQ(response.at("object"), "response");
  EXPECT_EQ(response.at("status"), "completed");
  EXPECT_EQ(response.at("output").at(0).at("content").at(0).at("text"),
            "Task handled locally by QUILLFEN.");

  auto streamed = send(server, "POST", "/v1/responses", agent_request(true), true);
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_NE(streamed.body.find("event: response.completed"), std::string::npos);
  EXPECT_TRUE(upstream.requests().empty());

  json::object continued = json::parse(agent_request(false)).as_object();
  continued["previous_response_id"] = "resp_0";
  auto remote = send(server, "POST", "/v1/responses", json::serialize(continued));
  ASSERT_EQ(remote.status, 200) << remote.body;
  EXPECT_EQ(remote.body, answer_body);
  EXPECT_EQ(remote.header("x-quillfen-answered-by"), "remote");
  EXPECT_EQ(upstream.requests().size(), 1u);
}

// The first numbered placeholder in what the upstream received: what a model that repeats the
// secret writes.
std::string first_placeholder(const std::string& received) {
  const auto at = received.find("[REDACTED:");
  return at == std::string::npos ? "" : received.substr(at, received.find(']', at) + 1 - at);
}

// A Responses upstream whose model writes back the placeholder it received: in a whole
// answer's message text (once as it is, once with its brackets as JSON escapes) and function
// call arguments, and in a stream's text and argument deltas, each placeholder split across two
// events, and in the events that repeat the whole texts (output_text.done,
// function_call_arguments.done, output_item.done, response.completed).
FakeHandler placeholder_echoing_responses_upstream() {
  return [](const RecordedRequest& r, FakeConnection& c) {
    const std::string p = first_placeholder(r.body);
    const std::string text = "Key: " + p + " ok";
    const std::string arguments = "{\"key\":\"" + p + "\"}";
    const json::object message_item{
        {"type", "message"},
        {"id", "msg_1"},
        {"status", "completed"},
        {"role", "assistant"},
        {"content", json::array{json::object{
                        {"type", "output_text"}, {"text", text}, {"annotations", json::array{}}}}}};
    const json::object call_item{{"type", "function_call"}, {"id", "fc_1"},
                                 {"call_id", "call_9"},     {"name", "write_key"},
                                 {"arguments", arguments},  {"status", "completed"}};
    const json::object usage{{"input_tokens", 5}, {"output_tokens", 7}, {"total_tokens", 12}};
    if (r.body.find("\"stream\":true") == std::string::npos) {
      json::object again = message_item;
      again["id"] = "msg_2";
      again["content"].as_array()[0].as_object()["text"] = "again <" + p + ">";
      std::string body =
          json::serialize(json::object{{"id", "resp_r"},
                                       {"object", "response"},
                                       {"status", "completed"},
                                       {"model", "gpt-r"},
                                       {"output", json::array{message_item, call_item, again}},
                                       {"usage", usage}});
      body.replace(body.find("<" + p + ">"), p.size() + 2,
                   "<\\u005b" + p.substr(1, p.size() - 2) + "\\u005d>");
      c.write(http_response(200, "application/json", body));
      return;
    }
    int sequence = 0;
    auto event = [&sequence](const std::string& type, json::object fields) {
      json::object data{{"type", type}, {"sequence_number", sequence++}};
      for (auto& [k, v] : fields) data[k] = v;
      return "event: " + type + "\ndata: " + json::serialize(data) + "\n\n";
    };
    const std::size_t half = p.size() / 2;
    const json::object text_place{{"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0}};
    auto at_text = [&](const char* name, const std::string& value) {
      json::object fields = text_place;
      fields[name] = value;
      return fields;
    };
    auto at_call = [](const char* name, const std::string& value) {
      return json::object{{"item_id", "fc_1"}, {"output_index", 1}, {name, value}};
    };
    const std::vector<std::string> events = {
        event("response.created", {{"response", json::object{{"id", "resp_s"},
                                                             {"status", "in_progress"},
                                                             {"output", json::array{}}}}}),
        event("response.output_item.added", {{"output_index", 0},
                                             {"item", json::object{{"type", "message"},
                                                                   {"id", "msg_1"},
                                                                   {"role", "assistant"},
                                                                   {"content", json::array{}}}}}),
        event("response.output_text.delta", at_text("delta", "Key: " + p.substr(0, half))),
        event("response.output_text.delta", at_text("delta", p.substr(half) + " ok")),
        event("response.output_text.done", at_text("text", text)),
        event("response.output_item.done", {{"output_index", 0}, {"item", message_item}}),
        event("response.output_item.added", {{"output_index", 1},
                                             {"item", json::object{{"type", "function_call"},
                                                                   {"id", "fc_1"},
                                                                   {"call_id", "call_9"},
                                                                   {"name", "write_key"},
                                                                   {"arguments", ""}}}}),
        event("response.function_call_arguments.delta",
              at_call("delta", "{\"key\":\"" + p.substr(0, half))),
        event("response.function_call_arguments.delta", at_call("delta", p.substr(half) + "\"}")),
        event("response.function_call_arguments.done", at_call("arguments", arguments)),
        event("response.output_item.done", {{"output_index", 1}, {"item", call_item}}),
        event("response.completed",
              {{"response", json::object{{"id", "resp_s"},
                                         {"status", "completed"},
                                         {"output", json::array{message_item, call_item}},
                                         {"usage", usage}}}}),
    };
    c.write(chunked_head(200, "text/event-stream"));
    for (const auto& e : events) c.write(chunk(e));
    c.write(last_chunk());
  };
}

// The first event of a type, and what a client builds from the deltas of all of them.
const json::value& first_event(const std::vector<SseEvent>& events, const std::string& name) {
  for (const SseEvent& e : events) {
    if (e.name == name) return e.data;
  }
  throw std::runtime_error("no " + name + " event");
}

std::string deltas(const std::vector<SseEvent>& events, const std::string& name) {
  std::string out;
  for (const SseEvent& e : events) {
    if (e.name == name) out += e.data.at("delta").as_string();
  }
  return out;
}

json::value key_in(const json::value& arguments) {
  return json::parse(std::string(arguments.as_string())).at("key");
}

// redaction.restore on the Responses protocol: the upstream gets the numbered placeholder, the
// client the original value, in a whole answer and in every event of a stream that carries it:
// the deltas that split it across two events and the events that repeat the whole texts.
TEST(ResponsesProtocol, RestoreWritesTheSecretBackIntoWholeAndStreamedAnswers) {
  SecretMaker make(23);
  const std::string key_id = make.aws_access_key_id();
  const std::string output = "[default]\naws_access_key_id = " + key_id + "\n";
  FakeHttpServer upstream(placeholder_echoing_responses_upstream());
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenServer server(responses_config(upstream, &llm, "redaction:\n  restore: true\n"));
  const json::value key(key_id);

  auto whole = send(server, "POST", "/v1/responses", agent_request(false, output));
  ASSERT_EQ(whole.status, 200) << whole.body;
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(first_placeholder(upstream.requests()[0].body), "[REDACTED:aws-access-key-id#1]");
  EXPECT_EQ(upstream.requests()[0].body.find(key_id), std::string::npos);
  EXPECT_EQ(whole.body.find("REDACTED"), std::string::npos) << whole.body;
  const auto response = json::parse(whole.body);
  const auto& items = response.at("output");
  EXPECT_EQ(items.at(0).at("content").at(0).at("text"), ("Key: " + key_id + " ok").c_str());
  EXPECT_EQ(key_in(items.at(1).at("arguments")), key);
  EXPECT_EQ(items.at(2).at("content").at(0).at("text"), ("again <" + key_id + ">").c_str());

  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "h2c" : "HTTP/1.1");
    auto streamed = send(server, "POST", "/v1/responses", agent_request(true, output), http2);
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    EXPECT_EQ(streamed.body.find("REDACTED"), std::string::npos) << streamed.body;
    const auto events = sse_events(streamed.body);
    ASSERT_EQ(events.size(), 12u);  // the restored pieces went out in the events they came in
    const std::string text = "Key: " + key_id + " ok";
    EXPECT_EQ(deltas(events, "response.output_text.delta"), text);
    EXPECT_EQ(first_event(events, "response.output_text.done").at("text"), text.c_str());
    EXPECT_EQ(events[5].data.at("item").at("content").at(0).at("text"), text.c_str());
    EXPECT_EQ(json::parse(deltas(events, "response.function_call_arguments.delta")).at("key"), key);
    EXPECT_EQ(key_in(first_event(events, "response.function_call_arguments.done").at("arguments")),
              key);
    EXPECT_EQ(key_in(events[10].data.at("item").at("arguments")), key);
    const auto& completed = first_event(events, "response.completed").at("response").at("output");
    EXPECT_EQ(completed.at(0).at("content").at(0).at("text"), text.c_str());
    EXPECT_EQ(key_in(completed.at(1).at("arguments")), key);
  }

  const ScrapedMetrics m = parse_exposition(http_request(server.url("/metrics")).body);
  EXPECT_EQ(m.value("quillfen_redactions_restored_total"), 3 + 2 * 8);
}

}  // namespace
}  // namespace quillfen::test
