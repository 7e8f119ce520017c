// The body sent upstream for a Responses request, compared byte for byte: the client's bytes
// where nothing changed, only the redacted or rewritten strings written anew (function-call
// arguments staying JSON text inside their string), numbered placeholders recorded for the
// answer, and the rewrite kept off the arguments and the model's earlier answers.
#include "responses/responses_upstream_body.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <memory>
#include <string>
#include <vector>

#include "redaction/redactor.hpp"
#include "support/synthetic_secrets.hpp"

namespace quillfen::responses {
namespace {

using redaction::OutboundRedaction;
using redaction::PlaceholderTable;
using redaction::RedactionSummary;

// The function-local static is filled by a lambda on the first call, so the tests share one const
// redactor, made from a default configuration. If creation fails the lambda throws, the static
// stays uninitialised, and the next call tries again.
std::shared_ptr<const redaction::Redactor> shared_redactor() {
  static const std::shared_ptr<const redaction::Redactor> redactor = [] {
    auto made = redaction::Redactor::create(config::RedactionConfig{});
    if (!made) throw std::runtime_error(made.error());
    return std::make_shared<const redaction::Redactor>(std::move(*made));
  }();
  return redactor;
}

// Records what the redaction reported.
struct Reports {
  // Counts callback runs, not secrets: a body with six findings is still expected to give 1, and
  // one without findings 0.
  int calls = 0;
  // Each report overwrites the one before, so this means something only once calls is above 0.
  RedactionSummary last;
};

// The callback holds a reference to the caller's Reports, so that object must outlive the returned
// redaction. The tests declare it before the redaction for this reason.
OutboundRedaction active_redaction(Reports& reports) {
  return OutboundRedaction(shared_redactor(), [&reports](const RedactionSummary& summary) {
    ++reports.calls;
    reports.last = summary;
  });
}

// A body that can't be read fails the test with the reader's message, but the helper still returns
// an empty request, so the caller carries on without dereferencing a missing value. The error is
// asked for only when there is one.
ResponsesRequest read(std::string body) {
  auto request = read_responses_request(std::move(body));
  EXPECT_TRUE(request) << (request ? "" : request.error());
  return request ? std::move(*request) : ResponsesRequest{};
}

// Works left to right and resumes behind the text just inserted, so a replacement that contains
// the searched text is not replaced again. The searched text must not be empty: find would match
// at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// `text` as a JSON string literal, written here independently of the product's writer.
std::string json_string(std::string_view text) {
  // Only quotes, backslashes and newlines are escaped; any other character is copied raw. Callers
  // must therefore pass no other control characters, or the literal would not be valid JSON.
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The spelling expected when no placeholder table is passed; with a table, a number follows the
// kind, as in the numbered test below.
constexpr std::string_view key_placeholder = "[REDACTED:aws-access-key-id]";

// A request around the items each case adds. Its own strings are spelled with escapes the
// writer would spell otherwise (\u00e9, \/), and {KEPT} marks places where a key must
// survive: a reasoning item's encrypted content, which the upstream decrypts as it is, and an
// image's URL.
std::string request_around(std::string_view instructions, std::string_view items) {
  // Both arguments are pasted in as raw JSON. The instructions bring their own quotes, and the
  // items are either empty or start with a comma, because they follow the reasoning item inside
  // the input array. The uneven spaces and line breaks are deliberate content: a body that was
  // parsed and written out again would lose them and fail the byte comparison.
  return std::string(R"({"model":"gpt-5-codex", "instructions" : )") + std::string(instructions) +
         ",\n" + R"( "input":[ {"type":"message","role":"user","content":[)" +
         R"({"type":"input_text","text":"caf\u00e9 \/ unchanged"},)" +
         R"( {"type":"input_image","image_url":"data:image/png;base64,{KEPT}"}]},)" + "\n" +
         R"(  {"type":"reasoning","summary":[],"encrypted_content":"gAAA{KEPT}"})" +
         std::string(items) + "],\n" +
         R"( "tools":[{"type":"web_search"}], "store":false, "include":["reasoning.encrypted_content"],)" +
         R"( "prompt_cache_key":"k-1", "stream":true})";
}

TEST(BuildResponsesUpstreamBody, BodyIsForwardedAsItCameWhenNothingIsRedacted) {
  test::SecretMaker make;
  const std::string items =
      R"(, {"type":"function_call","call_id":"c1","name":"shell",)"
      R"("arguments":"{\"cmd\" : [\"ls\", \"-la\"]}"},)"
      R"( {"type":"function_call_output","call_id":"c1","output":"total 0\n"},)"
      R"( {"role":"assistant","content":[{"type":"output_text","text":"done \u2713"}]})";
  // Clean here means that no redactable text holds a key. The two {KEPT} places do hold a
  // real-looking one, so the active redaction below must pass over them without changing or
  // reporting anything.
  const std::string clean =
      replace_all(request_around(R"("be \"brief\"")", items), "{KEPT}", make.aws_access_key_id());
  Reports reports;
  // Runs the same body through an active redaction and through a default-constructed one, which
  // has no redactor; both must give back the identical bytes.
  for (const OutboundRedaction& redaction : {active_redaction(reports), OutboundRedaction()}) {
    const UpstreamBody out = build_upstream_body(read(clean), {}, redaction, nullptr);
    EXPECT_EQ(out.body, clean);
    EXPECT_TRUE(out.summary.empty());
    EXPECT_EQ(out.changed_texts, 0u);
  }
  // Checked after the loop, so it also shows that the active redaction stays silent, rather than
  // reporting an empty summary, when it finds nothing.
  EXPECT_EQ(reports.calls, 0);

  // Without redaction, secrets go as they came.
  const std::string with_key =
      replace_all(request_around(R"("key {KEPT}")", items), "{KEPT}", make.aws_access_key_id());
  const UpstreamBody out = build_upstream_body(read(with_key), {}, OutboundRedaction(), nullptr);
  EXPECT_EQ(out.body, with_key);
  EXPECT_EQ(out.changed_texts, 0u);
}

// Each shape holds {KEY} exactly once, in a different kind of text, so one changed text, one
// finding and one report are expected in every case.
TEST(BuildResponsesUpstreamBody, ReplacesOnlyTheSecretWhereverATextHoldsIt) {
  struct Case {
    const char* name;
    std::string shape;
  };
  // These are raw strings, so \t, \n and \" reach the body as JSON escapes. In the Instructions
  // case the byte just before the key is the letter t of an escape, while in the decoded text it
  // is a tab; the expected body must keep that escape as it was.
  const Case cases[] = {
      {"Instructions", request_around(R"("Key:\t{KEY}")", "")},
      {"InputString", R"({"model":"m","input":"my key is {KEY}, keep it","stream":true})"},
      {"MessageContentString",
       request_around(R"("s")", R"(,{"role":"developer","content":"AWS_ACCESS_KEY_ID={KEY}\n"})")},
      {"InputText", request_around(R"("s")", R"(,{"type":"message","role":"developer","content":[)"
                                             R"({"type":"input_text","text":"id {KEY}"}]})")},
      {"OutputText",
       request_around(R"("s")",
                      R"(,{"type":"message","role":"assistant","id":"msg_1",)"
                      R"("content":[{"type":"output_text","text":"I found {KEY} in .env",)"
                      R"("annotations":[]}]})")},
      {"FunctionCallOutputString",
       request_around(R"("s")", R"(,{"type":"function_call_output","call_id":"c1",)"
                                R"("output":"Exit code: 0\nWall time: 0.2 seconds\nOutput:\n)"
                                R"(AWS_ACCESS_KEY_ID={KEY}\nAWS_REGION=eu-west-1\n"})")},
      {"FunctionCallOutputPart",
       request_around(R"("s")", R"(,{"type":"function_call_output","call_id":"c1","output":[)"
                                R"({"type":"input_text","text":"\"{KEY}\""},)"
                                R"({"type":"input_image","image_url":"u"}]})")},
      {"FunctionCallArguments",
       request_around(R"("s")", R"(,{"type":"function_call","call_id":"c1","name":"shell",)"
                                R"("arguments":"{\"cmd\":\"aws configure set )"
                                R"(aws_access_key_id {KEY}\",\"timeout\":120}"})")},
  };
  test::SecretMaker make;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = make.aws_access_key_id();
    const std::string body = replace_all(replace_all(c.shape, "{KEPT}", key), "{KEY}", key);
    // Built from the same shape with the same key in the {KEPT} places, so it differs from the
    // body sent in only at {KEY}. A key redacted in the image URL or the encrypted content would
    // show up as a mismatch.
    const std::string expected =
        replace_all(replace_all(c.shape, "{KEPT}", key), "{KEY}", key_placeholder);

