#include "pipeline/context_compressor.hpp"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace quillfen::pipeline {
namespace {

// Lines "1".."n", each followed by `ending`.
std::string numbered(int n, const std::string& ending = "\n") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + ending;
  return out;
}

ContextCompressor compressor(std::uint64_t limit, std::uint64_t max_lines_per_file = 50) {
  config::TextCompressionConfig config;
  config.max_files_in_listing = limit;
  config.max_lines_per_file = max_lines_per_file;
  return ContextCompressor(config);
}

struct Case {
  std::string name;
  std::uint64_t limit;
  std::string input;
  std::string expected;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ContextCompressorTest : public ::testing::TestWithParam<Case> {};

TEST_P(ContextCompressorTest, Compresses) {
  const Case& c = GetParam();
  const auto comp = compressor(c.limit);
  EXPECT_EQ(comp.compress(c.input), c.expected);
  EXPECT_EQ(comp.fits(c.input), c.input == c.expected);
}

const std::string marker21 = "[Output truncated: 21 lines -> showing first 20]\n";

INSTANTIATE_TEST_SUITE_P(
    Lines, ContextCompressorTest,
    ::testing::Values(
        Case{"ExactlyAtLimitUnchanged", 20, numbered(20), numbered(20)},
        Case{"AtLimitWithCrlfUnchanged", 20, numbered(20, "\r\n"), numbered(20, "\r\n")},
        Case{"OneOverLimit", 20, numbered(21), marker21 + numbered(20)},
        Case{"NoFinalNewlineSameResult", 20, numbered(20) + "21", marker21 + numbered(20)},
        Case{"CrlfEndingsLoseTheirCarriageReturn", 20, numbered(21, "\r\n"),
             marker21 + numbered(20)},
        Case{"LoneCarriageReturnStaysInLine", 2, "a\rb\nc\nd\n",
             "[Output truncated: 3 lines -> showing first 2]\na\rb\nc\n"},
        Case{"CarriageReturnBeforeCrlfKept", 1, "a\r\r\nb\n",
             "[Output truncated: 2 lines -> showing first 1]\na\r\n"},
        Case{"FinalCarriageReturnWithoutLineFeedIsContent", 1, "a\nb\r",
             "[Output truncated: 2 lines -> showing first 1]\na\n"},
        Case{"EmptyLinesCount", 2, "\n\n\n",
             "[Output truncated: 3 lines -> showing first 2]\n\n\n"},
        Case{"ZeroLimitLeavesMarkerOnly", 0, "one\ntwo",
             "[Output truncated: 2 lines -> showing first 0]\n"},
        Case{"ZeroLimitEmptyStaysEmpty", 0, "", ""}, Case{"EmptyText", 20, "", ""},
        Case{"SingleLineNoNewline", 1, "x", "x"},
        Case{"HugeLimit", UINT64_MAX, numbered(30), numbered(30)},
        Case{"MixedEndingsOnlyCrlfRewritten", 3, "a\r\nb\nc\r\nd\n",
             "[Output truncated: 4 lines -> showing first 3]\na\nb\nc\n"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(ContextCompressorTest, MaxLinesPerFileHasNoEffect) {
  EXPECT_EQ(compressor(20, 1).compress(numbered(21)), compressor(20, 500).compress(numbered(21)));
  EXPECT_EQ(compressor(20, 1).compress(numbered(20)), numbered(20));
}

}  // namespace
}  // namespace quillfen::pipeline
