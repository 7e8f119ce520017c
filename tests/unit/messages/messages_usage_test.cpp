// Reading the token counts of a whole Messages answer.
#include "messages/messages_usage.hpp"

#include <gtest/gtest.h>

namespace quillfen::messages {

// Found by GoogleTest through the type's namespace, hence outside the anonymous one.
inline void PrintTo(const MessagesUsage& u, std::ostream* os) {
  *os << "{" << u.input << "," << u.cache_creation << "," << u.cache_read << "," << u.output << "}";
}

namespace {

// A body whose top-level usage is an object yields counts, with 0 for those that are absent or
// malformed. A body without such an object, or one that is not complete JSON, yields nullopt, so
// callers can tell "no usage" from "zero tokens".
TEST(MessagesUsage, ReadFromWholeAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<MessagesUsage> expected;
  };
  // A bad count costs just itself: 18446744073709551616 is one more than 64 bits hold and reads as
  // 0, while the output count of 1 beside it survives. The truncated row closes its usage object
  // but not the outer one, and still gives nullopt.
  const Case cases[] = {
      {"answer with cache counts",
       R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"hi"}],)"
       R"("usage":{"input_tokens":12,"cache_creation_input_tokens":30,"cache_read_input_tokens":400,)"
       R"("output_tokens":7}})",
       MessagesUsage{12, 30, 400, 7}},
      {"cache counts absent", R"({"usage":{"input_tokens":5,"output_tokens":2}})",
       MessagesUsage{5, 0, 0, 2}},
      {"cache count null", R"({"usage":{"input_tokens":5,"cache_read_input_tokens":null}})",
       MessagesUsage{5, 0, 0, 0}},
      {"bad counts read as 0",
       R"({"usage":{"input_tokens":-3,"cache_creation_input_tokens":1.5,)"
       R"("cache_read_input_tokens":"9","output_tokens":1e2}})",
       MessagesUsage{}},
      {"count beyond 64 bits",
       R"({"usage":{"input_tokens":18446744073709551616,"output_tokens":1}})",
       MessagesUsage{0, 0, 0, 1}},
      {"largest count", R"({"usage":{"input_tokens":18446744073709551615}})",
       MessagesUsage{18446744073709551615ull, 0, 0, 0}},
      {"white space around", " \n{\"usage\" : {\"output_tokens\" : 3}}\n",
       MessagesUsage{0, 0, 0, 3}},
      {"escaped key", R"({"\u0075sage":{"output_tokens":3}})", MessagesUsage{0, 0, 0, 3}},
      {"nested usage is not the answer's", R"({"content":[{"usage":{"output_tokens":3}}]})",
       std::nullopt},
      {"error answer", R"({"type":"error","error":{"type":"api_error","message":"x"}})",
       std::nullopt},
      {"usage not an object", R"({"usage":[1,2]})", std::nullopt},
      {"array", R"([{"usage":{"output_tokens":3}}])", std::nullopt},
      {"not JSON", "<html>bad gateway</html>", std::nullopt},
      {"truncated", R"({"usage":{"output_tokens":3})", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the row in a failure; EXPECT_EQ then lets the later rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_answer_usage(c.body), c.expected);
  }
}

// Input is 12 + 30 + 400 = 442; the 7 output tokens stay out.
TEST(MessagesUsage, TotalInputAddsCachedTokens) {
  // The outer parentheses keep the preprocessor from splitting the braced list at its commas.
  EXPECT_EQ((MessagesUsage{12, 30, 400, 7}.total_input()), 442u);
  EXPECT_EQ(MessagesUsage{}.total_input(), 0u);
}

}  // namespace
}  // namespace quillfen::messages