    Reports reports;
    const UpstreamBody out =
        build_upstream_body(read(body), {}, active_redaction(reports), nullptr);
    EXPECT_EQ(out.body, expected);
    EXPECT_EQ(out.changed_texts, 1u);
    EXPECT_EQ(out.summary.total(), 1u);
    EXPECT_EQ(reports.calls, 1);
    // The callback must receive the same counts per kind as the returned summary.
    EXPECT_EQ(reports.last.per_kind, out.summary.per_kind);
  }
}

// The arguments are JSON text inside a JSON string: the token is replaced inside the
// string, whose escaped quotes survive, and what the client's tool parses is still JSON.
TEST(BuildResponsesUpstreamBody, SecretInFunctionCallArgumentsLeavesValidJsonText) {
  test::SecretMaker make;
  const std::string token = make.github_classic();
  // Two layers of escaping meet around the token. The three backslashes and the quote in the body
  // decode to \" in the arguments text, and that decodes to a plain quote in the value of cmd.
  // Losing one backslash would end the inner string early.
  const std::string shape =
      R"({"model":"m","input":[{"type":"function_call","call_id":"call_7","name":"shell",)"
      R"("arguments":"{\"cmd\":\"export GITHUB_TOKEN=\\\"{T}\\\" && gh auth status\"}"}]})";
  Reports reports;
  const UpstreamBody out = build_upstream_body(read(replace_all(shape, "{T}", token)), {},
                                               active_redaction(reports), nullptr);
  EXPECT_EQ(out.body, replace_all(shape, "{T}", "[REDACTED:github-token]"));
  EXPECT_EQ(reports.last.per_kind.at("github-token"), 1u);

  // Reading the sent body again strips the outer string layer, which leaves the arguments as the
  // client's tool would see them. They are the only text in this request, hence the size of 1
  // before texts[0] is used.
  const ResponsesRequest sent = read(out.body);
  ASSERT_EQ(sent.texts.size(), 1u);
  // With an error code the parser reports bad JSON instead of throwing, so a failure can print the
  // offending text.
  boost::system::error_code ec;
  const boost::json::value arguments = boost::json::parse(sent.texts[0].text, ec);
  ASSERT_FALSE(ec) << sent.texts[0].text;
  EXPECT_EQ(arguments.at("cmd").as_string(),
            "export GITHUB_TOKEN=\"[REDACTED:github-token]\" && gh auth status");
}

