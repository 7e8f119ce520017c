/*
 * Turns the user's last message into an intent by plain substring search. The message is
 * lowercased and flattened into one string, then tried against a fixed table of rules, and the
 * first hit supplies the intent, confidence and reasoning. A missing or empty message, or one that
 * matches nothing, ends in Unknown with a low confidence, so the caller gets a classification on
 * each of these paths.
 */
#include "intent/fast_classifier.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "types/unicode_case.hpp"

namespace quillfen::intent {
namespace {

using types::Intent;
using types::IntentClassification;

struct Rule {
  Intent intent;
  float confidence;
  std::string_view reasoning;
  // Must be lowercase, since the text searched has been lowercased; a capital letter here would
  // never match. Matching ignores word boundaries: "show the latest photo" contains "test" and
  // becomes Shell, not Vision.
  std::vector<std::string_view> keywords;
};

// Order matters: the first rule with a matching keyword wins, so the broad SHELL words
// ("build", "test") shadow everything after them. Trailing spaces are part of the keywords.
const std::array<Rule, 8>& rules() {
  static const std::array<Rule, 8> table = {{
      {Intent::Shell,
       0.8f,
       "Matched shell-related keywords",
       {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many",
        "search for", "look for", "run ", "execute ", "build", "compile", "test"}},
      {Intent::Meta,
       0.9f,
       "Matched meta-question keywords",
       {"who are you", "what are you", "about you", "your name", "your capabilities",
        "limitations"}},
      {Intent::SimpleCode,
       0.7f,
       "Matched simple code keywords",
       {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ",
        "one-liner", "shorten", "simplify"}},
      {Intent::Debug,
       0.75f,
       "Matched debug/error keywords",
       {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working",
        "why is it", "debug"}},
      {Intent::Vision,
       0.8f,
       "Matched vision-related keywords",
       {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached",
        "see the"}},
      {Intent::Review,
       0.7f,
       "Matched review/analysis keywords",
       {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
      {Intent::Architecture,
       0.7f,
       "Matched architecture/design keywords",
       {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature",
        "implement", "plan "}},
      {Intent::Exploration,
       0.7f,
       "Matched exploration/understanding keywords",
       {"how does", "how does this work", "where is", "find where", "understand", "explain",
        "document", "show me the"}},
  }};
  return table;
}

// The 0.3 lies below every rule's confidence (0.7 to 0.9). It does not alter the route:
// make_routing_decision treats Unknown alike on either side of the threshold.
IntentClassification unknown(std::string_view reasoning) {
  return {Intent::Unknown, 0.3f, std::string(reasoning), std::nullopt};
}

}  // namespace

IntentClassification FastClassifier::classify_fast(
    const std::vector<types::ChatMessage>& messages) {
  const types::ChatMessage* last_user = types::last_user_message(messages);
  if (last_user == nullptr) return unknown("No user message found");

  const types::MessageContent lowered = types::to_lower_content(last_user->content);
  if (lowered.is_empty()) return unknown("No user message found");

  // The haystack of MessageContent::contains, joined once for all the keyword searches.
  std::string joined;
  // The view may point into `joined` or `lowered`, so both must outlive the search loop.
  const std::string_view haystack = lowered.text_view(joined);

  // "Explain this error" passes Shell, Meta and SimpleCode ("error in" is absent), then stops at
  // Debug's "error" with 0.75; Exploration's "explain" is never tried.
  for (const Rule& rule : rules()) {
    for (std::string_view keyword : rule.keywords) {
      if (haystack.find(keyword) != std::string_view::npos) {
        return {rule.intent, rule.confidence, std::string(rule.reasoning), std::nullopt};
      }
    }
  }
  return unknown("No patterns matched, using default");
}

}  // namespace quillfen::intent
