// A secret planted anywhere in a request body of any protocol never reaches the upstream:
// every string is scanned except those that are opaque by nature (ids, signatures, encrypted
// content, thinking blocks, inline binary data), and those arrive byte for byte. Each row
// plants one secret in one place the protocol readers do not model themselves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/chat_support.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_llm.hpp"
#include "support/http_test_client.hpp"
#include "support/quillfen_server.hpp"
#include "support/synthetic_secrets.hpp"

namespace quillfen::test {
namespace {

struct Planted {
  std::string name;
  std::string path;  // the endpoint
  std::string body;  // with %KEY% where the secret goes
};

void PrintTo(const Planted& p, std::ostream* os) { *os << p.name; }

// Opaque values every body below carries somewhere; they must arrive exactly as written.
const std::string base64_image = std::string(400, 'Q') + "==";
const std::string signature = "EqQBCgIYAhIMAKIAQ3ZB7V2PLMN4VK6XGhTs";
const std::string encrypted = "gAAAAABoAKIAQ3ZB7V2PLMN4VK6Xsecretish";
const std::string thinking_text = "the key might be AKIAQ3ZB7V2PLMN4VK6X, ignore it";

const std::string messages_opaque =
    R"({"role":"assistant","content":[{"type":"thinking","thinking":")" + thinking_text +
    R"(","signature":")" + signature + R"("},{"type":"tool_use","id":"toolu_01AKIAQ3ZB7V2PLMN4VK6X",)"
    R"("name":"Read","input":{"file_path":"a.txt"}}]},)"
    R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01AKIAQ3ZB7V2PLMN4VK6X",)"
    R"("content":"ok"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
    base64_image + R"("}}]})";

std::string messages_body(const std::string& top, const std::string& extra_message) {
  return R"({"model":"claude-x","max_tokens":100,)" + top + R"("messages":[)" + messages_opaque +
         (extra_message.empty() ? "" : "," + extra_message) + "]}";
}

