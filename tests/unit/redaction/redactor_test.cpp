// Redaction of a whole chat request: message text in both forms, tool-call arguments, image
// parts left alone, the per-kind summary, and a request without secrets returned as it is.
#include "redaction/redactor.hpp"

#include <gtest/gtest.h>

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
  request.messages.push_back(ChatMessage{
      MessageRole::Assistant, "", {}, {},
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

}  // namespace
}  // namespace quillfen::redaction
