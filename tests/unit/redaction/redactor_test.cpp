// Redaction of a whole chat request: message text in both forms, tool-call arguments, image
// parts left alone, the per-kind summary, and a request without secrets returned as it is.
// Also the per-value redaction of bodies forwarded as they came, and its OutboundRedaction form.
#include "redaction/redactor.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "redaction/outbound_redaction.hpp"
#include "support/synthetic_secrets.hpp"
#include "types/chat_codec.hpp"

namespace quillfen::redaction {
namespace {

using types::ChatMessage;
using types::MessageRole;

Redactor make_redactor(config::RedactionConfig config = {}) {
  auto r = Redactor::create(config);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return std::move(*r);
}

TEST(Redactor, ScansTextPartsAndToolArgumentsButNotImages) {
  test::SecretMaker make;
  const std::string key = make.aws_access_key_id();
  // A data URL whose base64 happens to hold a key-shaped run must stay intact.
  const std::string image_url = "data:image/png;base64,iVBORw0KGgo/" + key + "/AAAA";
  types::ChatCompletionRequest request;
  request.model = "m";
  request.messages.push_back(ChatMessage{MessageRole::User, "my key is " + key, {}, {}, {}});
  request.messages.push_back(ChatMessage{
      MessageRole::User,
      std::vector<types::ContentPart>{types::TextPart{"see " + key},
                                      types::ImageUrlPart{types::ImageUrl{image_url, {}}}},
      {}, {}, {}});
  // An assistant message that carries only tool calls has no content at all.
  request.messages.push_back(ChatMessage{
      MessageRole::Assistant, types::MessageContent::none(), {}, {},
      std::vector<types::ToolCall>{
          {"c1", "function", {"shell", "{\"cmd\":\"export AWS_ACCESS_KEY_ID=" + key + "\"}"}}}});
  request.messages.push_back(
      ChatMessage{MessageRole::Tool, "AWS_ACCESS_KEY_ID=" + key + "\n", {}, "c1", {}});

  auto outcome = make_redactor().redact(request);
  ASSERT_TRUE(outcome.request);
  const auto& out = outcome.request->messages;
  EXPECT_EQ(out[0].content.text(), "my key is [REDACTED:aws-access-key-id]");
  EXPECT_EQ(std::get<types::TextPart>(out[1].content.parts()[0]).text,
            "see [REDACTED:aws-access-key-id]");
  EXPECT_EQ(std::get<types::ImageUrlPart>(out[1].content.parts()[1]).image_url.url, image_url);
  EXPECT_EQ((*out[2].tool_calls)[0].function.arguments,
            "{\"cmd\":\"export AWS_ACCESS_KEY_ID=[REDACTED:aws-access-key-id]\"}");
  EXPECT_EQ(out[3].content.text(), "AWS_ACCESS_KEY_ID=[REDACTED:aws-access-key-id]\n");
  EXPECT_EQ(outcome.summary.total(), 4u);
  EXPECT_EQ(outcome.summary.per_kind.at("aws-access-key-id"), 4u);
  // Nothing but the secrets changed.
  auto expected = request;
  expected.messages = out;
  EXPECT_EQ(*outcome.request, expected);
}

// Regression: an assistant turn that only calls tools has no content at all; reading it as a
// parts list threw.
TEST(Redactor, AssistantTurnWithoutContentHasItsToolArgumentsScanned) {
  test::SecretMaker make;
  const std::string key = make.aws_access_key_id();
  types::ChatCompletionRequest request;
  request.model = "m";
  request.messages.push_back(ChatMessage{
      MessageRole::Assistant,
      types::MessageContent::none(),
      {},
      {},
      std::vector<types::ToolCall>{{"c1", "function", {"shell", "{\"key\":\"" + key + "\"}"}}}});
  auto outcome = make_redactor().redact(request);
  ASSERT_TRUE(outcome.request);
  EXPECT_TRUE(outcome.request->messages[0].content.is_none());
  EXPECT_EQ((*outcome.request->messages[0].tool_calls)[0].function.arguments,
            "{\"key\":\"[REDACTED:aws-access-key-id]\"}");
}

types::ChatCompletionRequest decoded(const std::string& body) {
  auto request = types::decode_chat_request(body);
  EXPECT_TRUE(request) << (request ? "" : request.error().message) << "\n" << body;
  return request ? std::move(*request) : types::ChatCompletionRequest{};
}

std::string with_secret(std::string text, std::string_view secret) {
  for (std::size_t at = text.find("%SECRET%"); at != std::string::npos;
       at = text.find("%SECRET%")) {
    text.replace(at, 8, secret);
  }
  return text;
}

// Regression: members the schema does not model, kept as the client wrote them, and tool
// descriptions and schemas went upstream unscanned. Each case is a body with a secret; what
// goes out must be the same body with only that string's secret replaced.
TEST(Redactor, SecretsInKeptMembersDescriptionsAndSchemasAreReplaced) {
  test::SecretMaker make;
  const std::string token = make.github_classic();
  const std::string user = R"({"role":"user","content":"hi"})";
  const std::string tool_call =
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
      R"("function":{"name":"gh","arguments":"{}","note":"%SECRET%"},"trace":"%SECRET%"}]})";
  struct Case {
    const char* where;
    std::string body;
    std::uint64_t secrets = 1;
  };
  const Case cases[] = {
      {"metadata",
       R"({"model":"m","messages":[)" + user + R"(],"metadata":{"ci_token":"%SECRET%","run":42}})"},
      {"prediction.content",
       R"({"model":"m","messages":[)" + user +
           R"(],"prediction":{"type":"content","content":"export GH=%SECRET%\n"}})"},
      {"tool description",
       R"({"model":"m","messages":[)" + user +
           R"(],"tools":[{"type":"function","function":{"name":"gh",)"
           R"("description":"Calls the API with %SECRET%.","parameters":{"type":"object"}}}]})"},
      {"tool parameters",
       R"({"model":"m","messages":[)" + user +
           R"(],"tools":[{"type":"function","function":{"name":"gh","parameters":)"
           R"({"type":"object","properties":{"t":{"type":"string","default":"%SECRET%"}}}}}]})"},
      {"tool and function members",
       R"({"model":"m","messages":[)" + user +
           R"(],"tools":[{"type":"function","x":["%SECRET%"],"function":)"
           R"({"name":"gh","strict":true,"y":{"z":"%SECRET%"}}}]})",
       2},
      {"response_format.json_schema",
       R"({"model":"m","messages":[)" + user +
           R"(],"response_format":{"type":"json_schema","json_schema":{"name":"x","schema":)"
           R"({"type":"object","description":"use %SECRET% here"}}}})"},
      {"message member",
       R"({"model":"m","messages":[{"role":"user","content":"hi","extra":{"note":"%SECRET%"}}]})"},
      {"text part member", R"({"model":"m","messages":[{"role":"user","content":[{"type":"text",)"
                           R"("text":"hi","cache_control":{"note":"%SECRET%"}}]}]})"},
      {"image part members",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url",)"
       R"("image_url":{"url":"https://x/i.png","alt":"%SECRET%"},"label":"%SECRET%"}]}]})",
       2},
      {"tool call members", R"({"model":"m","messages":[)" + tool_call + "]}", 2},
      {"tool_choice members",
       R"({"model":"m","messages":[)" + user +
           R"(],"tool_choice":{"type":"function","why":"%SECRET%","function":{"name":"gh","v":"%SECRET%"}}})",
       2},
      {"stream_options member",
       R"({"model":"m","messages":[)" + user +
           R"(],"stream":true,"stream_options":{"include_usage":true,"tag":"%SECRET%"}})"},
      {"array element and member name",
       R"({"model":"m","messages":[)" + user +
           R"(],"metadata":{"tags":["ci",["%SECRET%"]],"%SECRET%":1}})",
       2},
  };
  for (const auto& c : cases) {
    const auto outcome = make_redactor().redact(decoded(with_secret(c.body, token)));
    ASSERT_TRUE(outcome.request) << c.where;
    EXPECT_EQ(types::encode_chat_request(*outcome.request),
              types::encode_chat_request(decoded(with_secret(c.body, "[REDACTED:github-token]"))))
        << c.where;
    EXPECT_EQ(outcome.summary.total(), c.secrets) << c.where;
  }
}

// Regression: a message's name and the stop sequences went upstream unscanned. The shapes the
// SDKs send besides (developer and function messages, file and input_audio parts) are scanned
// like the rest: texts, file names and kept members.
TEST(Redactor, SecretsInNamesFileNamesStopSequencesAndNewShapesAreReplaced) {
  test::SecretMaker make;
  const std::string token = make.github_classic();
  const std::string user = R"({"role":"user","content":"hi"})";
  struct Case {
    const char* where;
    std::string body;
    std::uint64_t secrets = 1;
  };
  const Case cases[] = {
      {"user message name",
       R"({"model":"m","messages":[{"role":"user","content":"hi","name":"%SECRET%"}]})"},
      {"function message name and content",
       R"({"model":"m","messages":[{"role":"function","name":"%SECRET%","content":"t %SECRET%"}]})",
       2},
      {"developer message", R"({"model":"m","messages":[{"role":"developer","content":"use %SECRET%"}]})"},
      {"stop string", R"({"model":"m","messages":[)" + user + R"(],"stop":"%SECRET%"})"},
      {"stop list element", R"({"model":"m","messages":[)" + user + R"(],"stop":["END","%SECRET%"]})"},
      {"file name",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"file","file":)"
       R"({"file_data":"data:application/pdf;base64,JVBERi0=","filename":"%SECRET%.pdf"}}]}]})"},
      {"file part members",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"file","file":)"
       R"({"file_id":"file-1","note":"%SECRET%"},"label":"%SECRET%"}]}]})",
       2},
      {"input_audio part members",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"input_audio","input_audio":)"
       R"({"data":"AAAA","format":"wav","note":"%SECRET%"},"label":"%SECRET%"}]}]})",
       2},
  };
  for (const auto& c : cases) {
    const auto outcome = make_redactor().redact(decoded(with_secret(c.body, token)));
    ASSERT_TRUE(outcome.request) << c.where;
    EXPECT_EQ(types::encode_chat_request(*outcome.request),
              types::encode_chat_request(decoded(with_secret(c.body, "[REDACTED:github-token]"))))
        << c.where;
    EXPECT_EQ(outcome.summary.total(), c.secrets) << c.where;
  }
}

