// The span walker over validated JSON: member and element spans with odd spacing, brackets and
// escapes inside strings, duplicate and escaped keys, and validation errors worded as the chat
// codec words them.
#include "types/json_span_walker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quillfen::types {
namespace {

JsonSpanWalker walker_for(std::string_view text) {
  auto walker = JsonSpanWalker::create(text);
  EXPECT_TRUE(walker) << (walker ? "" : walker.error());
  return *walker;
}

std::vector<std::pair<std::string, std::string>> members(const JsonSpanWalker& w, JsonSpan at) {
  std::vector<std::pair<std::string, std::string>> out;
  w.for_each_member(at, [&](std::string_view key, JsonSpan value) {
    out.emplace_back(std::string(key), std::string(w.raw(value)));
  });
  return out;
}

std::vector<std::string> elements(const JsonSpanWalker& w, JsonSpan at) {
  std::vector<std::string> out;
  w.for_each_element(at, [&](JsonSpan value) { out.emplace_back(w.raw(value)); });
  return out;
}

using Members = std::vector<std::pair<std::string, std::string>>;

TEST(JsonSpanWalker, ReportsEveryMemberWithItsExactValueBytes) {
  // Brackets, braces, commas and escaped quotes inside strings must not end a value early;
  // duplicate keys are all reported; an escaped key is decoded.
  const std::string text =
      " \n{ \"a\" :\t1.5e3 ,\"b\":\"x}]\\\"{,\" , \"c\": {\"d\":[1,{\"e\":\"]\"}],\"f\":null} ,"
      "\"a\":[ true , false,\"\\\\\" ] ,\"t\\u0065xt\":\"\",\"n\":-0}\r\n";
  const JsonSpanWalker w = walker_for(text);
  const JsonSpan root = w.root();
  EXPECT_EQ(root.offset, 2u);
  EXPECT_EQ(root.end(), text.size() - 2);
  EXPECT_EQ(w.kind(root), JsonKind::Object);
  EXPECT_EQ(members(w, root), (Members{{"a", "1.5e3"},
                                       {"b", "\"x}]\\\"{,\""},
                                       {"c", R"({"d":[1,{"e":"]"}],"f":null})"},
                                       {"a", R"([ true , false,"\\" ])"},
                                       {"text", R"("")"},
                                       {"n", "-0"}}));
}

TEST(JsonSpanWalker, WalksNestedArraysAndObjects) {
  const std::string text = R"([ {"k":[[],{}]} , "s" ,[ ], 7,{ } ])";
  const JsonSpanWalker w = walker_for(text);
  EXPECT_EQ(elements(w, w.root()),
            (std::vector<std::string>{R"({"k":[[],{}]})", R"("s")", "[ ]", "7", "{ }"}));

  std::vector<JsonSpan> spans;
  w.for_each_element(w.root(), [&](JsonSpan v) { spans.push_back(v); });
  ASSERT_EQ(spans.size(), 5u);
  EXPECT_EQ(w.kind(spans[0]), JsonKind::Object);
  EXPECT_EQ(w.kind(spans[1]), JsonKind::String);
  EXPECT_EQ(w.kind(spans[2]), JsonKind::Array);
  EXPECT_EQ(w.kind(spans[3]), JsonKind::Other);
  EXPECT_TRUE(elements(w, spans[2]).empty());
  EXPECT_TRUE(members(w, spans[4]).empty());
  EXPECT_EQ(members(w, spans[0]), (Members{{"k", "[[],{}]"}}));
  // Walking a value of the wrong kind reports nothing.
  EXPECT_TRUE(members(w, spans[2]).empty());
  EXPECT_TRUE(elements(w, spans[0]).empty());
  EXPECT_TRUE(elements(w, spans[1]).empty());
}

TEST(JsonSpanWalker, DecodesStringsWithEscapes) {
  const std::string text = R"(["a\"b\\c\/\n\t\u00e9\ud83d\ude00", "plain", ""])";
  const JsonSpanWalker w = walker_for(text);
  std::vector<std::string> decoded;
  w.for_each_element(w.root(), [&](JsonSpan v) { decoded.push_back(w.decoded_string(v)); });
  EXPECT_EQ(decoded,
            (std::vector<std::string>{"a\"b\\c/\n\t\xC3\xA9\xF0\x9F\x98\x80", "plain", ""}));
}

