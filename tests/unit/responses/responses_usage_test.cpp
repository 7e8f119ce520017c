// Reading the token counts of a whole Response, and the scanner that reads them (and an event's)
// from a JSON text fed in pieces.
#include "responses/responses_usage.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillfen::responses {

// Found by GoogleTest through the type's namespace, hence outside the anonymous one.
inline void PrintTo(const ResponsesUsage& u, std::ostream* os) {
  *os << "{" << u.input << "," << u.cached_input << "," << u.output << "}";
}

namespace {

// Gives well-formed JSON for any depth from 1 up: depth 2 gives [[]]. Depth 0 gives an empty
// string, which is not a JSON value.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Two outcomes must be kept apart: nullopt means the answer has no usable usage object, while an
// all-zero ResponsesUsage means the object is there but its counts are missing or unusable.
TEST(ResponsesUsage, ReadFromWholeAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<ResponsesUsage> expected;
  };
  // The largest count is 2^64 - 1, and one more overflows and reads as 0. Repeated members don't
  // merge: a usage with input 5 followed by one with output 2 gives {0, 0, 2}, and a valid output
  // count of 1 followed by a string gives 0. A complete usage object is not enough either, since a
  // body that is cut off or has trailing bytes gives nullopt.
  const Case cases[] = {
      {"answer with cached and reasoning counts",
       R"({"id":"resp_1","object":"response","status":"completed","output":[{"type":"message",)"
       R"("content":[{"type":"output_text","text":"hi"}]}],"usage":{"input_tokens":120,)"
       R"("input_tokens_details":{"cached_tokens":100},"output_tokens":7,)"
       R"("output_tokens_details":{"reasoning_tokens":3},"total_tokens":127}})",
       ResponsesUsage{120, 100, 7}},
      {"details absent", R"({"usage":{"input_tokens":5,"output_tokens":2}})",
       ResponsesUsage{5, 0, 2}},
      {"details null", R"({"usage":{"input_tokens":5,"input_tokens_details":null}})",
       ResponsesUsage{5, 0, 0}},
      {"bad counts read as 0",
       R"({"usage":{"input_tokens":-3,"input_tokens_details":{"cached_tokens":1.5},)"
       R"("output_tokens":"9"}})",
       ResponsesUsage{}},
      {"exponent and overflowing counts read as 0",
       R"({"usage":{"input_tokens":1e2,"output_tokens":18446744073709551616}})", ResponsesUsage{}},
      {"largest count", R"({"usage":{"output_tokens":18446744073709551615}})",
       ResponsesUsage{0, 0, 18446744073709551615ull}},
      {"white space around", " \r\n{\"usage\" : {\"output_tokens\" : 3}}\n\t",
       ResponsesUsage{0, 0, 3}},
      {"escaped keys",
       R"({"\u0075sage":{"input_tokens_det\u0061ils":{"cached_tokens":4},"output_tokens":3}})",
       ResponsesUsage{0, 4, 3}},
      {"a member given twice counts as its last",
       R"({"usage":{"input_tokens":5,"input_tokens":6,"output_tokens":1,"output_tokens":"x"}})",
       ResponsesUsage{6, 0, 0}},
      {"usage given twice counts as the last one",
       R"({"usage":{"input_tokens":5},"usage":{"output_tokens":2}})", ResponsesUsage{0, 0, 2}},
      {"deep nesting elsewhere",
       R"({"tools":)" + nested_arrays(200) + R"(,"usage":{"input_tokens":1}})",
       ResponsesUsage{1, 0, 0}},
      {"usage null, as while in progress", R"({"status":"in_progress","usage":null})",
       std::nullopt},
      {"usage then null", R"({"usage":{"input_tokens":5},"usage":null})", std::nullopt},
      {"nested usage is not the answer's",
       R"({"output":[{"usage":{"output_tokens":3}}],"metadata":{"usage":{"output_tokens":4}}})",
       std::nullopt},
      {"an event's usage is not an answer's",
       R"({"type":"response.completed","response":{"usage":{"output_tokens":3}}})", std::nullopt},
      {"error answer",
       R"({"error":{"message":"x","type":"server_error","param":null,"code":null}})", std::nullopt},
      {"usage not an object", R"({"usage":[1,2]})", std::nullopt},
      {"array", R"([{"usage":{"output_tokens":3}}])", std::nullopt},
      {"not JSON", "<html>bad gateway</html>", std::nullopt},
      {"truncated", R"({"usage":{"output_tokens":3})", std::nullopt},
      {"trailing bytes", R"({"usage":{"output_tokens":3}} x)", std::nullopt},
      {"two values", R"({"usage":{"output_tokens":3}}{})", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_answer_usage(c.body), c.expected);
  }
}

