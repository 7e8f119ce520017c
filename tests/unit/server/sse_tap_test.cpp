// The SSE tap's line grammar and counting, fed whole, split at every byte position, and
// byte by byte.
#include "server/sse_tap.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quillfen::server {
namespace {

// The first two fields hold the totals over the whole Stats object, the last two the entry of the
// model the tap was built for. The tests with one model expect both pairs to be equal, so a count
// that reaches only one of the two places shows up as a mismatch.
struct Counts {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t model_input = 0;
  std::uint64_t model_output = 0;
  bool operator==(const Counts&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Counts. A failed comparison then prints `{12,5,12,5}` in field order.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{" << c.input << "," << c.output << "," << c.model_input << "," << c.model_output
            << "}";
}

// Feeds `pieces` to a fresh tap and returns what it counted.
Counts tap_pieces(const std::vector<std::string>& pieces) {
  auto stats = std::make_shared<Locked<Stats>>();
  SseTapStream tap("m", nullptr, stats);
  for (const auto& p : pieces) tap.tap(p);
  const Stats& s = stats->value;
  // Looks the model up with find, because a stream without countable usage may leave no entry for
  // it. A missing entry reads as zero, which lets such cases expect plain `{}`.
  auto it = s.per_model.find("m");
  return {s.stream_input_tokens, s.stream_output_tokens,
          it == s.per_model.end() ? 0 : it->second.input_tokens,
          it == s.per_model.end() ? 0 : it->second.output_tokens};
}

// Every way of cutting `stream` into two pieces, plus one byte at a time, must count the same.
void expect_counts_at_every_split(const std::string& stream, Counts expected) {
  ASSERT_EQ(tap_pieces({stream}), expected) << "whole";
  // The bound is inclusive: cuts at 0 and at size() feed an empty piece before or after the whole
  // stream, which must not change the count. The ASSERT macros leave only this helper, so a caller
  // looping over cases goes on with the next one.
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    ASSERT_EQ(tap_pieces({stream.substr(0, i), stream.substr(i)}), expected) << "split at " << i;
  }
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  ASSERT_EQ(tap_pieces(bytes), expected) << "byte by byte";
}

// Mixes LF and CRLF endings, a comment line, other SSE fields and the closing `[DONE]`. Only one
// data line carries `usage`, so any split that counts it twice or loses it misses 12 and 5.
const std::string recorded_stream =
    "data: {\"id\":\"c1\",\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
    "data: {\"id\":\"c1\",\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\r\n\r\n"
    ": keep-alive comment\n\n"
    "event: message\nid: 7\nretry: 100\n"
    "data: {\"id\":\"c1\",\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":5,"
    "\"total_tokens\":17}}\r\n\r\n"
    "data: [DONE]\r\n\r\n";

TEST(SseTap, RecordedStreamCountedOnceAtEverySplit) {
  expect_counts_at_every_split(recorded_stream, {12, 5, 12, 5});
}

// A line counts only if it starts with exactly `data: `, ends in LF and carries both token counts
// as plain non-negative integers. 0 and 4 count as 4 output tokens, while `1.0`, `1e2`, `"1"` and
// -1 void the whole line, including its valid second number.
TEST(SseTap, LineGrammar) {
  struct Case {
    const char* name;
    std::string stream;
    Counts expected;
  };
  const Case cases[] = {
      {"no space after data:", "data:{\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n", {}},
      {"upper-case DATA", "DATA: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n", {}},
      {"both zero", "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n", {}},
      {"only prompt", "data: {\"usage\":{\"prompt_tokens\":3}}\n", {}},
      {"one zero", "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":4}}\n", {0, 4, 0, 4}},
      {"negative", "data: {\"usage\":{\"prompt_tokens\":-1,\"completion_tokens\":4}}\n", {}},
      {"fraction", "data: {\"usage\":{\"prompt_tokens\":1.0,\"completion_tokens\":4}}\n", {}},
      {"exponent", "data: {\"usage\":{\"prompt_tokens\":1e2,\"completion_tokens\":4}}\n", {}},
      {"string", "data: {\"usage\":{\"prompt_tokens\":\"1\",\"completion_tokens\":4}}\n", {}},
      {"null usage", "data: {\"usage\":null}\n", {}},
      {"unfinished last line", "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}", {}},
      {"lone CR does not end a line",
       "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\rdata: x\n", {}},
      {"two CRs: one is removed, the other is JSON white space",
       "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\r\r\n", {3, 4, 3, 4}},
      {"white space around the JSON",
       "data:  {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}} \r\n", {3, 4, 3, 4}},
      {"escaped key", "data: {\"\\u0075sage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n",
       {3, 4, 3, 4}},
      {"each line stands alone",
       "data: {\"usage\":\ndata: {\"prompt_tokens\":3,\"completion_tokens\":4}}\n", {}},
      {"repeated usage counts per line",
       "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n"
       "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n",
       {2, 3, 2, 3}},
      {"DONE without CR", "data: [DONE]\n", {}},
      {"not JSON", "data: {usage}\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_counts_at_every_split(c.stream, c.expected);
  }
}

// The first line is 70058 bytes long with its newline and arrives in eight pieces, the last of 58
// bytes. If it were counted, the result would be 6 and 8 instead of 3 and 4; if the tap failed to
// recover at its newline, the result would be zero.
TEST(SseTap, OverlongLineInPiecesIsNeverCountedAndTheNextLineIs) {
  const std::string usage = "{\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}";
  const std::string long_line = "data: " + usage + std::string(70000, ' ') + "\n";
  const std::string next_line = "data: " + usage + "\n";
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < long_line.size(); i += 10000) pieces.push_back(long_line.substr(i, 10000));
  pieces.push_back(next_line);
  EXPECT_EQ(tap_pieces(pieces), (Counts{3, 4, 3, 4}));

  // Under the bound, a long line split across chunks is counted.
  const std::string padded = "data: " + usage + std::string(60000, ' ') + "\n";
  EXPECT_EQ(tap_pieces({padded.substr(0, 30000), padded.substr(30000)}), (Counts{3, 4, 3, 4}));
}

}  // namespace
}  // namespace quillfen::server
