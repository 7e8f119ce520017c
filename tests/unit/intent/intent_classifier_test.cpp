/*
 * Tests the classifier that asks a language model for the intent, in two halves. The first feeds
 * raw answer texts straight to parse_classification_response and checks which are accepted and
 * what is read from them. The second runs classify against a fake HTTP server, so a conversation
 * passes through the real client, and both the request sent and the result returned can be
 * inspected. It also covers the conversations for which no request may be made, and how failures
 * of the model are reported.
 */
#include "intent/intent_classifier.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "support/fake_llm.hpp"
#include "support/run_awaitable.hpp"
#include "support/fake_http_server.hpp"

namespace quillfen::intent {
namespace {

using test::FakeConnection;
using test::FakeHttpServer;
using test::RecordedRequest;
using types::ChatMessage;
using types::ContentPart;
using types::Intent;
using types::MessageContent;
using types::MessageRole;

// Filled by position in parses() and fails(), so a change in the order of the members has to be
// made there too.
struct ParseCase {
  std::string name;
  std::string answer;
  // nullopt: an Error::Intent is expected.
  std::optional<Intent> intent;
  float confidence = 0.0f;
  std::string reasoning;
  std::optional<std::string> sub_intent;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Passing an intent fills the optional, which marks the row as one that must parse.
ParseCase parses(std::string name, std::string answer, Intent intent, float confidence,
                 std::string reasoning, std::optional<std::string> sub_intent = std::nullopt) {
  return {std::move(name), std::move(answer),    intent,
          confidence,      std::move(reasoning), std::move(sub_intent)};
}
// The empty optional marks the row as a failure. The values after it are placeholders that the
// test does not read.
ParseCase fails(std::string name, std::string answer) {
  return {std::move(name), std::move(answer), std::nullopt, 0.0f, "", std::nullopt};
}

class ParseClassificationTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseClassificationTest, Parses) {
  const ParseCase& c = GetParam();
  const auto result = IntentClassifier::parse_classification_response(c.answer);
  if (!c.intent) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Error::Kind::Intent);
    // Just the prefix is fixed; what follows may vary with the answer.
    EXPECT_TRUE(result.error().message.starts_with("Failed to parse intent classification: "))
        << result.error().message;
    // Needed because a failed result holds no value for the checks below to read.
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->intent, *c.intent);
  // EXPECT_FLOAT_EQ accepts neighbouring floats, and the largest finite float is the neighbour of
  // infinity. Exact comparison keeps the two apart.
  if (std::isinf(c.confidence)) {
    EXPECT_EQ(result->confidence, c.confidence);
  } else {
    EXPECT_FLOAT_EQ(result->confidence, c.confidence);
    // Stricter than the line before, which tolerates a few units in the last place. NaN fails
    // both, as the row with the exponent 9616 relies on.
    EXPECT_EQ(result->confidence, c.confidence);
  }
  EXPECT_EQ(result->reasoning, c.reasoning);
  EXPECT_EQ(result->sub_intent, c.sub_intent);
}

// The intent is in lower case here and in upper case in other rows; both spellings are accepted.
const std::string debug_object =
    R"({"intent": "debug", "confidence": 0.85, "reasoning": "stack trace"})";
// Stands in for a missing reasoning. One that is present but empty stays empty, as the
// NullSubIntent row shows.
const std::string none = "No reasoning provided";
constexpr float inf = std::numeric_limits<float>::infinity();