// One scan's whole result, so that a single comparison covers validity, counts and type. For a
// broken text the usage and type keep their defaults, whatever the scanner had picked up before
// the error.
struct Scanned {
  bool valid = false;
  std::optional<ResponsesUsage> usage;
  std::string type;
  bool operator==(const Scanned&) const = default;
};

// Keeps the order the scanner is used in: reset, feed each piece, finish, and only then read the
// results. The reset comes first so that one scanner can serve many texts, including after a
// broken one.
Scanned scan(ResponsesUsageScanner& scanner, const std::vector<std::string>& pieces) {
  scanner.reset();
  for (const auto& piece : pieces) scanner.feed(piece);
  Scanned out;
  out.valid = scanner.finish();
  if (out.valid) {
    out.usage = scanner.usage();
    // Copied into a string of its own, since the next scan resets the scanner while this result
    // may still be compared.
    out.type = std::string(scanner.type());
  }
  return out;
}

// Where the text is cut must not matter, so each case is fed whole, in two pieces at every
// position, and byte by byte, with the same result expected each time.
TEST(ResponsesUsageScanner, EventsReadTheSameAtEverySplit) {
  struct Case {
    const char* name;
    std::string text;
    Scanned expected;
  };
  // One byte over the limit. Such a type reads as empty, but the text stays valid.
  const std::string long_type = std::string(ResponsesUsageScanner::max_type_bytes + 1, 't');
  const Case cases[] = {
      {"completed event",
       R"({"type":"response.completed","sequence_number":12,"response":{"id":"resp_1",)"
       R"("instructions":"Say \"usage\": {\"input_tokens\":9}","usage":{"input_tokens":30,)"
       R"("input_tokens_details":{"cached_tokens":20},"output_tokens":4}}})",
       {true, ResponsesUsage{30, 20, 4}, "response.completed"}},
      {"type after the response, escaped",
       R"({"response":{"usage":{"output_tokens":4}},"type":"response.inc\u006fmplete"})",
       {true, ResponsesUsage{0, 0, 4}, "response.incomplete"}},
      {"usage at the top of an event is not the response's",
       R"({"type":"response.completed","usage":{"output_tokens":4}})",
       {true, std::nullopt, "response.completed"}},
      {"a second response replaces the first",
       R"({"response":{"usage":{"output_tokens":4}},"response":{"id":"r"}})",
       {true, std::nullopt, ""}},
      {"response null",
       R"({"type":"response.failed","response":null})",
       {true, std::nullopt, "response.failed"}},
      {"type not a string", R"({"type":7})", {true, std::nullopt, ""}},
      {"type too long to be one of interest",
       R"({"type":")" + long_type + R"("})",
       {true, std::nullopt, ""}},
      {"a nested type is not the event's",
       R"({"item":{"type":"error"}})",
       {true, std::nullopt, ""}},
      {"not an object", R"("response.completed")", {true, std::nullopt, ""}},
      {"broken", R"({"type":"error")", {false, std::nullopt, ""}},
  };
  // One scanner serves all cases and splits, so state left over from an earlier scan would show up
  // as a wrong result in a later one.
  ResponsesUsageScanner scanner(ResponsesUsageScanner::Source::Event);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan(scanner, {c.text}), c.expected) << "whole";
    for (std::size_t i = 0; i <= c.text.size(); ++i) {
      // An assertion rather than an expectation, so the first bad split ends the test instead of
      // repeating the failure for each position that follows.
      ASSERT_EQ(scan(scanner, {c.text.substr(0, i), c.text.substr(i)}), c.expected)
          << "split at " << i;
    }
    std::vector<std::string> bytes;
    for (char ch : c.text) bytes.emplace_back(1, ch);
    EXPECT_EQ(scan(scanner, bytes), c.expected) << "byte by byte";
  }
}

TEST(ResponsesUsageScanner, ResetStartsAfresh) {
  ResponsesUsageScanner scanner(ResponsesUsageScanner::Source::Event);
  // Nothing read yet: no text, no result.
  EXPECT_FALSE(scanner.finish());
  // Asking for the usage without any input is allowed and gives nullopt.
  EXPECT_EQ(scanner.usage(), std::nullopt);
  // A broken text is not held against the next one, nor are its counts.
  EXPECT_FALSE(scan(scanner, {R"({"response":{"usage":{"output_tokens":4}})", "}}"}).valid);
  EXPECT_EQ(scan(scanner, {R"({"type":"response.created","response":{"usage":null}})"}),
            (Scanned{true, std::nullopt, "response.created"}));
  // White space may follow in later pieces; anything else may not.
  EXPECT_TRUE(scan(scanner, {"{}", " \r", "\n"}).valid);
  EXPECT_FALSE(scan(scanner, {"{}", " ", "x"}).valid);
  // White space alone, or an empty piece, holds no JSON value, so finish must fail.
  EXPECT_FALSE(scan(scanner, {" ", ""}).valid);
}

}  // namespace
}  // namespace quillfen::responses
