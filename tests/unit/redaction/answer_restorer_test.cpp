// Original values written back into a whole JSON answer: once escaped in content, twice in
// tool-call arguments, unknown placeholders and bodies without any left alone; the answers of
// every protocol; placeholders written with JSON escapes; and what a stream holds back of a
// piece of text.
#include "redaction/answer_restorer.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace quillfen::redaction {
namespace {

// The tests rely on the first value stored getting number 1: the secret is [REDACTED:password#1],
// while #2 and #7 stay unknown to the table.
PlaceholderTable table_with(std::string_view secret) {
  PlaceholderTable table;
  table.placeholder("password", secret);
  return table;
}

TEST(AnswerRestorer, ContentOnceArgumentsTwiceAndTheRestAsItWas) {
  // A secret that needs escaping: a quote, a backslash and a line break.
  const std::string secret = "p\"w\\d\nX9";
  const PlaceholderTable table = table_with(secret);
  // The spelling 1.0E+1 has to come back byte for byte, which a parse followed by a serialize
  // would not promise; the text around a placeholder must be left as it stands.
  const std::string body =
      R"({"id":"a","choices":[{"index":0,"message":{"role":"assistant",)"
      R"("content":"Use [REDACTED:password#1] and [REDACTED:password#7].",)"
      R"("tool_calls":[{"id":"c","type":"function","function":{"name":"login",)"
      R"("arguments":"{\"pw\":\"[REDACTED:password#1]\"}"}}]},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":1.0E+1}})";
  std::size_t restored = 0;
  const auto out = restore_json_answer(body, table, restored);
  ASSERT_TRUE(out);
  EXPECT_EQ(restored, 2u);
  // In content the secret's quote is written \". The arguments string holds JSON text, so there
  // that \" is escaped again, backslash and quote each, into \\\"; the line break goes from \n to
  // \\n the same way.
  EXPECT_EQ(*out, R"({"id":"a","choices":[{"index":0,"message":{"role":"assistant",)"
                  R"("content":"Use p\"w\\d\nX9 and [REDACTED:password#7].",)"
                  R"("tool_calls":[{"id":"c","type":"function","function":{"name":"login",)"
                  R"("arguments":"{\"pw\":\"p\\\"w\\\\d\\nX9\"}"}}]},"finish_reason":"stop"}],)"
                  R"("usage":{"prompt_tokens":1.0E+1}})");
  // What the client decodes is the original value, in the content and in the arguments.
  const auto doc = boost::json::parse(*out);
  const auto& message = doc.at("choices").at(0).at("message");
  EXPECT_EQ(message.at("content").as_string(), "Use " + secret + " and [REDACTED:password#7].");
  const auto arguments =
      boost::json::parse(message.at("tool_calls").at(0).at("function").at("arguments").as_string());
  EXPECT_EQ(arguments.at("pw").as_string(), secret);
}