// Base64 data may hold any run of characters: a file's data, an audio clip's data, a file id
// and the audio format are never scanned, so such a request goes out untouched.
TEST(Redactor, FileAndAudioDataAreNeverTouched) {
  test::SecretMaker make;
  const std::string key = make.aws_access_key_id();
  const std::string token = make.github_classic();
  const auto request = decoded(
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"file","file":{"file_data":)"
      R"("data:application/pdf;base64,JVBERi0/)" + key + "/" + token +
      R"(/AAAA","file_id":")" + token + R"("}},{"type":"input_audio","input_audio":{"data":"UklG/)" +
      key + R"(/AA==","format":")" + token + R"("}}]}]})");
  const auto outcome = make_redactor().redact(request);
  EXPECT_FALSE(outcome.request);
  EXPECT_TRUE(outcome.summary.empty());
}

// Only a string that changes is written anew, with the writer's escaping; the strings around
// it keep the client's escapes and the numbers their spelling.
TEST(Redactor, AChangedKeptStringIsReEncodedAndItsNeighboursKeepTheirBytes) {
  test::SecretMaker make;
  const std::string token = make.github_classic();
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"metadata":)"
                           R"({"a":"\u0041\/b","s":"line\u000Atoken: )" +
                           token + R"(\t\u00e9 \ud83d\ude00","n":1.50E+1}})";
  const auto outcome = make_redactor().redact(decoded(body));
  ASSERT_TRUE(outcome.request);
  EXPECT_EQ(outcome.request->kept.text,
            R"("metadata":{"a":"\u0041\/b","s":"line\ntoken: [REDACTED:github-token]\t)"
            "\u00e9 \U0001F600"
            R"(","n":1.50E+1})");
}

