/*
 * Checks which route the intent classifier picks for an intent and a confidence, and the exact
 * debug line it logs. Small builders make routing configs that differ from the default in one
 * respect, and the rows of two tables pair such a config with an intent, a confidence and the
 * expected result. One parameterised test runs every row: it builds a classifier from the row's
 * config, starts capturing the log, asks for a decision and compares both outcomes. The rows share
 * no classifier, so their order does not matter.
 */
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "intent/intent_classifier.hpp"
#include "support/log_capture.hpp"

namespace quillfen::intent {
namespace {

using types::Intent;
using types::Route;

// The LLM client is only there because the classifier's constructor takes one; the tests ask for
// routing decisions and never classify a prompt. EXPECT is used since ASSERT cannot return from a
// function that yields a value.
IntentClassifier classifier(config::RoutingConfig routing) {
  auto client = llm::LlmClient::create(config::LlmConfig());
  EXPECT_TRUE(client.has_value());
  return IntentClassifier(std::move(client).value(), std::move(routing));
}

// The default config lists some intents already, so both lists must be emptied before the rules
// behind them can be seen. With the lists gone, Shell at 0.8 is logged as "high confidence" and no
// longer as "explicit".
config::RoutingConfig without_lists() {
  config::RoutingConfig routing;
  routing.local_only_intents.clear();
  routing.remote_only_intents.clear();
  return routing;
}

// With this switch off, an uncertain decision goes to LocalThenRemote where the default config
// would send it to RemoteOnly.
config::RoutingConfig no_fallback() {
  config::RoutingConfig routing;
  routing.uncertain_fallback_to_remote = false;
  return routing;
}

// Replaces both default lists, so an empty argument means that no intent is listed on that side,
// not that the default stays.
config::RoutingConfig with_lists(std::vector<std::string> local, std::vector<std::string> remote) {
  config::RoutingConfig routing;
  routing.local_only_intents = std::move(local);
  routing.remote_only_intents = std::move(remote);
  return routing;
}

// Keeps the default lists, so rows that use this must pick an intent that is not listed, or the
// threshold would never be consulted.
config::RoutingConfig with_threshold(float threshold) {
  config::RoutingConfig routing;
  routing.confidence_threshold = threshold;
  return routing;
}

// One row of the tables. It holds its own copy of the config, and its name must be unique within a
// suite and made of letters, digits or underscores, because it becomes part of the test name.
struct Case {
  std::string name;
  config::RoutingConfig routing;
  Intent intent;
  float confidence;
  Route route;
  std::string log_line;  // the DEBUG message under quillfen::intent
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RoutingTest : public ::testing::TestWithParam<Case> {};

TEST_P(RoutingTest, DecidesAndLogs) {
  const Case& c = GetParam();
  const auto decider = classifier(c.routing);
  // Capturing starts after the classifier exists, so whatever its construction logs is not
  // counted.
  test::LogCapture capture;
  EXPECT_EQ(decider.make_routing_decision({c.intent, c.confidence, "r", std::nullopt}), c.route);
  // Comparing the whole list also proves that the decision logs exactly one line, under this
  // target and at debug level.
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"debug quillfen::intent: " + c.log_line});
}

const config::RoutingConfig defaults;
constexpr float inf = std::numeric_limits<float>::infinity();

// With the default config a listed intent wins whatever the confidence: Meta at 0.1 is still
// explicit. For the others, 0.8 counts as confident and 0.75 does not, so equality with the
// threshold is enough. Unknown at 0.95 passes the threshold yet still goes remote, with a
// different reason in the log. The number is printed only when confidence was too low, in its
// shortest form without an exponent. NaN fails every comparison and so is never confident, while
// infinity is.
INSTANTIATE_TEST_SUITE_P(
    DefaultSection, RoutingTest,
    ::testing::Values(Case{"ShellExplicitHigh", defaults, Intent::Shell, 0.9f, Route::LocalOnly,
                           "Routing: SHELL -> LOCAL_ONLY (explicit)"},
                      Case{"MetaExplicitLow", defaults, Intent::Meta, 0.1f, Route::LocalOnly,
                           "Routing: META -> LOCAL_ONLY (explicit)"},
                      Case{"ArchitectureExplicit", defaults, Intent::Architecture, 0.9f,
                           Route::RemoteOnly, "Routing: ARCHITECTURE -> REMOTE_ONLY (explicit)"},
                      Case{"ExplorationExplicitLow", defaults, Intent::Exploration, 0.0f,
                           Route::RemoteOnly, "Routing: EXPLORATION -> REMOTE_ONLY (explicit)"},
                      Case{"VisionAtThresholdIsConfident", defaults, Intent::Vision, 0.8f,
                           Route::LocalThenRemote, "Routing: VISION -> LOCAL_THEN_REMOTE"},
                      Case{"SimpleCodeConfident", defaults, Intent::SimpleCode, 0.95f,
                           Route::LocalThenRemote, "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
                      Case{"DebugLowConfidence", defaults, Intent::Debug, 0.75f, Route::RemoteOnly,
                           "Routing: DEBUG (0.75) -> REMOTE_ONLY (low confidence fallback)"},
                      Case{"ReviewLowConfidence", defaults, Intent::Review, 0.3f, Route::RemoteOnly,
                           "Routing: REVIEW (0.3) -> REMOTE_ONLY (low confidence fallback)"},
                      Case{"UnknownConfident", defaults, Intent::Unknown, 0.95f, Route::RemoteOnly,
                           "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"},
                      Case{"UnknownZero", defaults, Intent::Unknown, 0.0f, Route::RemoteOnly,
                           "Routing: UNKNOWN (0) -> REMOTE_ONLY (low confidence fallback)"},
                      Case{"TinyConfidenceWithoutExponent", defaults, Intent::Debug, 0.0000001f,
                           Route::RemoteOnly,
                           "Routing: DEBUG (0.0000001) -> REMOTE_ONLY (low confidence fallback)"},
                      Case{"NegativeConfidence", defaults, Intent::Debug, -1.5f, Route::RemoteOnly,
                           "Routing: DEBUG (-1.5) -> REMOTE_ONLY (low confidence fallback)"},
                      Case{"NaNConfidenceNeverConfident", defaults, Intent::Debug, NAN,
                           Route::RemoteOnly,
                           "Routing: DEBUG (NaN) -> REMOTE_ONLY (low confidence fallback)"},
                      Case{"InfiniteConfidenceIsConfident", defaults, Intent::Debug, inf,
                           Route::LocalThenRemote, "Routing: DEBUG -> LOCAL_THEN_REMOTE"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Without lists, confident Shell and Meta stay local and Architecture and Exploration go remote.
// The threshold is not capped at 1: confidence 2 is too low against 3 and is printed as "2". A NaN
// threshold rejects even infinity. List entries match the intent's name in any ASCII case, but
// "SIMPLECODE", a trailing space or a non-ASCII letter prevents a match, and the row falls through
// to the confidence rules. The local list is consulted before the remote one, and both before the
// rule for Unknown.
INSTANTIATE_TEST_SUITE_P(
    OtherSections, RoutingTest,
    ::testing::Values(
        Case{"NoListsShellHigh", without_lists(), Intent::Shell, 0.8f, Route::LocalOnly,
             "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
        Case{"NoListsMetaHigh", without_lists(), Intent::Meta, 0.9f, Route::LocalOnly,
             "Routing: META -> LOCAL_ONLY (high confidence)"},
        Case{"NoListsArchitectureHigh", without_lists(), Intent::Architecture, 0.9f,
             Route::RemoteOnly, "Routing: ARCHITECTURE -> REMOTE_ONLY"},
        Case{"NoListsExplorationHigh", without_lists(), Intent::Exploration, 1.0f,
             Route::RemoteOnly, "Routing: EXPLORATION -> REMOTE_ONLY"},
        Case{"NoListsShellLow", without_lists(), Intent::Shell, 0.5f, Route::RemoteOnly,
             "Routing: SHELL (0.5) -> REMOTE_ONLY (low confidence fallback)"},
        Case{"NoFallbackLowConfidence", no_fallback(), Intent::SimpleCode, 0.5f,
             Route::LocalThenRemote,
             "Routing: SIMPLE_CODE (0.5) -> LOCAL_THEN_REMOTE (low confidence)"},
        Case{"NoFallbackUnknownConfident", no_fallback(), Intent::Unknown, 0.9f,
             Route::LocalThenRemote, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE"},
        Case{"ConfidenceTwoAtThresholdOne", with_threshold(1.0f), Intent::Review, 2.0f,
             Route::LocalThenRemote, "Routing: REVIEW -> LOCAL_THEN_REMOTE"},
        Case{"ConfidenceOneAtThresholdOne", with_threshold(1.0f), Intent::Review, 1.0f,
             Route::LocalThenRemote, "Routing: REVIEW -> LOCAL_THEN_REMOTE"},
        Case{"WholeNumberPrintedPlain", with_threshold(3.0f), Intent::Review, 2.0f,
             Route::RemoteOnly, "Routing: REVIEW (2) -> REMOTE_ONLY (low confidence fallback)"},
        Case{"InfinityPrinted", with_threshold(NAN), Intent::Vision, inf, Route::RemoteOnly,
             "Routing: VISION (inf) -> REMOTE_ONLY (low confidence fallback)"},
        Case{"NaNThresholdNeverConfident", with_threshold(NAN), Intent::Vision, 1.0f,
             Route::RemoteOnly, "Routing: VISION (1) -> REMOTE_ONLY (low confidence fallback)"},
        Case{"LowerCaseEntryMatches", with_lists({"shell"}, {}), Intent::Shell, 0.1f,
             Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (explicit)"},
        Case{"MixedCaseRemoteEntryMatches", with_lists({}, {"Simple_Code"}), Intent::SimpleCode,
             0.9f, Route::RemoteOnly, "Routing: SIMPLE_CODE -> REMOTE_ONLY (explicit)"},
        Case{"AliasEntryDoesNotMatch", with_lists({"SIMPLECODE"}, {}), Intent::SimpleCode, 0.9f,
             Route::LocalThenRemote, "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
        Case{"TrailingSpaceEntryDoesNotMatch", with_lists({"SHELL "}, {}), Intent::Shell, 0.9f,
             Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
        Case{"NonAsciiFoldingDoesNotMatch", with_lists({"\xC5\xBFHELL"}, {}), Intent::Shell, 0.5f,
             Route::RemoteOnly, "Routing: SHELL (0.5) -> REMOTE_ONLY (low confidence fallback)"},
        Case{"BothListsLocalWins", with_lists({"SHELL"}, {"SHELL"}), Intent::Shell, 0.1f,
             Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (explicit)"},
        Case{"UnknownListed", with_lists({}, {"unknown"}), Intent::Unknown, 0.0f, Route::RemoteOnly,
             "Routing: UNKNOWN -> REMOTE_ONLY (explicit)"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace quillfen::intent