TEST(AnswerRestorer, NothingToRestoreGivesNothing) {
  const PlaceholderTable table = table_with("Zq8rT2wLp9Xk");
  // Starts at 7 so that the 0 checked below can only come from the call, which resets the counter
  // even when it returns nothing.
  std::size_t restored = 7;
  EXPECT_FALSE(restore_json_answer(R"({"content":"no placeholder"})", table, restored));
  EXPECT_EQ(restored, 0u);
  // Neither is in the table: the first lacks a number, and the second has a number that was never
  // handed out.
  EXPECT_FALSE(restore_json_answer(R"({"content":"[REDACTED:password] [REDACTED:password#2]"})",
                                   table, restored));
  EXPECT_FALSE(restore_json_answer(R"({"[REDACTED:password#1]":1})", table, restored));  // a key
  EXPECT_FALSE(
      restore_json_answer(R"({"content":"[REDACTED:password#1]"})", PlaceholderTable(), restored));
}

namespace json = boost::json;

const std::string secret = "p\"w\\d\nX9";  // needs escaping: a quote, a backslash, a line break
// Has to match what table_with hands out for its one secret, or the cases built from it would
// restore nothing.
const std::string placeholder = "[REDACTED:password#1]";

std::string text_of(const json::value& v) { return std::string(v.as_string()); }

TEST(AnswerRestorer, TheAnswersOfEveryProtocol) {
  struct Case {
    const char* name;
    json::object answer;
    std::function<std::vector<std::string>(const json::value&)> read;
    std::vector<std::string> expected;
    std::size_t restored;
  };
  // JSON text of its own: serializing the answer escapes it a second time, so the secret must be
  // escaped twice here. The tool input of the messages case is a real object and needs one escape
  // only.
  const std::string arguments = "{\"pw\":\"" + placeholder + "\"}";
  // Four restorations in each: for messages the thinking, the text, the member pw and the element
  // of the nested array n; for responses the summary, the output text, the function arguments and
  // the free-text input of the custom tool.
  const Case cases[] = {
      {"messages",
       {{"id", "msg_1"},
        {"type", "message"},
        {"content",
         json::array{
             json::object{
                 {"type", "thinking"}, {"thinking", "use " + placeholder}, {"signature", "c2ln"}},
             json::object{{"type", "text"}, {"text", "Key: " + placeholder}},
             json::object{
                 {"type", "tool_use"},
                 {"id", "toolu_1"},
                 {"name", "login"},
                 {"input", json::object{{"pw", placeholder}, {"n", json::array{placeholder}}}}}}},
        {"stop_reason", "tool_use"}},
       [](const json::value& a) {
         const auto& content = a.at("content");
         return std::vector<std::string>{text_of(content.at(0).at("thinking")),
                                         text_of(content.at(1).at("text")),
                                         text_of(content.at(2).at("input").at("pw")),
                                         text_of(content.at(2).at("input").at("n").at(0))};
       },
       {"use " + secret, "Key: " + secret, secret, secret},
       4},
      {"responses",
       {{"id", "resp_1"},
        {"object", "response"},
        {"output",
         json::array{
             json::object{{"type", "reasoning"},
                          {"summary", json::array{json::object{{"type", "summary_text"},
                                                               {"text", "why " + placeholder}}}}},
             json::object{{"type", "message"},
                          {"content", json::array{json::object{{"type", "output_text"},
                                                               {"text", "Key: " + placeholder}}}}},
             json::object{{"type", "function_call"}, {"name", "login"}, {"arguments", arguments}},
             json::object{{"type", "custom_tool_call"},
                          {"name", "apply_patch"},
                          {"input", "+pw=" + placeholder}}}}},
       [](const json::value& a) {
         const auto& output = a.at("output");
         return std::vector<std::string>{
             text_of(output.at(0).at("summary").at(0).at("text")),
             text_of(output.at(1).at("content").at(0).at("text")),
             text_of(json::parse(output.at(2).at("arguments").as_string()).at("pw")),
             text_of(output.at(3).at("input"))};
       },
       {"why " + secret, "Key: " + secret, secret, "+pw=" + secret},
       4},
  };
  for (const Case& c : cases) {
    const PlaceholderTable table = table_with(secret);
    std::size_t restored = 0;
    const auto out = restore_json_answer(json::serialize(c.answer), table, restored);
    // Ends the test at the first answer without a result, since *out is read next.
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(restored, c.restored) << c.name;
    EXPECT_EQ(c.read(json::parse(*out)), c.expected) << c.name;
  }
}

// `text` with each of its characters written as a \u escape (upper-case hex with `upper`).
std::string all_escaped(std::string_view text, bool upper = false) {
  std::string out;
  for (char c : text) {
    // Through unsigned char, since a plain char may be signed and a negative value would not
    // format as two hex digits. One escape per byte is right for ASCII text only, which the
    // placeholder is.
    const auto byte = static_cast<unsigned char>(c);
    out += upper ? fmt::format("\\u{:04X}", byte) : fmt::format("\\u{:04x}", byte);
  }
  return out;
}

TEST(AnswerRestorer, PlaceholdersWrittenWithEscapes) {
  struct Case {
    const char* name;
    std::string raw;  // a string literal's body
    // Number of JSON string layers the secret is escaped for: 1 in an ordinary string, 2 where the
    // string holds JSON text.
    int depth;
    std::string expected;  // the body restored
    std::size_t restored;
  };
  const std::string once = R"(p\"w\\d\nX9)";
  const std::string twice = R"(p\\\"w\\\\d\\nX9)";
  const Case cases[] = {
      {"brackets", R"(a \u005bREDACTED:password#1\u005d b)", 1, "a " + once + " b", 1},
      {"upper-case hex", R"(\u005BREDACTED:password#1\u005D)", 1, once, 1},
      {"one letter", R"([REDACTED\u003apassword#1])", 1, once, 1},
      {"every character", "<" + all_escaped(placeholder) + ">", 1, "<" + once + ">", 1},
      {"every character, upper-case", all_escaped(placeholder, true), 1, once, 1},
      {"next to one as it is", R"(\u005bREDACTED:password#1\u005d[REDACTED:password#1])", 1,
       once + once, 2},
      {"a written backslash and u is text", R"(\\u005bREDACTED:password#1])", 1,
       R"(\\u005bREDACTED:password#1])", 0},
      {"unknown number", R"(\u005bREDACTED:password#2\u005d)", 1,
       R"(\u005bREDACTED:password#2\u005d)", 0},
      {"an escape cut short", R"(\u005)", 1, R"(\u005)", 0},
      {"JSON text, escaped in its string", R"({\"pw\":\"\\u005bREDACTED:password#1\\u005d\"})", 2,
       R"({\"pw\":\")" + twice + R"(\"})", 1},
      {"JSON text, escaped in the outer string", R"({\"pw\":\"\u005bREDACTED:password#1]\"})", 2,
       R"({\"pw\":\")" + twice + R"(\"})", 1},
      {"JSON text, a backslash written as an escape starts none",
       R"(\u005cu005bREDACTED:password#1])", 2, R"(\u005cu005bREDACTED:password#1])", 0},
  };
  for (const Case& c : cases) {
    const PlaceholderTable table = table_with(secret);
    std::string out;
    // The body is written to `out` even when nothing was restored, with a count of 0, unlike
    // restore_json_answer, which then returns no value.
    EXPECT_EQ(restore_placeholders(c.raw, c.depth, table, out), c.restored) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
  }
  // In a whole answer: the client decodes the original value.
  const PlaceholderTable table = table_with(secret);
  std::size_t restored = 0;
  const auto out = restore_json_answer(
      R"({"content":[{"type":"text","text":"Key: \u005bREDACTED:password#1\u005d"}]})", table,
      restored);
  ASSERT_TRUE(out);
  EXPECT_EQ(restored, 1u);
  EXPECT_EQ(json::parse(*out).at("content").at(0).at("text").as_string(), "Key: " + secret);
}

TEST(AnswerRestorer, APieceOfStreamedTextHoldsBackWhatCouldStillBecomeAPlaceholder) {
  struct Case {
    std::string raw;
    std::string sent;
    // Length of the tail kept back, counted in raw characters before any decoding.
    std::size_t held;
  };
  const Case cases[] = {
      {"see [REDAC", "see ", 6},
      {R"(see \u005bREDAC)", "see ", 11},
      {R"(see [REDACTED\u003a)", "see ", 15},
      {R"(x \u005b)", "x ", 6},
      {"[REDACTED:password#1] [RE", R"(p\"w\\d\nX9 )", 3},
      {"a[b", "a[b", 0},
      {"see [REDACTED:password#1", "see ", 20},
      {"no bracket", "no bracket", 0},
      {"[REDACTED:passwords", "[REDACTED:passwords", 0},
  };
  for (const Case& c : cases) {
    const PlaceholderTable table = table_with(secret);
    std::string out;
    // Preset to 99 so that the cases expecting 0 show that the call sets it.
    std::size_t held = 99;
    restore_placeholders_holding(c.raw, 1, table, out, held);
    EXPECT_EQ(out, c.sent) << c.raw;
    EXPECT_EQ(held, c.held) << c.raw;
  }
}

}  // namespace
}  // namespace quillfen::redaction
