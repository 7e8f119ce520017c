// JSON string literals inside kept JSON text: decoding every escape form, and rewriting only
// the literals a rewrite changes.
#include "redaction/json_strings.hpp"

#include <gtest/gtest.h>

namespace quillfen::redaction {
namespace {

TEST(JsonStrings, DecodesEveryEscapeForm) {
  struct Case {
    std::string_view body;
    std::string_view text;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20ac)", "A\u00e9\u20ac"},
      {R"(\ud83d\ude00)", "\U0001F600"},
      {R"(\ud83d x)", "\uFFFD x"},     // a high surrogate without its pair
      {R"(\ude00)", "\uFFFD"},         // a low surrogate on its own
      {R"(\ud83d\u0041)", "\uFFFDA"},  // a high surrogate before a plain escape
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 passes through
  };
  for (const auto& c : cases) EXPECT_EQ(decode_json_string(c.body), c.text) << c.body;
}

TEST(JsonStrings, OnlyTheLiteralsThatChangeAreWrittenAnew) {
  const auto upper_secret = [](std::string_view s) -> std::optional<std::string> {
    if (s != "secret\n") return std::nullopt;
    return std::string("SECRET\n");
  };
  EXPECT_EQ(rewrite_json_strings(R"("a":"x\u0041","b":["secret\u000a",1E2],"c":{"d":"secret\n"})",
                                 upper_secret),
            R"("a":"x\u0041","b":["SECRET\n",1E2],"c":{"d":"SECRET\n"})");
  EXPECT_FALSE(rewrite_json_strings(R"({"a":"secret","b":"\"secret\n\""})", upper_secret));
  EXPECT_FALSE(rewrite_json_strings("", upper_secret));
}

}  // namespace
}  // namespace quillfen::redaction
