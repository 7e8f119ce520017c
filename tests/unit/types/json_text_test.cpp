/*
 * Checks three functions that append JSON text to a caller's string. Escaping is compared with a
 * simple per-byte reference, while number formatting and whitespace removal are compared with
 * literal expected texts. Several checks start from a non-empty output, so a function that
 * overwrote earlier content would fail.
 */
#include "types/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillfen::types {
namespace {

// Byte-at-a-time reference for the word-at-a-time writer.
std::string reference_escape(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20;
    // unsigned, they are copied through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          const char* hex = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

TEST(AppendJsonString, EveryByteAtEveryAlignment) {
  for (int byte = 0; byte < 256; ++byte) {
    // Offsets 0 to 16 put the byte at each position of an 8-byte word, and past two whole words.
    for (std::size_t before = 0; before < 17; ++before) {
      std::string text(before, 'a');
      text += static_cast<char>(byte);
      text += "tail\xc3\xa9 text!";
      std::string expected = "x";
      expected += reference_escape(text);
      std::string out = "x";
      append_json_string(out, text);
      ASSERT_EQ(out, expected) << byte << " after " << before;
    }
  }
}

TEST(AppendJsonString, DenseEscapesAndUtf8) {
  const std::string text = "\"\"\\\\\n\t\x01\x1f\x7f \xe4\xb8\xad\xf0\x9f\x98\x80\"end\\";
  std::string out;
  append_json_string(out, text);
  EXPECT_EQ(out, reference_escape(text));
  out.clear();
  append_json_string(out, "");
  EXPECT_EQ(out, "\"\"");
}

TEST(AppendFixedShortest, DoublesWithoutExponent) {
  struct Case {
    double value;
    const char* text;
  };
  // Both 1e21 and 1.25e-5 must be written out in full, with zeros in place of an exponent.
  const Case cases[] = {{0.1, "0.1"},           {1.5, "1.5"},
                        {100000.0, "100000"},   {1e21, "1000000000000000000000"},
                        {1.25e-5, "0.0000125"}, {-2.5e-3, "-0.0025"},
                        {123.456, "123.456"}};
  for (const Case& c : cases) {
    std::string out;
    append_fixed_shortest(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(AppendCompactValue, RemovesOnlyWhitespaceBetweenTokens) {
  struct Case {
    std::string text;
    std::size_t start;
    std::string compact;
    std::size_t end;
  };
  const Case cases[] = {
      {R"(: { "a b" : [ 1 , 2.50e+3 ] , "c\" }" : { } } ,)", 1, R"({"a b":[1,2.50e+3],"c\" }":{}})",
       45},
      {"[ \"x\\\\\" , null ] ]", 0, R"(["x\\",null])", 16},
      {"  -1.0E5 }", 0, "-1.0E5", 8},
      {"true,", 0, "true", 4},
      {"\"s \\u00e9\"  ", 0, "\"s \\u00e9\"", 10},
      {"[\n\t[],\r\n{}\n]", 0, "[[],{}]", 12},
  };
  for (const Case& c : cases) {
    std::string out = ">";
    // The result is the index just past the value, before any following whitespace: "  -1.0E5 }"
    // has two spaces and six characters, giving 8.
    EXPECT_EQ(append_compact_value(out, c.text, c.start), c.end) << c.text;
    EXPECT_EQ(out, ">" + c.compact) << c.text;
  }
}

}  // namespace
}  // namespace quillfen::types