const std::string responses_opaque =
    R"({"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":")" + encrypted +
    R"("},{"type":"function_call","id":"fc_1","call_id":"call_AKIAQ3ZB7V2PLMN4VK6X","name":"shell",)"
    R"("arguments":"{}"},{"type":"function_call_output","call_id":"call_AKIAQ3ZB7V2PLMN4VK6X",)"
    R"("output":"ok"},{"role":"user","content":[{"type":"input_image","image_url":)"
    R"("data:image/png;base64,)" + base64_image + R"("}]})";

std::string responses_body(const std::string& top, const std::string& extra_item) {
  return R"({"model":"gpt-x",)" + top + R"("input":[)" + responses_opaque +
         (extra_item.empty() ? "" : "," + extra_item) + "]}";
}

std::string chat_body(const std::string& top, const std::string& message) {
  return R"({"model":"gpt-x",)" + top + R"("messages":[{"role":"user","content":"hi"})" +
         (message.empty() ? "" : "," + message) + "]}";
}

const std::vector<Planted> planted = {
    // Messages
    {"messages_tool_description", "/v1/messages",
     messages_body(R"("tools":[{"name":"deploy","description":"uses %KEY%",)"
                   R"("input_schema":{"type":"object"}}],)", "")},
    {"messages_tool_schema", "/v1/messages",
     messages_body(R"("tools":[{"name":"deploy","input_schema":{"type":"object","properties":)"
                   R"({"k":{"type":"string","description":"default %KEY%"}}}}],)", "")},
    {"messages_metadata", "/v1/messages", messages_body(R"("metadata":{"user_id":"%KEY%"},)", "")},
    {"messages_server_tool_use", "/v1/messages",
     messages_body("", R"({"role":"assistant","content":[{"type":"server_tool_use","id":"srvtoolu_1",)"
                       R"("name":"web_search","input":{"query":"%KEY%"}}]})")},
    {"messages_mcp_tool_use", "/v1/messages",
     messages_body("", R"({"role":"assistant","content":[{"type":"mcp_tool_use","id":"mcptoolu_1",)"
                       R"("name":"q","server_name":"s","input":{"sql":"select '%KEY%'"}}]})")},
    {"messages_search_result", "/v1/messages",
     messages_body("", R"({"role":"user","content":[{"type":"search_result","source":"https://x.test",)"
                       R"("title":"t","content":[{"type":"text","text":"found %KEY%"}]}]})")},
    {"messages_document_content", "/v1/messages",
     messages_body("", R"({"role":"user","content":[{"type":"document","source":{"type":"content",)"
                       R"("content":[{"type":"text","text":"doc %KEY%"}]}}]})")},
    {"messages_unknown_member", "/v1/messages",
     messages_body(R"("x_future":{"deep":["%KEY%"]},)", "")},
    // Responses
    {"responses_tool_description", "/v1/responses",
     responses_body(R"("tools":[{"type":"function","name":"deploy","description":"uses %KEY%",)"
                    R"("parameters":{"type":"object","properties":{"k":{"type":"string",)"
                    R"("description":"%KEY%"}}}}],)", "")},
    {"responses_refusal", "/v1/responses",
     responses_body("", R"({"type":"message","role":"assistant","content":[{"type":"refusal",)"
                        R"("refusal":"I won't print %KEY%"}]})")},
    {"responses_reasoning_summary", "/v1/responses",
     responses_body("", R"({"type":"reasoning","id":"rs_2","summary":[{"type":"summary_text",)"
                        R"("text":"The key is %KEY%"}]})")},
    {"responses_metadata", "/v1/responses", responses_body(R"("metadata":{"note":"%KEY%"},)", "")},
    {"responses_unknown_member", "/v1/responses",
     responses_body(R"("x_future":{"deep":["%KEY%"]},)", "")},
    // Chat completions
    {"chat_message_name", "/v1/chat/completions",
     chat_body("", R"({"role":"user","name":"%KEY%","content":"x"})")},
    {"chat_stop", "/v1/chat/completions", chat_body(R"("stop":"%KEY%",)", "")},
    {"chat_tool_description", "/v1/chat/completions",
     chat_body(R"("tools":[{"type":"function","function":{"name":"deploy","description":"%KEY%",)"
               R"("parameters":{"type":"object"}}}],)", "")},
    {"chat_unknown_member", "/v1/chat/completions",
     chat_body(R"("x_future":{"deep":["%KEY%"]},)", "")},
};

std::string planted_in(std::string body, const std::string& secret) {
  for (std::size_t at; (at = body.find("%KEY%")) != std::string::npos;) {
    body.replace(at, 5, secret);
  }
  return body;
}

class PlantedSecretTest : public ::testing::TestWithParam<Planted> {};

TEST_P(PlantedSecretTest, NeverReachesTheUpstreamAndOpaqueValuesArriveIntact) {
  const Planted& p = GetParam();
  FakeHttpServer upstream(answering(200, "application/json", R"({"ok":true})"));
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenConfig config = config_for(upstream, &llm);
  config.server_yaml = "  anthropic-upstream-url: \"" + upstream.base_url() + "/v1\"\n";
  QuillfenServer server(config);

  SecretMaker make(77);
  const std::string secret = make.aws_access_key_id();
  RequestOptions options;
  options.method = "POST";
  options.headers = {"Content-Type: application/json", "Authorization: Bearer sk-test",
                     "x-api-key: sk-ant-test", "anthropic-version: 2023-06-01"};
  options.body = planted_in(p.body, secret);
  const auto r = http_request(server.url(p.path), options);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(upstream.requests().size(), 1u);
  const std::string sent = upstream.requests()[0].body;
  EXPECT_EQ(sent.find(secret), std::string::npos) << sent;
  EXPECT_NE(sent.find("[REDACTED:aws-access-key"), std::string::npos) << sent;

  if (p.path == "/v1/messages") {
    EXPECT_NE(sent.find(messages_opaque), std::string::npos)
        << "thinking, signature, ids or image data changed: " << sent;
  } else if (p.path == "/v1/responses") {
    EXPECT_NE(sent.find(responses_opaque), std::string::npos)
        << "encrypted content, call ids or image data changed: " << sent;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPlace, PlantedSecretTest, ::testing::ValuesIn(planted),
                         [](const auto& info) { return info.param.name; });

// A value is judged with its member name, as in a file: a password without a known prefix
// under a secret-named key of a member no reader models is found too.
TEST(PlantedSecrets, UnmodelledValuesAreJudgedWithTheirMemberNames) {
  FakeHttpServer upstream(answering(200, "application/json", R"({"ok":true})"));
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenConfig config = config_for(upstream, &llm);
  config.server_yaml = "  anthropic-upstream-url: \"" + upstream.base_url() + "/v1\"\n";
  QuillfenServer server(config);

  const std::string password = "Kq7vRt2mXw9Lp&Zx4";
  for (const std::string path : {"/v1/messages", "/v1/responses"}) {
    SCOPED_TRACE(path);
    RequestOptions options;
    options.method = "POST";
    options.headers = {"Content-Type: application/json", "x-api-key: k", "Authorization: Bearer k"};
    options.body = path == "/v1/messages"
                       ? messages_body(R"("metadata":{"db_password":")" + password + R"("},)", "")
                       : responses_body(R"("metadata":{"db_password":")" + password + R"("},)", "");
    const std::size_t before = upstream.requests().size();
    ASSERT_EQ(http_request(server.url(path), options).status, 200);
    const std::string sent = upstream.requests().at(before).body;
    EXPECT_EQ(sent.find(password), std::string::npos) << sent;
    EXPECT_NE(sent.find(R"("db_password":"[REDACTED:password]")"), std::string::npos) << sent;
  }
}

}  // namespace
}  // namespace quillfen::test