// With a placeholder table the placeholders are numbered in order of first sight, the same
// secret the same number in every string; a secret in tool-call arguments is remembered with
// its JSON escapes resolved.
TEST(Redactor, NumberedPlaceholdersRememberWhatTheyStandFor) {
  test::SecretMaker make;
  const std::string token = make.github_classic();
  const std::string key = make.aws_access_key_id();
  const std::string pem = make.pem("RSA PRIVATE KEY");
  std::string pem_in_json;  // the same key inside a JSON string: line breaks as \n escapes
  for (char c : pem) pem_in_json += c == '\n' ? std::string("\\n") : std::string(1, c);
  types::ChatCompletionRequest request;
  request.messages.push_back(
      ChatMessage{MessageRole::User, "token " + token + " and key " + key, {}, {}, {}});
  request.messages.push_back(ChatMessage{
      MessageRole::Assistant,
      types::MessageContent::none(),
      {},
      {},
      std::vector<types::ToolCall>{
          {"c1", "function", {"sh", "{\"t\":\"" + token + "\",\"k\":\"" + pem_in_json + "\"}"}}}});
  request.messages.push_back(ChatMessage{MessageRole::Tool, pem + "\n", {}, "c1", {}});

  PlaceholderTable table;
  const auto outcome = make_redactor().redact(request, &table);
  ASSERT_TRUE(outcome.request);
  const auto& out = outcome.request->messages;
  EXPECT_EQ(out[0].content.text(),
            "token [REDACTED:github-token#1] and key [REDACTED:aws-access-key-id#2]");
  EXPECT_EQ((*out[1].tool_calls)[0].function.arguments,
            "{\"t\":\"[REDACTED:github-token#1]\",\"k\":\"[REDACTED:private-key#3]\"}");
  // The same key, written with line breaks instead of escapes, is the same secret.
  EXPECT_EQ(out[2].content.text(), "[REDACTED:private-key#3]\n");
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(*table.secret_for("[REDACTED:github-token#1]"), token);
  EXPECT_EQ(*table.secret_for("[REDACTED:private-key#3]"), pem);
  EXPECT_EQ(outcome.summary.total(), 5u);
}

