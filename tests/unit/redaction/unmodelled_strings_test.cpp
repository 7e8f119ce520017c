/*
 * Runs the sweep for unmodelled strings over small JSON bodies and compares what it reports with a
 * list in body order. A helper builds the walker, passes the byte offsets to leave out and cuts
 * each reported span down to its text. The last test calls the sweep itself, because the helper
 * drops the keys.
 */
#include "redaction/unmodelled_strings.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillfen::redaction {
namespace {

// The decoded-free texts (raw literal bodies) of the strings the sweep finds.
std::vector<std::string> found(const std::string& body, std::vector<std::size_t> collected = {}) {
  auto walker = types::JsonSpanWalker::create(body);
  EXPECT_TRUE(walker) << body;
  std::vector<std::string> out;
  for (const auto& s : unmodelled_strings(*walker, collected)) {
    // The span includes both quotes, so the text starts one byte in and is two bytes shorter: "u1"
    // spans 4 bytes and gives 2.
    out.push_back(std::string(walker->raw(s.value).substr(1, s.value.length - 2)));
  }
  return out;
}

TEST(UnmodelledStrings, EveryStringButOpaqueOnes) {
  const std::string base64(300, 'A');
  const std::string body =
      R"({"model":"m","metadata":{"user_id":"u1","note":"n1"},)"
      R"("tools":[{"name":"get_key","description":"d1","input_schema":{"type":"object",)"
      R"("properties":{"q":{"type":"string","description":"d2","enum":["e1"]}}}}],)"
      R"("messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"t",)"
      R"("signature":"sig"},{"type":"server_tool_use","id":"srvtoolu_1","name":"web_search",)"
      R"("input":{"query":"q1"}},{"type":"image","source":{"type":"base64",)"
      R"("media_type":"image/png","data":")" + base64 + R"("}},)"
      R"({"type":"image","source":{"type":"url","url":"data:image/png;base64,iVBO"}},)"
      R"({"type":"reasoning","encrypted_content":"enc","summary":[{"type":"summary_text","text":"s1"}]},)"
      R"({"type":"function_call","call_id":"call_1","arguments":"{}"}]}]})";
  // What is absent matters as much: model, role, type, tool names, ids, the thinking text and its
  // signature, media types, image data, the data: url and encrypted_content are all passed over.
  EXPECT_EQ(found(body), (std::vector<std::string>{"u1", "n1", "d1", "d2", "e1", "q1", "s1", "{}"}));
}

TEST(UnmodelledStrings, CollectedValuesAreSkippedWhole) {
  const std::string body = R"({"a":"x","b":{"c":"y"},"d":"z"})";
  // Offsets point at values, not at their keys: 13 is the brace of the object, 27 the quote before
  // z. Skipping the object takes "y" with it.
  const std::size_t b = body.find("{\"c\"");
  const std::size_t d = body.find("\"z\"");
  EXPECT_EQ(found(body, {b, d}), (std::vector<std::string>{"x"}));
}

TEST(UnmodelledStrings, KeysAreReportedForMembersOnly) {
  const std::string body = R"({"api_key":"v","list":["w"]})";
  auto walker = types::JsonSpanWalker::create(body);
  const auto strings = unmodelled_strings(*walker, {});
  // An array element has no member name, so "w" gets an empty key, not the "list" of its array.
  ASSERT_EQ(strings.size(), 2u);
  EXPECT_EQ(strings[0].key, "api_key");
  EXPECT_EQ(strings[1].key, "");
}

}  // namespace
}  // namespace quillfen::redaction
