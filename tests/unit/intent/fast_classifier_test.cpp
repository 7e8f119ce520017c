/*
 * Runs FastClassifier::classify_fast over a table of conversations and compares intent, confidence
 * and reasoning with what each row expects. Small helpers build the messages, and one
 * parameterised test body checks every row, so a new rule needs a new row and no new code.
 * Together the rows pin down how matching works: the text comes from the last user message, it is
 * lower-cased, keywords are found as plain substrings, and the first matching rule wins. The rows
 * share no state and may run in any order.
 */
#include "intent/fast_classifier.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillfen::intent {
namespace {

using types::ChatMessage;
using types::ContentPart;
using types::ImageUrl;
using types::ImageUrlPart;
using types::Intent;
using types::MessageContent;
using types::MessageRole;
using types::TextPart;

// The three trailing optional members stay empty, as these rows depend on role and content alone.
// Content is taken by value, so a row can pass either a string or a list of parts.
ChatMessage msg(MessageRole role, MessageContent content) {
  return ChatMessage{role, std::move(content), std::nullopt, std::nullopt, std::nullopt};
}
ChatMessage user(MessageContent content) { return msg(MessageRole::User, std::move(content)); }
// A part without text, used to show that images add nothing to match against.
ContentPart image() { return ImageUrlPart{ImageUrl{"data:image/png;base64,AAAA", std::nullopt}}; }

// The name also becomes the test's name in googletest, so it must be unique within the table and
// made of letters, digits or underscores.
struct Case {
  std::string name;
  std::vector<ChatMessage> messages;
  Intent intent;
  float confidence;
  std::string reasoning;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FastClassifierTest : public ::testing::TestWithParam<Case> {};

TEST_P(FastClassifierTest, ClassifiesByFirstMatchingRule) {
  const Case& c = GetParam();
  const auto result = FastClassifier::classify_fast(c.messages);
  EXPECT_EQ(result.intent, c.intent);
  // Compared without tolerance. The rows expect one confidence per intent, such as 0.75 for Debug
  // and 0.8 for Shell, so a mixed-up rule shows here too.
  EXPECT_EQ(result.confidence, c.confidence);
  EXPECT_EQ(result.reasoning, c.reasoning);
  EXPECT_FALSE(result.sub_intent.has_value());
}

// Also expected when the last user message exists but is an empty string or an empty list of
// parts. An earlier user message with text is not used instead.
const std::string no_user = "No user message found";
// Intent and confidence equal those of the case above, Unknown at 0.3, so the reasoning is what
// tells the two apart. A message holding just an image ends up here, since it has content but no
// matching text.
const std::string no_match = "No patterns matched, using default";

INSTANTIATE_TEST_SUITE_P(
    Rules, FastClassifierTest,
    ::testing::Values(
        Case{"EmptyList", {}, Intent::Unknown, 0.3f, no_user},
        Case{"OnlySystemAndAssistant",
             {msg(MessageRole::System, "list the files"), msg(MessageRole::Assistant, "ls ")},
             Intent::Unknown,
             0.3f,
             no_user},
        Case{"LastUserEmptyEarlierUserHasText",
             {user("list the files"), msg(MessageRole::Assistant, "ok"), user("")},
             Intent::Unknown,
             0.3f,
             no_user},
        Case{"EmptyPartsList", {user(std::vector<ContentPart>{})}, Intent::Unknown, 0.3f, no_user},
        Case{"ImageOnlyParts",
             {user(std::vector<ContentPart>{image()})},
             Intent::Unknown,
             0.3f,
             no_match},
        Case{"NothingMatches", {user("hello there")}, Intent::Unknown, 0.3f, no_match},
        Case{"ShellWinsOverSimpleCode",
             {user("Please fix the failing test")},
             Intent::Shell,
             0.8f,
             "Matched shell-related keywords"},
        Case{"LowerCasedBeforeMatching",
             {user("Why does this CRASH")},
             Intent::Debug,
             0.75f,
             "Matched debug/error keywords"},
        Case{"ErrorInBeforeError",
             {user("There is an error in line 3")},
             Intent::SimpleCode,
             0.7f,
             "Matched simple code keywords"},
        Case{"Meta", {user("Who are you?")}, Intent::Meta, 0.9f, "Matched meta-question keywords"},
        Case{"WhatIsTheBeforeDesign",
             {user("What is the design pattern here")},
             Intent::SimpleCode,
             0.7f,
             "Matched simple code keywords"},
        Case{"SubstringInsideWord",
             {user("latest news")},
             Intent::Shell,
             0.8f,
             "Matched shell-related keywords"},
        Case{"FindBeforeFindWhere",
             {user("Find where parse is defined")},
             Intent::Shell,
             0.8f,
             "Matched shell-related keywords"},
        Case{"TrailingSpaceIsPartOfKeyword", {user("the ls")}, Intent::Unknown, 0.3f, no_match},
        Case{"Vision",
             {user("see attached screenshot")},
             Intent::Vision,
             0.8f,
             "Matched vision-related keywords"},
        Case{"Review",
             {user("please audit this")},
             Intent::Review,
             0.7f,
             "Matched review/analysis keywords"},
        Case{"Architecture",
             {user("we should refactor it")},
             Intent::Architecture,
             0.7f,
             "Matched architecture/design keywords"},
        Case{"Exploration",
             {user("explain this function")},
             Intent::Exploration,
             0.7f,
             "Matched exploration/understanding keywords"},
        // KELVIN SIGN lower-cases to an ASCII k, giving "check ".
        Case{"FullUnicodeLowerCasing",
             {user("CHEC\xE2\x84\xAA THIS")},
             Intent::Review,
             0.7f,
             "Matched review/analysis keywords"},
        Case{"OnlyLastUserMessageCounts",
             {user("list the files"), msg(MessageRole::Assistant, "done"), user("who are you")},
             Intent::Meta,
             0.9f,
             "Matched meta-question keywords"},
        Case{"LaterNonUserMessagesIgnored",
             {user("who are you"), msg(MessageRole::Assistant, "list the files")},
             Intent::Meta,
             0.9f,
             "Matched meta-question keywords"},
        Case{"KeywordSplitAcrossPartsDoesNotMatch",
             {user(std::vector<ContentPart>{TextPart{"list"}, TextPart{"the"}})},
             Intent::Unknown,
             0.3f,
             no_match},
        Case{"PartsAreLowerCased",
             {user(std::vector<ContentPart>{image(), TextPart{"Show Files please"}})},
             Intent::Shell,
             0.8f,
             "Matched shell-related keywords"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace quillfen::intent