TEST(Redactor, ARequestWithoutSecretsIsNotCopied) {
  types::ChatCompletionRequest request;
  request.model = "m";
  request.messages.push_back(ChatMessage{MessageRole::User, "commit 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b", {}, {}, {}});
  auto outcome = make_redactor().redact(request);
  EXPECT_FALSE(outcome.request);
  EXPECT_TRUE(outcome.summary.empty());
}

TEST(Redactor, ExtraPatternsAndAllowListComeFromTheConfiguration) {
  config::RedactionConfig config;
  config.extra_patterns = {{"employee-id", "EMP-[0-9]{6}"}};
  config.allow = {"EMP-000000"};
  types::ChatCompletionRequest request;
  request.messages.push_back(ChatMessage{MessageRole::User, "EMP-123456 and EMP-000000", {}, {}, {}});
  auto outcome = make_redactor(config).redact(request);
  ASSERT_TRUE(outcome.request);
  EXPECT_EQ(outcome.request->messages[0].content.text(), "[REDACTED:employee-id] and EMP-000000");
}

TEST(Redactor, ABadExtraPatternIsAConfigurationErrorNamingIt) {
  config::RedactionConfig config;
  config.extra_patterns = {{"good", "abc[0-9]+"}, {"bad-one", "([a-z]"}};
  auto r = Redactor::create(config);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("`bad-one`"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("redaction.extra_patterns"), std::string::npos) << r.error();
}

