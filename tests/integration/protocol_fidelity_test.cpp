// What real coding assistants send goes through whole, on the three ways a chat request can
// take (bypassed, routed by the pipeline, streamed): members Quillfen does not model, tools
// without parameters or description, and the tool-call loop whose assistant turn has no
// content.
#include <gtest/gtest.h>

#include "chat_support.hpp"

namespace quillfen::test {
namespace {

const std::string json_answer =
    R"({"id":"u1","object":"chat.completion","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})";
const std::string sse_answer =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"ok\"}}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":1}}\n\n"
    "data: [DONE]\n\n";

enum class Way { Bypassed, Routed, Streamed };

const char* name_of(Way way) {
  switch (way) {
    case Way::Bypassed:
      return "bypassed";
    case Way::Routed:
      return "routed";
    case Way::Streamed:
      return "streamed";
  }
  return "?";
}

// An upstream that answers a streaming request with events and any other with JSON.
FakeHandler chat_upstream() {
  return [](const RecordedRequest& request, FakeConnection& c) {
    if (request.body.find(R"("stream":true)") != std::string::npos) {
      c.write(chunked_head(200, "text/event-stream") + chunk(sse_answer) + last_chunk());
    } else {
      c.write(http_response(200, "application/json", json_answer));
    }
  };
}

// Sends `body` (which has no "stream" member) the given way; the fake LLM routes to the
// upstream. Returns the body the upstream received.
std::string send_and_capture(Way way, const std::string& body, HttpResult* answer = nullptr) {
  FakeHttpServer upstream(chat_upstream());
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenServer server(config_for(upstream, &llm));
  std::vector<std::string> headers;
  std::string sent = body;
  if (way == Way::Bypassed) headers.push_back("x-quillfen-bypass: true");
  if (way == Way::Streamed) sent.insert(sent.size() - 1, R"(,"stream":true)");
  HttpResult r = post_json(server.url("/v1/chat/completions"), sent, headers);
  EXPECT_EQ(r.status, 200) << name_of(way) << ": " << r.body;
  EXPECT_EQ(r.body, way == Way::Streamed ? sse_answer : json_answer) << name_of(way);
  if (answer != nullptr) *answer = r;
  const auto received = upstream.requests();
  EXPECT_EQ(received.size(), 1u) << name_of(way);
  if (way == Way::Routed) {
    EXPECT_TRUE(server.process().wait_for_stdout("Route: remote_only")) << name_of(way);
  }
  return received.empty() ? std::string() : received[0].body;
}

// What the upstream should get: the fields before "stream", then on the streamed way "stream"
// and "stream_options", then the rest (later modelled fields, then the kept members).
std::string expected_upstream(Way way, const std::string& head, const std::string& rest) {
  std::string out = head;
  if (way == Way::Streamed) out += R"(,"stream":true,"stream_options":{"include_usage":true})";
  return out + rest + "}";
}

const Way all_ways[] = {Way::Bypassed, Way::Routed, Way::Streamed};

TEST(ProtocolFidelity, MembersOutsideTheSchemaReachTheUpstream) {
  const std::string messages = R"([{"role":"system","content":"Answer in JSON."},)"
                               R"({"role":"user","content":"hi","name":"u"}])";
  const std::string tools =
      R"([{"type":"function","function":{"name":"f","description":"d","strict":true,)"
      R"("parameters":{"type":"object","properties":{"a":{"type":"number","minimum":1.50}}}}}])";
  const std::string kept =
      R"(,"response_format":{"type":"json_object"},"max_completion_tokens":100,)"
      R"("reasoning_effort":"low","n":2,"seed":7,"parallel_tool_calls":false,"user":"u1")";
  const std::string body =
      R"({"model":"o3-mini","messages":)" + messages + kept + R"(,"tools":)" + tools + "}";
  const std::string tools_written =
      R"([{"type":"function","function":{"name":"f","description":"d",)"
      R"("parameters":{"type":"object","properties":{"a":{"type":"number","minimum":1.50}}},)"
      R"("strict":true}}])";
  for (const Way way : all_ways) {
    EXPECT_EQ(send_and_capture(way, body),
              expected_upstream(way, R"({"model":"o3-mini","messages":)" + messages,
                                R"(,"tools":)" + tools_written + kept))
        << name_of(way);
  }
}

TEST(ProtocolFidelity, ToolsWithoutParametersOrDescriptionAreAccepted) {
  const std::string tools =
      R"([{"type":"function","function":{"name":"list_files"}},)"
      R"({"type":"function","function":{"name":"now","description":"The time."}},)"
      R"({"type":"function","function":{"name":"read","parameters":{"type":"object"}}}])";
  const std::string head =
      R"({"model":"m","messages":[{"role":"user","content":"list the files"}])";
  for (const Way way : all_ways) {
    EXPECT_EQ(send_and_capture(way, head + R"(,"tools":)" + tools + "}"),
              expected_upstream(way, head, R"(,"tools":)" + tools))
        << name_of(way);
  }
}

// user -> assistant calling a tool (content null, or left out) -> tool result as a parts
// list -> the next answer.
TEST(ProtocolFidelity, ToolCallLoopGoesThroughOnEveryWay) {
  const std::string call =
      R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"weather",)"
      R"("arguments":"{\"city\":\"Oslo\"}"}}])";
  const std::string user = R"({"role":"user","content":"Weather in Oslo?"})";
  const std::string tool_result =
      R"({"role":"tool","tool_call_id":"call_1","content":[{"type":"text","text":"-3 C"}]})";
  const std::string tool_result_written =
      R"({"role":"tool","content":[{"type":"text","text":"-3 C"}],"tool_call_id":"call_1"})";
  const std::string assistant_written = R"({"role":"assistant","content":null,)" + call + "}";
  const std::string assistant_forms[] = {
      R"({"role":"assistant","content":null,)" + call + "}",
      R"({"role":"assistant",)" + call + "}",
  };
  for (const std::string& assistant : assistant_forms) {
    const std::string body =
        R"({"model":"m","messages":[)" + user + "," + assistant + "," + tool_result + "]}";
    const std::string head = R"({"model":"m","messages":[)" + user + "," + assistant_written + "," +
                             tool_result_written + "]";
    for (const Way way : all_ways) {
      EXPECT_EQ(send_and_capture(way, body), expected_upstream(way, head, ""))
          << name_of(way) << " " << assistant;
    }
  }
}

// A message without content counts as empty text where the local answer estimates tokens.
TEST(ProtocolFidelity, LocalAnswerReadsMissingContentAsEmpty) {
  FakeHttpServer upstream(chat_upstream());
  FakeHttpServer llm(classifying_llm("SHELL", 0.95));
  QuillfenServer server(config_for(upstream, &llm));
  // 8 bytes of user text: 2 estimated tokens; the assistant turn adds none.
  auto r = post_json(
      server.url("/v1/chat/completions"),
      R"({"model":"m","messages":[{"role":"user","content":"list src"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",)"
      R"("function":{"name":"ls","arguments":"{}"}}]},{"role":"tool","tool_call_id":"c","content":""}]})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("prompt_tokens":2,)"), std::string::npos) << r.body;
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_EQ(stat(get_stats(server), {"local", "input_tokens_estimated"}), 2u);
}

}  // namespace
}  // namespace quillfen::test
