// ContextCompressor: which roles it compresses, and that the text-compression settings reach
// the block shorteners. What each block becomes is tested in tests/unit/compression/.
#include "pipeline/context_compressor.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillfen::pipeline {
namespace {

using types::MessageRole;

struct RoleCase {
  std::string name;
  bool enabled;
  std::vector<std::string> roles;
  std::vector<MessageRole> compressed;
};

void PrintTo(const RoleCase& c, std::ostream* os) { *os << c.name; }

class ContextCompressorRolesTest : public ::testing::TestWithParam<RoleCase> {};

TEST_P(ContextCompressorRolesTest, CompressesOnlyListedRoles) {
  const RoleCase& c = GetParam();
  config::TextCompressionConfig config;
  config.enabled = c.enabled;
  config.roles = c.roles;
  const ContextCompressor compressor(config);
  // Developer messages are system prompts and function messages legacy results: neither is
  // ever compressed, whatever the listed roles.
  for (MessageRole role : {MessageRole::System, MessageRole::User, MessageRole::Assistant,
                           MessageRole::Tool, MessageRole::Developer, MessageRole::Function}) {
    const bool expected =
        std::find(c.compressed.begin(), c.compressed.end(), role) != c.compressed.end();
    EXPECT_EQ(compressor.compresses(role), expected) << types::to_string(role);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roles, ContextCompressorRolesTest,
    ::testing::Values(
        RoleCase{"DefaultUserOnly", true, {"user"}, {MessageRole::User}},
        RoleCase{"UserAndTool", true, {"user", "tool"}, {MessageRole::User, MessageRole::Tool}},
        RoleCase{"ToolOnly", true, {"tool"}, {MessageRole::Tool}},
        RoleCase{"NoRoles", true, {}, {}},
        RoleCase{"DisabledCompressesNothing", false, {"user", "tool"}, {}}),
    [](const ::testing::TestParamInfo<RoleCase>& info) { return info.param.name; });

std::string paths(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "src/file_" + std::to_string(i) + ".cpp\n";
  return out;
}

TEST(ContextCompressorTest, SettingsComeFromTheConfiguration) {
  config::TextCompressionConfig config;
  config.max_files_in_listing = 3;
  const ContextCompressor compressor(config);
  const auto result = compressor.compress(paths(4));
  ASSERT_TRUE(result.changed);
  EXPECT_EQ(result.text, "[Output truncated: 4 lines -> showing first 3]\n" + paths(3));
  EXPECT_EQ(compressor.settings().max_lines_per_file, config.max_lines_per_file);
  EXPECT_EQ(compressor.settings().include_timestamps, config.include_timestamps);
}

// The old compressor cut every long message to its first lines, so the question asked after a
// long paste never reached the model.
TEST(ContextCompressorTest, RegressionQuestionAfterLongPasteWasLost) {
  const ContextCompressor compressor{config::TextCompressionConfig{}};
  std::string prose;
  for (int i = 0; i < 40; ++i) prose += "We tried approach " + std::string(1, 'A' + i % 26) + ".\n";
  const std::string message = prose + "Which approach should we keep?\n";
  EXPECT_FALSE(compressor.compress(message).changed);

  const auto listed = compressor.compress(paths(30) + "Which file holds main?\n");
  ASSERT_TRUE(listed.changed);
  EXPECT_TRUE(listed.text.ends_with("src/file_20.cpp\nWhich file holds main?\n"));
}

}  // namespace
}  // namespace quillfen::pipeline
