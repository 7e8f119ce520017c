/*
 * Runs a table of cases through one parameterized test, which builds a selector from a
 * configuration and compares the commands it proposes for a classification and a chat history with
 * the expected list. The table covers both halves of the decision: whether intent and confidence
 * qualify, and which keywords in the last user message ask for a command. A plain test then calls
 * the keyword half alone through the static function, with neither classification nor
 * configuration.
 */
#include "pipeline/tool_preselector.hpp"

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillfen::pipeline {
namespace {

using types::ChatMessage;
using types::ContentPart;
using types::Intent;
using types::IntentClassification;
using types::LocalCommand;
using types::MessageContent;
using types::MessageRole;
using types::TextPart;

// Taken by value so that a string literal or a vector of parts converts at the call, then moved
// into the message.
ChatMessage user(MessageContent content) {
  return ChatMessage{MessageRole::User, std::move(content), std::nullopt, std::nullopt,
                     std::nullopt};
}

const LocalCommand ls_src{"ls", {"-la", "src"}, std::nullopt, false};
const LocalCommand ls_tests{"ls", {"-la", "tests"}, std::nullopt, false};
const LocalCommand find_files{"find", {".", "-type", "f"}, std::nullopt, false};

// The name becomes part of the generated test name, so it must be unique in the table and hold
// only characters GoogleTest accepts there, such as letters and digits.
struct Case {
  std::string name;
  Intent intent;
  float confidence;
  std::vector<ChatMessage> messages;
  std::vector<LocalCommand> expected;
  // Last and defaulted, so that only the case which turns the feature off has to spell it out.
  bool enabled = true;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ToolPreSelectorTest : public ::testing::TestWithParam<Case> {};

TEST_P(ToolPreSelectorTest, Selects) {
  const Case& c = GetParam();
  config::ToolExecutionConfig config;
  config.enabled = c.enabled;
  const ToolPreSelector selector(config);
  const IntentClassification classification{c.intent, c.confidence, "r", std::nullopt};
  // Vector equality also checks order: for "list the tests and count the files" the ls command
  // must come before find.
  EXPECT_EQ(selector.select(classification, c.messages), c.expected);
}

// Keywords are matched as substrings: "latest listing" holds both "test" and "list", and "my
// profile account" holds "file" and "count". The SimpleCode bound is exclusive, and 0.8f is
// slightly larger than the double 0.8, so comparing with a double threshold would let the case at
// the bound through. NaN fails every ordered comparison, so a check written as "reject if not
// above" turns it away while "reject if below" would accept it.
INSTANTIATE_TEST_SUITE_P(
    Rules, ToolPreSelectorTest,
    ::testing::Values(
        Case{"ShowWhatsInSrc", Intent::Shell, 0.8f, {user("Show me what's in SRC")}, {ls_src}},
        Case{"ListTestsAndCountFiles",
             Intent::Shell,
             0.8f,
             {user("list the tests and count the files")},
             {ls_tests, find_files}},
        Case{"CountWithoutFile", Intent::Shell, 0.8f, {user("count the lines")}, {}},
        Case{"SourceIsNotSrc", Intent::Shell, 0.8f, {user("show source code")}, {}},
        Case{"SubstringListingOfTests", Intent::Shell, 0.8f, {user("latest listing")}, {ls_tests}},
        Case{"SubstringFileCount", Intent::Shell, 0.8f, {user("my profile account")}, {find_files}},
        Case{"HowManyFiles", Intent::Shell, 0.8f, {user("How many files are there")}, {find_files}},
        Case{"TypographicApostropheDoesNotMatch",
             Intent::Shell,
             0.8f,
             {user("what\xE2\x80\x99s in src")},
             {}},
        Case{"AsciiApostropheMatches", Intent::Shell, 0.8f, {user("what's in src")}, {ls_src}},
        Case{"SimpleCodeAtThresholdDoesNotQualify",
             Intent::SimpleCode,
             0.8f,
             {user("list src")},
             {}},
        Case{"SimpleCodeAboveThresholdQualifies",
             Intent::SimpleCode,
             0.81f,
             {user("list src")},
             {ls_src}},
        Case{"SimpleCodeNaNDoesNotQualify", Intent::SimpleCode, NAN, {user("list src")}, {}},
        Case{"DebugNeverQualifies", Intent::Debug, 1.0f, {user("list src")}, {}},
        Case{"MetaNeverQualifies", Intent::Meta, 1.0f, {user("list src")}, {}},
        Case{"DisabledProposesNothing",
             Intent::Shell,
             0.8f,
             {user("list src, count files")},
             {},
             false},
        Case{"OnlyLastUserMessageRead",
             Intent::Shell,
             0.8f,
             {user("list src"),
              ChatMessage{MessageRole::Assistant, "ok", std::nullopt, std::nullopt, std::nullopt},
              user("thanks")},
             {}},
        Case{"NoUserMessage",
             Intent::Shell,
             0.8f,
             {ChatMessage{MessageRole::System, "list src", std::nullopt, std::nullopt,
                          std::nullopt}},
             {}},
        Case{"PartsFormLowerCased",
             Intent::Shell,
             0.8f,
             {user(std::vector<ContentPart>{TextPart{"LIST src"}})},
             {ls_src}},
        Case{"KeywordSplitAcrossPartsDoesNotMatch",
             Intent::Shell,
             0.8f,
             {user(std::vector<ContentPart>{TextPart{"li"}, TextPart{"st src"}})},
             {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(ToolPreSelectorTest, ExtractCommandsNeedsNoConfiguration) {
  EXPECT_EQ(ToolPreSelector::extract_commands({user("show src and count files")}),
            (std::vector<LocalCommand>{ls_src, find_files}));
  // An empty history has no user message to read and yields an empty list.
  EXPECT_TRUE(ToolPreSelector::extract_commands({}).empty());
}

}  // namespace
}  // namespace quillfen::pipeline