// Unfenced text is cut from the first '{' to the last '}', so prose around an object is dropped,
// but two objects or a stray brace leave a span that is not one JSON value and fail. If the braces
// give no span, brackets are tried. Valid JSON of the wrong shape is no error: an array, a bare
// true or a numeric intent reads as Unknown at 0. Confidence is not clamped: 2 and -0.5 pass
// through, 1e39 exceeds float and becomes infinite, and 18446744073709551615 rounds to
// 1.8446744e19.
INSTANTIATE_TEST_SUITE_P(
    Answers, ParseClassificationTest,
    ::testing::Values(
        parses("PlainObject", debug_object, Intent::Debug, 0.85f, "stack trace"),
        parses("FencedWithProse", "Sure!\n```json\n" + debug_object + "\n```\nHope it helps.",
               Intent::Debug, 0.85f, "stack trace"),
        parses("FencedWithoutClosingMarker", "```json\n" + debug_object, Intent::Debug, 0.85f,
               "stack trace"),
        fails("FencedBracketInReasoningIsCutThere",
              "```json\n{\"intent\": \"DEBUG\", \"confidence\": 0.9, \"reasoning\": \"see "
              "[1]\"}\n```"),
        parses("FencedArrayPreferredOverEarlierObject",
               "```json\n{\"intent\": \"SHELL\"}\n```\nalso [1]", Intent::Unknown, 0.0f, none),
        parses("FenceWithoutBracketsFallsThrough", "{\"intent\": \"META\"} ```json none",
               Intent::Meta, 0.0f, none),
        parses("UnfencedWithProse", "Here you go: " + debug_object + " -- done", Intent::Debug,
               0.85f, "stack trace"),
        fails("TwoObjects", debug_object + "\n" + debug_object),
        parses("AliasAndUnclampedWholeConfidence", R"({"intent":"SIMPLECODE","confidence":2})",
               Intent::SimpleCode, 2.0f, none),
        parses("NumericIntent", R"({"intent":5,"confidence":"0.9"})", Intent::Unknown, 0.0f, none),
        parses("ArrayOfString", R"(["SHELL"])", Intent::Unknown, 0.0f, none),
        fails("EmptyAnswer", ""), fails("WhitespaceOnly", " \n\t "),
        parses("NullSubIntent", R"({"intent":"META","sub_intent":null,"reasoning":""})",
               Intent::Meta, 0.0f, ""),
        parses("StringSubIntent", R"({"intent":"SHELL","confidence":0.9,"sub_intent":"git"})",
               Intent::Shell, 0.9f, none, "git"),
        parses("NegativeConfidencePasses", R"({"intent":"REVIEW","confidence":-0.5})",
               Intent::Review, -0.5f, none),
        parses("ConfidenceBeyondF32IsInfinite", R"({"intent":"REVIEW","confidence":1e39})",
               Intent::Review, inf, none),
        // Found by the classification fuzz target: this read as a NaN confidence.
        parses("ZeroWithHugeExponentIsZeroNotNaN", R"({"intent":"REVIEW","confidence":0e9616})",
               Intent::Review, 0.0f, none),
        parses("HugeIntegerConfidence", R"({"intent":"REVIEW","confidence":18446744073709551615})",
               Intent::Review, 1.8446744e19f, none),
        parses("SpacedIntentIsUnknown", R"({"intent":" SHELL","confidence":0.9})", Intent::Unknown,
               0.9f, none),
        fails("ClosingBraceBeforeOpeningIsNoSpan", "} nothing here {"),
        fails("ClosingBracketBeforeOpeningIsNoSpan", "] nothing here ["),
        parses("ReversedBracesThenArray", "} [\"x\"] {", Intent::Unknown, 0.0f, none),
        fails("TrailingTextInsideSpan", R"({"intent":"SHELL"} x})"),
        parses("UnicodeSpaceTrimmedAroundBareValue", "\xC2\xA0true\xE3\x80\x80", Intent::Unknown,
               0.0f, none),
        fails("BareWordDoesNotParse", "SHELL")),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// Drives the coroutine to its end and hands back its result, so the tests below can be written as
// ordinary sequential code.
template <typename T>
T run(asio::awaitable<T> awaitable) {
  return test::run_awaitable(std::move(awaitable));
}

ChatMessage message(MessageRole role, MessageContent content) {
  return ChatMessage{role, std::move(content), std::nullopt, std::nullopt, std::nullopt};
}

// A fake local LLM answering every request with a 200 and the given body.
class FakeLlm {
 public:
  // The handler captures its own copy of the body, because it runs long after the constructor's
  // parameter is gone. The request is ignored, so whatever path or content is asked for gets the
  // same answer.
  explicit FakeLlm(std::string body)
      : server_([body](const RecordedRequest&, FakeConnection& conn) {
          conn.write(test::http_response(200, "application/json", body));
        }) {}

  // The client points at this object's server, so the classifier is useful just as long as the
  // FakeLlm lives. EXPECT_TRUE is used because googletest's ASSERT macros cannot appear in a
  // function that returns a value.
  IntentClassifier classifier() const {
    config::LlmConfig config;
    config.endpoint = server_.base_url() + "/v1/chat/completions";
    auto client = llm::LlmClient::create(config);
    EXPECT_TRUE(client.has_value());
    return IntentClassifier(std::move(client).value(), config::RoutingConfig());
  }
  // The messages of each request the model received.
  std::vector<boost::json::array> received() const {
    std::vector<boost::json::array> out;
    for (const auto& request : server_.requests()) {
      // A body that is not JSON, or has no "messages" array, throws here and fails the test that
      // asked.
      out.push_back(boost::json::parse(request.body).at("messages").as_array());
    }
    return out;
  }

 private:
  FakeHttpServer server_;
};

// Length of the fixed prompt that comes before the user's request. Any edit to the prompt that
// changes its length has to be matched here.
constexpr std::size_t prompt_chars = 872;
const std::string system_text =
    "You are a JSON-only response bot. Respond with valid JSON only, no markdown.";
// The outer quotes and the backslashes are part of the value: it is a JSON string whose text is
// itself a JSON object. It is decoded once with the completion and parsed a second time as the
// classification.
const std::string shell_answer =
    R"("{\"intent\":\"SHELL\",\"confidence\":0.9,\"reasoning\":\"listing\",\"sub_intent\":\"ls\"}")";

TEST(IntentClassifierTest, SendsOnlyTheLastUserMessageBehindThePrompt) {
  FakeLlm llm(test::completion_with(shell_answer));
  const auto classifier = llm.classifier();
  // The last user message is deliberately not the last message, since a tool result follows it.
  // The marker texts are unique, so a leak of any other turn into the request can be recognised.
  const std::vector<ChatMessage> conversation = {
      message(MessageRole::System, "CALLER-SYSTEM"), message(MessageRole::User, "EARLIER-USER"),
      message(MessageRole::Assistant, "ASSISTANT-TURN"),
      message(MessageRole::User, "Show the Files"), message(MessageRole::Tool, "TOOL-OUTPUT")};

  auto result = run(classifier.classify(conversation));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->intent, Intent::Shell);
  EXPECT_EQ(result->confidence, 0.9f);
  EXPECT_EQ(result->reasoning, "listing");
  EXPECT_EQ(result->sub_intent, "ls");

  const auto received = llm.received();
  // Asserted before indexing, as reading an element of an empty list would be undefined.
  ASSERT_EQ(received.size(), 1u);
  ASSERT_EQ(received[0].size(), 2u);
  EXPECT_EQ(received[0][0].at("role").as_string(), "system");
  EXPECT_EQ(received[0][0].at("content").as_string(), system_text);
  EXPECT_EQ(received[0][1].at("role").as_string(), "user");
  const std::string text(received[0][1].at("content").as_string());
  // 872 characters of prompt and 30 for the separator and request give 902. Together with the
  // checks of start and end, this catches text slipped in between. The request keeps its capitals,
  // unlike the fast classifier's lower-cased matching.
  EXPECT_EQ(text.size(), prompt_chars + std::string("\n\nUser request:\nShow the Files").size());
  EXPECT_TRUE(text.starts_with("You are an intent classifier for a code assistant.\n"));
  EXPECT_TRUE(
      text.ends_with("Only output the JSON, nothing else.\n\nUser request:\nShow the Files"));
  for (const char* absent : {"CALLER-SYSTEM", "EARLIER-USER", "ASSISTANT-TURN", "TOOL-OUTPUT"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
}

TEST(IntentClassifierTest, ImageOnlyMessageIsSentWithAnEmptyRequestLine) {
  FakeLlm llm(test::completion_with(shell_answer));
  const std::vector<ContentPart> parts = {
      types::ImageUrlPart{types::ImageUrl{"data:image/png;base64,AAAA", std::nullopt}}};

  // The temporary classifier and message list live until the end of this full expression, and
  // run() returns within it, so the coroutine does not outlive what it refers to.
  auto result = run(llm.classifier().classify({message(MessageRole::User, parts)}));
  ASSERT_TRUE(result.has_value()) << result.error().display();

  const auto received = llm.received();
  ASSERT_EQ(received.size(), 1u);
  const std::string text(received[0][1].at("content").as_string());
  // Nothing follows the last newline: the image is neither described nor passed on, but the model
  // is still asked.
  EXPECT_EQ(text.size(), prompt_chars + std::string("\n\nUser request:\n").size());
  EXPECT_TRUE(text.ends_with("nothing else.\n\nUser request:\n"));
}

TEST(IntentClassifierTest, NoUserMessageAsksNoModel) {
  FakeLlm llm(test::completion_with(shell_answer));
  const auto classifier = llm.classifier();
  // An empty conversation, one without a user turn, one whose last user message is empty although
  // an earlier one has text, and one with an empty list of parts.
  for (const auto& messages : std::vector<std::vector<ChatMessage>>{
           {},
           {message(MessageRole::System, "s"), message(MessageRole::Assistant, "a")},
           {message(MessageRole::User, "list the files"), message(MessageRole::User, "")},
           {message(MessageRole::User, std::vector<ContentPart>{})}}) {
    auto result = run(classifier.classify(messages));
    // Having nothing to classify counts as a success with an Unknown intent, not as an error.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->intent, Intent::Unknown);
    // The fast classifier gives 0.3 with the same reasoning, so the two results are not
    // interchangeable.
    EXPECT_EQ(result->confidence, 0.0f);
    EXPECT_EQ(result->reasoning, "No user message found");
    EXPECT_FALSE(result->sub_intent.has_value());
  }
  // Checked after the loop, so it covers the four conversations at once.
  EXPECT_TRUE(llm.received().empty());
}

TEST(IntentClassifierTest, AnswerWithoutChoicesIsAnIntentError) {
  // A well-formed completion sent with status 200 whose list of choices is empty. The HTTP
  // exchange succeeds, and the failure arises from having no answer to read.
  FakeLlm llm(R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[],)"
              R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})");
  auto result = run(llm.classifier().classify({message(MessageRole::User, "hi")}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Error::Kind::Intent);
}

TEST(IntentClassifierTest, ModelFailurePassesThroughUnchanged) {
  // FakeLlm answers with status 200, so this test sets up its own server to return a 500.
  FakeHttpServer server([](const RecordedRequest&, FakeConnection& conn) {
    conn.write(test::http_response(500, "text/plain", "oops"));
  });
  config::LlmConfig config;
  config.endpoint = server.base_url() + "/v1/chat/completions";
  IntentClassifier classifier(std::move(llm::LlmClient::create(config)).value(),
                              config::RoutingConfig());
  auto result = run(classifier.classify({message(MessageRole::User, "hi")}));
  ASSERT_FALSE(result.has_value());
  // The kind stays Llm, and the message is the client's own, without the "Failed to parse intent
  // classification" prefix. Callers can thus tell an unreachable or failing model from an answer
  // that makes no sense.
  EXPECT_EQ(result.error().kind, Error::Kind::Llm);
  EXPECT_EQ(result.error().message, "Request failed with status 500 Internal Server Error: oops");
}

}  // namespace
}  // namespace quillfen::intent