TEST(BuildResponsesUpstreamBody, NumberedPlaceholdersAreRecordedForTheAnswer) {
  test::SecretMaker make;
  const std::string token = make.github_classic();
  const std::string key = make.aws_access_key_id();
  const std::string pem = make.pem("RSA PRIVATE KEY");
  // The private key is read by a shell call whose arguments name it again: there its line
  // breaks are \n escapes of the JSON text, in the output real line breaks.
  const auto body_with = [](std::string_view a, std::string_view b, std::string_view pem_arg,
                            std::string_view pem_out) {
    // Places a three times (instructions, input text, arguments), b once and the private key
    // twice. The arguments are first put together as JSON text and then encoded again as a string,
    // so a and pem_arg must already be fit for a JSON string.
    return R"({"model":"m","instructions":)" + json_string("token " + std::string(a)) +
           R"(,"input":[{"role":"user","content":[{"type":"input_text","text":)" +
           json_string(std::string(b) + " and " + std::string(a)) +
           R"(}]},{"type":"function_call","call_id":"c","name":"write","arguments":)" +
           json_string(R"({"t":")" + std::string(a) + R"(","k":")" + std::string(pem_arg) +
                       R"("})") +
           R"(},{"type":"function_call_output","call_id":"c","output":)" +
           json_string(std::string(pem_out) + "\n") + "}]}";
  };
  // This turns each line break into a backslash and an n, the first escaping layer; json_string
  // then doubles the backslash for the second.
  const std::string pem_escaped = replace_all(pem, "\n", "\\n");
  // Numbers follow the first appearance of each distinct secret and run on across kinds: the token
  // comes first in the instructions, the access key next in the input text, the private key last.
  // Later appearances reuse their number.
  const std::string one = "[REDACTED:github-token#1]";
  const std::string two = "[REDACTED:aws-access-key-id#2]";
  const std::string three = "[REDACTED:private-key#3]";

  PlaceholderTable table;
  Reports reports;
  const UpstreamBody out = build_upstream_body(read(body_with(token, key, pem_escaped, pem)), {},
                                               active_redaction(reports), &table);
  EXPECT_EQ(out.body, body_with(one, two, three, three));
  // Changed texts and findings are counted separately: four texts change (instructions, input
  // text, arguments, output), while the findings are three tokens, one access key and two private
  // keys, six in all.
  EXPECT_EQ(out.changed_texts, 4u);
  EXPECT_EQ(out.summary.total(), 6u);
  // Three entries for six findings, as a repeated secret shares its entry. The private key counts
  // as one although its two spellings in the body differ.
  ASSERT_EQ(table.size(), 3u);
  ASSERT_NE(table.secret_for(one), nullptr);
  EXPECT_EQ(*table.secret_for(one), token);
  ASSERT_NE(table.secret_for(three), nullptr);
  EXPECT_EQ(*table.secret_for(three), pem);  // the escaped spelling is stored decoded
  EXPECT_EQ(reports.calls, 1);
}