// The per-value functions used for bodies forwarded as the client's bytes spell placeholders
// as redact() does and keep counting into the caller's summary across calls.
TEST(Redactor, SingleTextsAndJsonValuesAreRedactedLikeARequest) {
  test::SecretMaker make;
  const std::string key = make.aws_access_key_id();
  const std::string token = make.github_classic();
  const Redactor redactor = make_redactor();

  RedactionSummary summary;
  EXPECT_FALSE(redactor.redact_text("nothing here", summary));
  EXPECT_EQ(redactor.redact_text("id " + key + "\n", summary),
            std::optional<std::string>("id [REDACTED:aws-access-key-id]\n"));
  // In JSON text each literal is read decoded (\u0041 is the A of the key) and only a literal
  // that changes is written anew; names are scanned too, other bytes keep their spelling.
  const std::string json = R"({ "env" : {"K":"\u0041)" + key.substr(1) + R"("}, "n":1.50E+1,)" +
                           R"( "a\/b":"caf\u00e9", ")" + token + R"(":[true]})";
  EXPECT_EQ(redactor.redact_json(json, summary),
            std::optional<std::string>(
                R"({ "env" : {"K":"[REDACTED:aws-access-key-id]"}, "n":1.50E+1,)"
                R"( "a\/b":"caf\u00e9", "[REDACTED:github-token]":[true]})"));
  EXPECT_FALSE(redactor.redact_json(R"({"a":["b",1,null]})", summary));
  EXPECT_EQ(summary.total(), 3u);
  EXPECT_EQ(summary.per_kind.at("aws-access-key-id"), 2u);
  // A value whose name says what it is, in a literal of its own: found by the whole-text scan.
  const std::string secret = make.aws_secret();
  EXPECT_EQ(redactor.redact_json(R"({"aws_secret_access_key": ")" + secret + R"("})", summary),
            std::optional<std::string>(
                R"({"aws_secret_access_key": "[REDACTED:aws-secret-access-key]"})"));
  EXPECT_EQ(summary.total(), 4u);

  PlaceholderTable table;
  RedactionSummary numbered_summary;
  EXPECT_EQ(redactor.redact_text(key + " " + token, numbered_summary, &table),
            std::optional<std::string>(
                "[REDACTED:aws-access-key-id#1] [REDACTED:github-token#2]"));
  EXPECT_EQ(redactor.redact_json(json, numbered_summary, &table),
            std::optional<std::string>(
                R"({ "env" : {"K":"[REDACTED:aws-access-key-id#1]"}, "n":1.50E+1,)"
                R"( "a\/b":"caf\u00e9", "[REDACTED:github-token#2]":[true]})"));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(*table.secret_for("[REDACTED:aws-access-key-id#1]"), key);

  // Function-call arguments (decoded JSON text) are scanned whole, as a chat tool call's: the
  // escaped quotes around a key stay, and a numbered placeholder records its secret with the
  // JSON text's escapes resolved.
  const std::string pem = make.pem("PRIVATE KEY");
  std::string pem_in_json;
  for (char c : pem) pem_in_json += c == '\n' ? std::string("\\n") : std::string(1, c);
  EXPECT_EQ(redactor.redact_arguments(
                R"({"cmd":"echo \")" + key + R"(\"","pem":")" + pem_in_json + R"("})",
                numbered_summary, &table),
            std::optional<std::string>(R"({"cmd":"echo \"[REDACTED:aws-access-key-id#1]\"",)"
                                       R"("pem":"[REDACTED:private-key#3]"})"));
  ASSERT_NE(table.secret_for("[REDACTED:private-key#3]"), nullptr);
  EXPECT_EQ(*table.secret_for("[REDACTED:private-key#3]"), pem);
}

TEST(OutboundRedaction, PassesValuesThroughAndReportsOnceWhenSomethingWasFound) {
  test::SecretMaker make;
  const std::string key = make.aws_access_key_id();
  RedactionSummary summary;
  const OutboundRedaction inactive;
  EXPECT_FALSE(inactive.redact_text(key, summary));
  EXPECT_FALSE(inactive.redact_json("\"" + key + "\"", summary));
  EXPECT_FALSE(inactive.redact_arguments(R"({"k":")" + key + R"("})", summary));
  EXPECT_TRUE(summary.empty());
  inactive.report(summary);  // no sink: nothing to call

  std::vector<RedactionSummary> reported;
  const OutboundRedaction active(std::make_shared<const Redactor>(make_redactor()),
                                 [&](const RedactionSummary& s) { reported.push_back(s); });
  active.report(summary);
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(active.redact_text(key, summary),
            std::optional<std::string>("[REDACTED:aws-access-key-id]"));
  EXPECT_EQ(active.redact_json("[\"" + key + "\"]", summary),
            std::optional<std::string>("[\"[REDACTED:aws-access-key-id]\"]"));
  EXPECT_EQ(active.redact_arguments(R"({"k":")" + key + R"("})", summary),
            std::optional<std::string>(R"({"k":"[REDACTED:aws-access-key-id]"})"));
  active.report(summary);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].total(), 3u);
}

}  // namespace
}  // namespace quillfen::redaction
