// The body sent upstream for a Messages request, compared byte for byte: the client's bytes
// where nothing changed, only the redacted or rewritten strings written anew, numbered
// placeholders recorded for the answer, and the summary reported once.
#include "messages/messages_upstream_body.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "redaction/redactor.hpp"
#include "support/synthetic_secrets.hpp"

namespace quillfen::messages {
namespace {

using redaction::OutboundRedaction;
using redaction::PlaceholderTable;
using redaction::RedactionSummary;

// The static is built on the first call and shared by all later ones, so the redactor is set up
// once for the tests here.
std::shared_ptr<const redaction::Redactor> shared_redactor() {
  static const std::shared_ptr<const redaction::Redactor> redactor = [] {
    auto made = redaction::Redactor::create(config::RedactionConfig{});
    // Throwing leaves the static uninitialised and fails the calling test, so no test goes on with
    // a null redactor.
    if (!made) throw std::runtime_error(made.error());
    return std::make_shared<const redaction::Redactor>(std::move(*made));
  }();
  return redactor;
}

// Records what the redaction reported.
struct Reports {
  // Counted apart from the summary, so a test can tell one report from several, or from none.
  int calls = 0;
  RedactionSummary last;
};

// The callback holds a reference to reports, which must outlive the redaction returned here and
// its copies.
OutboundRedaction active_redaction(Reports& reports) {
  return OutboundRedaction(shared_redactor(), [&reports](const RedactionSummary& summary) {
    ++reports.calls;
    reports.last = summary;
  });
}

// A refused body is noted as a failure and an empty request is passed on, so the comparison of
// bodies that follows still runs.
MessagesRequest read(std::string body) {
  auto request = read_messages_request(std::move(body));
  EXPECT_TRUE(request) << (request ? "" : request.error());
  return request ? std::move(*request) : MessagesRequest{};
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, or the loop would insert without
  // end.
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// The form without a number, expected when no placeholder table is passed. With a table the
// placeholders end in #1, #2 and so on.
constexpr std::string_view key_placeholder = "[REDACTED:aws-access-key-id]";

// A conversation around the parts each case fills in. Its own strings are spelled with escapes
// the writer would spell otherwise (\u00e9, \/), and {KEPT} marks places where a key must
// survive: a thinking block, whose signature covers it, and an image's data.
std::string conversation(std::string_view system, std::string_view assistant_blocks,
                         std::string_view user_blocks) {
  // The system argument is a whole JSON value, while the block arguments are either empty or start
  // with a comma, as they follow a block already in the array. The uneven spaces and line breaks
  // are deliberate: parsing and writing the whole body again would lose them.
  return std::string(R"({"model":"claude-x", "max_tokens" : 1024,)") + "\n" + R"( "system": )" +
         std::string(system) + ",\n" +
         R"( "messages":[ {"role":"user","content":"caf\u00e9 \/ unchanged"},)" + "\n" +
         R"(  {"role":"assistant","content":[{"type":"thinking","thinking":"the key is {KEPT}",)"
         R"("signature":"c2lnbmF0dXJl"})" +
         std::string(assistant_blocks) + "]},\n" +
         R"(  {"role":"user","content":[{"type":"image","source":{"type":"base64",)"
         R"("media_type":"image/png","data":"iVBO{KEPT}Rw0KGgo="}})" +
         std::string(user_blocks) + "]}],\n" + R"( "metadata":{"user_id":"u-1"}, "stream":true})";
}

// A key does stand in this body, but only in the thinking block and the image data, so nothing may
// change even while redaction is active.
TEST(BuildUpstreamBody, BodyWithoutSecretsIsForwardedAsItCame) {
  test::SecretMaker make;
  const std::string body =
      replace_all(conversation(R"("plain system \u00e9")",
                               R"(,{"type":"tool_use","id":"t","input":{"a" : [1, "x"]}})",
                               R"(,{"type":"tool_result","tool_use_id":"t","content":"ok\n"})"),
                  "{KEPT}", make.aws_access_key_id());
  const MessagesRequest request = read(body);
  Reports reports;
  // The active and the inactive redaction must give the same bytes. Both runs go without a rewrite
  // and without a table.
  for (const OutboundRedaction& redaction : {active_redaction(reports), OutboundRedaction()}) {
    const UpstreamBody out = build_upstream_body(request, {}, redaction, nullptr);
    EXPECT_EQ(out.body, body);
    EXPECT_TRUE(out.summary.empty());
    EXPECT_EQ(out.changed_texts, 0u);
  }
  // Checked after both runs: a body in which nothing was redacted causes no report at all.
  EXPECT_EQ(reports.calls, 0);
}

// Each case puts one key into one kind of text. The odd spacing inside the tool input, as in
// "command" : , must survive, so only the string within the input is replaced and not the whole
// object.
TEST(BuildUpstreamBody, ReplacesOnlyTheSecretWhereverATextHoldsIt) {
  struct Case {
    const char* name;
    std::string system;
    std::string assistant_blocks;
    std::string user_blocks;
  };
  const Case cases[] = {
      {"ToolResultString", R"("s")", "",
       R"(,{"type":"tool_result","tool_use_id":"t1",)"
       R"("content":"export AWS_ACCESS_KEY_ID={KEY}\n"})"},
      {"ToolResultTextBlock", R"("s")", "",
       R"(,{"type":"tool_result","tool_use_id":"t1",)"
       R"("content":[{"type":"text","text":"id {KEY}"}]})"},
      {"ToolUseInput", R"("s")",
       R"(, {"type":"tool_use","id":"toolu_9","name":"Bash",)"
       R"("input":{"command" : "aws configure set aws_access_key_id {KEY}", "timeout":120000}})",
       ""},
      {"SystemBlock",
       R"([{"type":"text","text":"Key:\t{KEY}","cache_control":{"type":"ephemeral"}},)"
       R"( {"type":"text","text":"x"}])",
       "", ""},
      {"SystemString", R"("id={KEY}")", "", ""},
      {"DocumentTextSource", R"("s")", "",
       R"(,{"type":"document","source":{"type":"text","media_type":"text/plain",)"
       R"("data":"id={KEY}"},"title":"t"})"},
      {"AssistantTextBlock", R"("s")", R"(,{"type":"text","text":"I found {KEY} in .env"})", ""},
      {"UserTextBlock", R"("s")", "", R"(,{"type":"text","text":"\"{KEY}\" is mine"})"},
  };
  test::SecretMaker make;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = make.aws_access_key_id();
    const std::string shape = conversation(c.system, c.assistant_blocks, c.user_blocks);
    // The same key fills the kept places and the text under test, so it is the position and not
    // the value that decides what is redacted.
    const std::string body = replace_all(replace_all(shape, "{KEPT}", key), "{KEY}", key);
    // Made from the same shape as the body, so any difference beyond the one placeholder shows up
    // as a failure.
    const std::string expected =
        replace_all(replace_all(shape, "{KEPT}", key), "{KEY}", key_placeholder);

    Reports reports;
    const UpstreamBody out =
        build_upstream_body(read(body), {}, active_redaction(reports), nullptr);
    EXPECT_EQ(out.body, expected);
    // This counts texts that changed, while the summary's total counts secrets replaced. With one
    // key in one text both are 1.
    EXPECT_EQ(out.changed_texts, 1u);
    EXPECT_EQ(out.summary.total(), 1u);
    EXPECT_EQ(reports.calls, 1);
    // The callback must receive the same counts by kind as the returned summary.
    EXPECT_EQ(reports.last.per_kind, out.summary.per_kind);
  }
}

// A string that holds a secret is written anew as a whole, so escapes far from the secret change
// their spelling too, though not their meaning.
TEST(BuildUpstreamBody, ChangedStringIsWrittenWithTheWritersEscaping) {
  test::SecretMaker make;
  const std::string key = make.aws_access_key_id();
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"caf\u00e9 \/ )" +
                           key + R"(\u0009\"end\""}],"stream":false})";
  Reports reports;
  const UpstreamBody out = build_upstream_body(read(body), {}, active_redaction(reports), nullptr);
  EXPECT_EQ(out.body,
            "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"caf\xC3\xA9 / " +
                std::string(key_placeholder) + "\\t\\\"end\\\"\"}],\"stream\":false}");
}