TEST(BuildResponsesUpstreamBody, RewriteNeverTouchesArgumentsOrEarlierAnswers) {
  test::SecretMaker make;
  const std::string key = make.aws_access_key_id();
  const std::string shape =
      R"({"model":"m","instructions":"keep \u00e9","input":[)"
      R"({"type":"message","role":"developer","content":[{"type":"input_text","text":"long"}]},)"
      R"({"role":"user","content":"long question"},)"
      R"({"type":"function_call","call_id":"c","name":"shell","arguments":"{\"q\":\"long\"}"},)"
      R"({"type":"function_call_output","call_id":"c","output":"long result"},)"
      R"({"type":"message","role":"assistant","content":[)"
      R"({"type":"output_text","text":"long answer"}]}]})";
  // Kept as a named object because the rewrite checks that each span it receives lies inside this
  // request's own texts, which a copy would not satisfy.
  const ResponsesRequest request = read(shape);
  std::vector<TextSource> seen;
  // Gives a different answer for each source, so the result shows which texts were offered and
  // what became of them. The arguments and the assistant's answer also contain the word long, so
  // touching them would change the body.
  const TextRewrite rewrite = [&](const TextSpan& span,
                                  std::string_view text) -> std::optional<std::string> {
    seen.push_back(span.source);
    // Callers find the span's index from its address.
    EXPECT_TRUE(&span >= request.texts.data() &&
                &span < request.texts.data() + request.texts.size());
    EXPECT_EQ(text, span.text);
    if (span.source == TextSource::Instructions) return std::string(text);  // the same text
    if (span.source == TextSource::InputText) return std::string("short");
    // The rewrite itself brings in a key, so the expected placeholders prove that redaction runs
    // on the rewritten text and not just on the client's.
    return "summary with " + key;
  };
  Reports reports;
  const UpstreamBody out =
      build_upstream_body(request, rewrite, active_redaction(reports), nullptr);
  EXPECT_EQ(
      out.body,
      R"({"model":"m","instructions":"keep \u00e9","input":[)"
      R"({"type":"message","role":"developer","content":[{"type":"input_text","text":"short"}]},)"
      R"({"role":"user","content":"summary with )" +
          std::string(key_placeholder) +
          R"("},)"
          R"({"type":"function_call","call_id":"c","name":"shell","arguments":"{\"q\":\"long\"}"},)"
          R"({"type":"function_call_output","call_id":"c","output":"summary with )" +
          std::string(key_placeholder) +
          R"("},)"
          R"({"type":"message","role":"assistant","content":[)"
          R"({"type":"output_text","text":"long answer"}]}]})");
  // Calls come in the order of the body. FunctionCallArguments and OutputText are absent because
  // the rewrite is never asked about them.
  EXPECT_EQ(seen, (std::vector<TextSource>{TextSource::Instructions, TextSource::InputText,
                                           TextSource::MessageContentString,
                                           TextSource::FunctionCallOutput}));
  // The three are the input text, the message string and the call output; just the last two
  // received a key, hence two findings.
  EXPECT_EQ(out.changed_texts, 3u);
  EXPECT_EQ(out.summary.total(), 2u);
}

}  // namespace
}  // namespace quillfen::responses