TEST(JsonSpanWalker, ScalarsAtTheTopLevel) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"true", "true"}, {" 12 ", "12"}, {"\n\"s\"\t", "\"s\""}, {"null", "null"}};
  for (const auto& [text, raw] : cases) {
    const JsonSpanWalker w = walker_for(text);
    EXPECT_EQ(w.raw(w.root()), raw);
    EXPECT_TRUE(members(w, w.root()).empty());
  }
}

TEST(JsonSpanWalker, RefusesInvalidJsonWithTheCodecsMessage) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"\"a\xff\"", "invalid UTF-8 in string at line 1 column 3"},
      {"{\"a\"\n:tru}", "expected ident at line 2 column 2"},
  };
  for (const Case& c : cases) {
    auto walker = JsonSpanWalker::create(c.text);
    ASSERT_FALSE(walker) << c.text;
    EXPECT_EQ(walker.error(), c.error) << c.text;
  }
}

TEST(JsonSpanWalker, NestingIsBoundedLikeTheChatCodec) {
  const std::size_t limit = JsonSpanWalker::max_depth;
  const std::string at_limit = std::string(limit, '[') + std::string(limit, ']');
  EXPECT_TRUE(JsonSpanWalker::create(at_limit));
  const std::string past = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  auto walker = JsonSpanWalker::create(past);
  ASSERT_FALSE(walker);
  EXPECT_EQ(walker.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u)
      << walker.error();
}

TEST(JsonSpanWalker, AcceptsExactlyWhatBoostJsonAccepts) {
  // The quick validating pass is stricter than Boost.JSON in places; where it refuses, Boost.JSON
  // decides, so a number beyond a double's range is still accepted and a lone surrogate refused.
  const std::pair<std::string_view, bool> cases[] = {
      {"[1e400, -1e400]", true},
      {"123456789012345678901234567890", true},
      {"{\"n\": 1e-400, \"z\": -0}", true},
      {R"(["\ud83d\ude00"])", true},
      {R"(["\udc00"])", false},
      {R"(["\ud800x"])", false},
      {"\"\xed\xa0\x80\"", false},
      {"[1,]", false},
      // exponents beyond 32 bits: simdjson reads zero, Boost.JSON refuses
      {"-0e08888888888", false},
      {"{\"t\":0e72964294967296}", false},
      {"[1e-99999999999]", false},
      {"[0.0, 0e5, 1e-5]", true},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(static_cast<bool>(JsonSpanWalker::create(text)), valid) << text;
  }
}

TEST(JsonSpanWalker, FindsQuotesEscapesAndBracketsAtEveryOffsetOfABlock) {
  // Strings and subtrees are skipped sixteen bytes at a time: each structural byte is tried at
  // every offset of a block, in a body small enough for the quick pass and in one past it.
  for (const std::size_t size_class : {std::size_t{0}, std::size_t{1} << 20}) {
    for (std::size_t pad = 0; pad < 40; ++pad) {
      const std::string filler(pad, 'x');
      const std::string inner = "{\"s\":\"" + filler + "\\\"]}\",\"a\":[1" +
                                std::to_string(filler.size() % 3) + ",{\"k\":\"" + filler +
                                "[\"}]}";
      std::string tail = "0";
      if (size_class != 0) tail.assign(1, '"').append(size_class, 'y').push_back('"');
      const std::string text = "[" + inner + "," + tail + "]";
      const JsonSpanWalker w = walker_for(text);
      const auto outer = elements(w, w.root());
      ASSERT_EQ(outer.size(), 2u) << pad;
      EXPECT_EQ(outer[0], inner) << pad;
      const Members expected{
          {"s", "\"" + filler + "\\\"]}\""},
          {"a", "[1" + std::to_string(filler.size() % 3) + ",{\"k\":\"" + filler + "[\"}]"}};
      std::vector<JsonSpan> spans;
      w.for_each_element(w.root(), [&](JsonSpan v) { spans.push_back(v); });
      EXPECT_EQ(members(w, spans[0]), expected) << pad;
    }
  }
}

}  // namespace
}  // namespace quillfen::types