TEST(BuildUpstreamBody, NumberedPlaceholdersAreRecordedForTheAnswer) {
  test::SecretMaker make;
  const std::string first = make.aws_access_key_id();
  const std::string second = make.aws_access_key_id();
  const std::string shape = R"({"model":"m","system":"{A}","messages":[{"role":"user","content":[)"
                            R"({"type":"text","text":"{B} and {A}"},)"
                            R"({"type":"tool_use","id":"t","input":{"k":"\u0041{A_TAIL}"}}]}]})";
  const std::string body = replace_all(
      replace_all(replace_all(shape, "{A_TAIL}", first.substr(1)), "{A}", first), "{B}", second);
  PlaceholderTable table;
  Reports reports;
  // Passing a table switches to numbered placeholders and fills it with the secrets they stand
  // for.
  const UpstreamBody out = build_upstream_body(read(body), {}, active_redaction(reports), &table);
  const std::string one = "[REDACTED:aws-access-key-id#1]";
  const std::string two = "[REDACTED:aws-access-key-id#2]";
  // Numbers follow first appearance in the body: the system text makes the first key #1, so the
  // user text reads #2 before #1.
  EXPECT_EQ(out.body, R"({"model":"m","system":")" + one +
                          R"(","messages":[{"role":"user","content":[{"type":"text","text":")" +
                          two + " and " + one + R"("},{"type":"tool_use","id":"t","input":{"k":")" +
                          one + R"("}}]}]})");
  // Three texts change: system, text block and tool input. They hold four occurrences of two
  // distinct secrets, hence a total of 4 but a table of size 2.
  EXPECT_EQ(out.changed_texts, 3u);
  EXPECT_EQ(out.summary.total(), 4u);
  ASSERT_EQ(table.size(), 2u);
  ASSERT_NE(table.secret_for(one), nullptr);
  EXPECT_EQ(*table.secret_for(one), first);  // the escaped spelling is stored decoded
  ASSERT_NE(table.secret_for(two), nullptr);
  EXPECT_EQ(*table.secret_for(two), second);
  EXPECT_EQ(reports.calls, 1);
}

