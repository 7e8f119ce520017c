// Original values written back into a whole JSON answer: once escaped in content, twice in
// tool-call arguments, unknown placeholders and bodies without any left alone.
#include "redaction/answer_restorer.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace quillfen::redaction {
namespace {

PlaceholderTable table_with(std::string_view secret) {
  PlaceholderTable table;
  table.placeholder("password", secret);
  return table;
}

TEST(AnswerRestorer, ContentOnceArgumentsTwiceAndTheRestAsItWas) {
  // A secret that needs escaping: a quote, a backslash and a line break.
  const std::string secret = "p\"w\\d\nX9";
  const PlaceholderTable table = table_with(secret);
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
  std::size_t restored = 7;
  EXPECT_FALSE(restore_json_answer(R"({"content":"no placeholder"})", table, restored));
  EXPECT_EQ(restored, 0u);
  EXPECT_FALSE(restore_json_answer(R"({"content":"[REDACTED:password] [REDACTED:password#2]"})",
                                   table, restored));
  EXPECT_FALSE(restore_json_answer(R"({"[REDACTED:password#1]":1})", table, restored));  // a key
  EXPECT_FALSE(
      restore_json_answer(R"({"content":"[REDACTED:password#1]"})", PlaceholderTable(), restored));
}

}  // namespace
}  // namespace quillfen::redaction
