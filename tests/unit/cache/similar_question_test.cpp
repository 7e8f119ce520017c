// Similar questions: what is compared (the last user text) and what must be equal (everything
// else in the body), for the three protocols; and the cosine similarity.
#include "cache/similar_question.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quillfen::cache {
namespace {

using metrics::Protocol;

// Each case holds two bodies that differ only in the last user text. If that text is really taken
// out, both leave the same context, whatever the protocol or the shape of the content.
TEST(SimilarQuestion, TakesTheLastUserTextOutOfTheContext) {
  struct Case {
    const char* what;
    Protocol protocol;
    std::string a;
    std::string b;
    // Several text parts are joined by a newline, so the parts "a" and "b" are expected as "a\nb".
    std::string text_of_a;
  };
  const Case cases[] = {
      {"chat string content", Protocol::Chat,
       R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"one"}]})",
       R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"two"}]})",
       "one"},
      {"chat text parts", Protocol::Chat,
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"c"},{"type":"text","text":"d"}]}]})",
       "a\nb"},
      {"messages blocks", Protocol::Messages,
       R"({"model":"m","system":"s","messages":[{"role":"user","content":[{"type":"text","text":"one"}]}]})",
       R"({"model":"m","system":"s","messages":[{"role":"user","content":[{"type":"text","text":"two"}]}]})",
       "one"},
      {"responses string input", Protocol::Responses, R"({"model":"m","input":"one"})",
       R"({"model":"m","input":"two"})", "one"},
      {"responses items", Protocol::Responses,
       R"({"model":"m","input":[{"role":"user","content":[{"type":"input_text","text":"one"}]}]})",
       R"({"model":"m","input":[{"role":"user","content":[{"type":"input_text","text":"two"}]}]})",
       "one"},
  };
  for (const Case& c : cases) {
    const auto a = similar_query(c.protocol, c.a);
    const auto b = similar_query(c.protocol, c.b);
    ASSERT_TRUE(a && b) << c.what;
    EXPECT_EQ(a->text, c.text_of_a) << c.what;
    // The question must not remain in the context; otherwise two differently worded questions
    // could never have equal contexts, and their texts would never get compared.
    EXPECT_EQ(a->context.find(c.text_of_a), std::string::npos) << c.what;
    EXPECT_EQ(a->context, b->context) << c.what;
  }
}

TEST(SimilarQuestion, AnyOtherDifferenceChangesTheContext) {
  const std::string base =
      R"({"model":"m","temperature":0,"messages":[{"role":"system","content":"s"},{"role":"user","content":"q"}]})";
  // Each body changes one thing and keeps the question "q": the model, then the system text, then
  // an added max_tokens. The last shows that a new field counts as well as a changed value.
  const std::string others[] = {
      R"({"model":"n","temperature":0,"messages":[{"role":"system","content":"s"},{"role":"user","content":"q"}]})",
      R"({"model":"m","temperature":0,"messages":[{"role":"system","content":"t"},{"role":"user","content":"q"}]})",
      R"({"model":"m","temperature":0,"max_tokens":5,"messages":[{"role":"system","content":"s"},{"role":"user","content":"q"}]})",
  };
  const auto b = similar_query(Protocol::Chat, base);
  ASSERT_TRUE(b);
  for (const auto& other : others) {
    const auto o = similar_query(Protocol::Chat, other);
    // These bodies still have a query; it is the context that must keep them apart, since their
    // question texts are identical.
    ASSERT_TRUE(o) << other;
    EXPECT_NE(o->context, b->context) << other;
  }
}

// The cases cover a last message from the assistant, an empty text, content with only an image, an
// empty message list, tool output in two protocols, a missing input, a body that is not JSON and
// JSON that is not an object. An earlier user text does not help: in the first case "q" is
// followed by an answer, so there is no query.
TEST(SimilarQuestion, RequestsWithoutAFinalUserTextHaveNoQuery) {
  const struct {
    Protocol protocol;
    const char* body;
  } cases[] = {
      {Protocol::Chat,
       R"({"model":"m","messages":[{"role":"user","content":"q"},{"role":"assistant","content":"a"}]})"},
      {Protocol::Chat, R"({"model":"m","messages":[{"role":"user","content":""}]})"},
      {Protocol::Chat,
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:,"}}]}]})"},
      {Protocol::Chat, R"({"model":"m","messages":[]})"},
      {Protocol::Messages,
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"x"}]}]})"},
      {Protocol::Responses,
       R"({"model":"m","input":[{"type":"function_call_output","call_id":"c","output":"x"}]})"},
      {Protocol::Responses, R"({"model":"m"})"},
      {Protocol::Chat, "not json"},
      {Protocol::Chat, "[1,2]"},
  };
  // A body that cannot be parsed must give an empty result and not an exception, which would fail
  // the test.
  for (const auto& c : cases) EXPECT_FALSE(similar_query(c.protocol, c.body)) << c.body;
}

TEST(SimilarQuestion, CosineSimilarity) {
  // Only direction counts, not length: the dot product 2 divided by the lengths 1 and 2 gives 1.
  EXPECT_DOUBLE_EQ(cosine_similarity({1, 0}, {2, 0}), 1.0);
  // The dot product is 0.97 and the second length is sqrt(0.9409 + 0.04), about 0.9904, which
  // gives 0.9794. The tolerance allows for the rounding of the float inputs.
  EXPECT_NEAR(cosine_similarity({1, 0, 0}, {0.97f, 0.2f, 0}), 0.97940, 1e-4);
  EXPECT_DOUBLE_EQ(cosine_similarity({1, 0}, {0, 1}), 0.0);
  // Opposite vectors give -1; the result is not cut off at 0.
  EXPECT_DOUBLE_EQ(cosine_similarity({1, 0}, {-1, 0}), -1.0);
  EXPECT_DOUBLE_EQ(cosine_similarity({1, 0}, {1, 0, 0}), 0.0);  // lengths differ
  // A zero vector has length 0, and dividing by it would give NaN, which fails every ordered
  // comparison with a threshold. The result is defined as 0 instead, and so it is for two empty
  // vectors.
  EXPECT_DOUBLE_EQ(cosine_similarity({0, 0}, {1, 0}), 0.0);
  EXPECT_DOUBLE_EQ(cosine_similarity({}, {}), 0.0);
}

}  // namespace
}  // namespace quillfen::cache