// What a coding agent sends back after reading a credentials file: numbered lines, the number
// and the line separated by a tab (cat -n) or an arrow.
TEST(BuildUpstreamBody, CredentialsFileReadByAnAgentIsRedacted) {
  struct Listing {
    std::string numbering;  // JSON text before each line; {N} is the line number
    std::string line_end;   // JSON text after it
  };
  // The doubled backslashes put JSON escapes into the body, whereas the arrow stands there as its
  // three raw UTF-8 bytes.
  const Listing listings[] = {
      {"{N}\\t", "\\n"},
      {"     {N}\\t", "\\n"},
      {"     {N}\xE2\x86\x92", "\\n"},
      {"{N}\\t", "\\r\\n"},
  };
  test::SecretMaker make;
  for (const Listing& listing : listings) {
    SCOPED_TRACE(listing.numbering + listing.line_end);
    // Numbers and wraps one line of the file. The {ID} and {SECRET} marks pass through unchanged,
    // so body and expected text can be made from one shape.
    const auto line = [&](int n, std::string_view text) {
      return replace_all(listing.numbering, "{N}", std::to_string(n)) + std::string(text) +
             listing.line_end;
    };
    const std::string id = make.aws_access_key_id();
    const std::string secret = make.aws_secret();
    const std::string shape =
        R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_result",)"
        R"("tool_use_id":"toolu_01","content":")" +
        line(1, "[default]") + line(2, "aws_access_key_id = {ID}") +
        line(3, "aws_secret_access_key = {SECRET}") + line(4, "region = eu-west-1") + R"("}]}]})";
    const std::string body = replace_all(replace_all(shape, "{ID}", id), "{SECRET}", secret);
    // Only the two values give way to placeholders of different kinds. The setting names, the
    // numbering and the line ends around them must stay.
    const std::string expected = replace_all(replace_all(shape, "{ID}", key_placeholder),
                                             "{SECRET}", "[REDACTED:aws-secret-access-key]");
    Reports reports;
    const UpstreamBody out =
        build_upstream_body(read(body), {}, active_redaction(reports), nullptr);
    EXPECT_EQ(out.body, expected);
    EXPECT_EQ(out.summary.total(), 2u);
  }
}

