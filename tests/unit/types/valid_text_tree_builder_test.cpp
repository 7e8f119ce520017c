// The tree read from a validated text without Boost.JSON must be the tree Boost.JSON's events
// build, node for node, on every shape a request takes: escapes of every kind, unicode, numbers
// in every spelling and at every boundary, nulls, unknown members, odd spacing, deep nesting.
#include "types/valid_text_tree_builder.hpp"

#include <gtest/gtest.h>

#include <string>

#include "types/fast_json_check.hpp"

namespace quillfen::types {
namespace {

void expect_same_tree(const std::string& text) {
  SCOPED_TRACE(text.size() > 300 ? text.substr(0, 300) + "..." : text);
  ASSERT_TRUE(certainly_valid_json(text, JsonTree::max_depth));
  const auto fast = ValidTextTreeBuilder::build(text);
  const auto reference = JsonTree::parse_with_boost(text);
  ASSERT_TRUE(reference) << reference.error();
  ASSERT_TRUE(fast.has_value());
  EXPECT_TRUE(fast->same_reading_as(*reference));
  // What the codec asks of the text: where each key starts.
  for (std::uint32_t i = 0; i < reference->node(0).end; ++i) {
    if (reference->node(i).kind == JsonTree::Kind::Key) {
      EXPECT_EQ(fast->key_offset(i), reference->key_offset(i)) << "node " << i;
    }
  }
}

TEST(ValidTextTreeBuilder, ReadsEveryRequestShapeAsBoostJsonDoes) {
  const std::string cases[] = {
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"stream":true})",
      R"({"model":"m","messages":[{"role":"system","content":null},{"role":"user","content":[)"
      R"({"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:x"}}]}],)"
      R"("temperature":0.7,"top_p":1,"max_tokens":4096,"stop":["\n","END"],"n":1})",
      // escapes of every kind, in keys too
      R"({"t\u0065xt":"a\"b\\c\/d\b\f\n\r\t\u00e9\u4e2d\ud83d\ude00\u0000end","k\"q":"","\\":1})",
      // numbers at every boundary and in every spelling
      R"([0,-0,1,-1,9223372036854775807,-9223372036854775808,9223372036854775808,)"
      R"(18446744073709551615,0.5,1e2,1E+2,1e-2,2.5E-3,)"
      R"(0.30000000000000004,1.7976931348623157e308,4.9e-324,123456789.123456789e-5])",
      // unknown members, nested tools, literals, odd spacing
      " \n{ \"tools\" : [ { \"type\":\"function\" , \"function\" : { \"name\" : \"f\" ,"
      " \"parameters\" : {\"type\":\"object\",\"properties\":{}} } } ] ,\r\n\t\"x_extra\""
      " : [ true , false , null , { } , [ ] ] , \"y\":{\"z\":[[[]]]} } \n",
      "\"just a string\"",
      "42",
      "[]",
      "{\"a\":\"\xe2\x82\xac \xf0\x9f\x98\x80 caf\xc3\xa9\"}",
  };
  for (const std::string& text : cases) expect_same_tree(text);
}

TEST(ValidTextTreeBuilder, ReadsLongStringsAndDeepNesting) {
  // A pasted file: a long string with an escape every few bytes, at every offset of a block.
  std::string code;
  for (int i = 0; i < 2000; ++i) code += "\\tline " + std::to_string(i) + " \\\"quoted\\\"\\n";
  expect_same_tree("{\"messages\":[{\"role\":\"user\",\"content\":\"" + code + "\"}]}");

  // Two levels per step, as deep as the quick validating pass goes (it stops a level or two
  // short of the bound with objects; deeper texts go to the full parser).
  const std::size_t steps = JsonTree::max_depth / 2 - 1;
  std::string nested;
  for (std::size_t i = 0; i < steps; ++i) nested += "{\"k\":[";
  nested += "1";
  for (std::size_t i = 0; i < steps; ++i) nested += "]}";
  expect_same_tree(nested);
}

TEST(ValidTextTreeBuilder, LeavesNumbersReadAsZeroToTheFullParser) {
  // from_chars refuses 1e-400, and Boost.JSON refuses exponents beyond 32 bits that simdjson
  // reads as zero: texts with a double that reads as zero take the full parser, which gives
  // the reading (or the error) Quillfen has always given.
  EXPECT_FALSE(ValidTextTreeBuilder::build("[1e-400]").has_value());
  for (const std::string text : {"[1e-400]", "[-0.0, 0.0, 0e5]", "{\"t\":0e72964294967296}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(certainly_valid_json(text, JsonTree::max_depth));
    const auto tree = JsonTree::parse(text);
    const auto reference = JsonTree::parse_with_boost(text);
    ASSERT_EQ(static_cast<bool>(tree), static_cast<bool>(reference));
    if (tree) {
      EXPECT_TRUE(tree->same_reading_as(*reference));
    } else {
      EXPECT_EQ(tree.error(), reference.error());
    }
  }
}

}  // namespace
}  // namespace quillfen::types