// The rewrite runs before redaction: the key is absent from the request and enters only through
// the rewritten tool result, yet must not leave in the clear.
TEST(BuildUpstreamBody, RewrittenTextsAreRedactedAndSplicedIn) {
  test::SecretMaker make;
  const std::string key = make.aws_access_key_id();
  const std::string body =
      R"({"model":"m","system":"keep \u00e9","messages":[{"role":"user","content":[)"
      R"({"type":"text","text":"long text to shorten"},)"
      R"({"type":"tool_use","id":"t","input":{"q":"long"}},)"
      R"({"type":"tool_result","tool_use_id":"t","content":"long result"}]}]})";
  std::vector<TextSource> seen;
  const TextRewrite rewrite = [&](const TextSpan& span,
                                  std::string_view text) -> std::optional<std::string> {
    seen.push_back(span.source);
    // The rewrite is given the decoded text of the span.
    EXPECT_EQ(text, span.text);
    if (span.source == TextSource::SystemText) return std::string(text);  // the same text
    if (span.source == TextSource::TextBlock) return std::string("short");
    return "summary with " + key;
  };
  Reports reports;
  const UpstreamBody out =
      build_upstream_body(read(body), rewrite, active_redaction(reports), nullptr);
  EXPECT_EQ(out.body,
            R"({"model":"m","system":"keep \u00e9","messages":[{"role":"user","content":[)"
            R"({"type":"text","text":"short"},)"
            R"({"type":"tool_use","id":"t","input":{"q":"long"}},)"
            R"({"type":"tool_result","tool_use_id":"t","content":"summary with )" +
                std::string(key_placeholder) + R"("}]}]})");
  // The rewrite is not offered the tool_use input, though the request lists it as a text, so
  // {"q":"long"} goes out as it came.
  EXPECT_EQ(seen, (std::vector<TextSource>{TextSource::SystemText, TextSource::TextBlock,
                                           TextSource::ToolResultString}));
  // The tool result is both rewritten and redacted but counts once; with the shortened text block
  // that makes 2.
  EXPECT_EQ(out.changed_texts, 2u);
  EXPECT_EQ(out.summary.total(), 1u);

  // Without redaction the rewrite alone is spliced in.
  const UpstreamBody plain = build_upstream_body(read(body), rewrite, OutboundRedaction(), nullptr);
  // The key stays readable here, which shows that its replacement above came from the redaction
  // and not from the splicing.
  EXPECT_NE(plain.body.find(R"("content":"summary with )" + key + "\""), std::string::npos);
  EXPECT_TRUE(plain.summary.empty());
}

// The key sits in an ordinary user string, where an active redaction would replace it. A
// default-constructed redaction must let it through and leave the summary empty.
TEST(BuildUpstreamBody, InactiveRedactionLeavesSecretsAndReportsNothing) {
  test::SecretMaker make;
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"key )" +
                           make.aws_access_key_id() + R"("}]})";
  const UpstreamBody out = build_upstream_body(read(body), {}, OutboundRedaction(), nullptr);
  EXPECT_EQ(out.body, body);
  EXPECT_EQ(out.changed_texts, 0u);
  EXPECT_TRUE(out.summary.empty());
}

}  // namespace
}  // namespace quillfen::messages
