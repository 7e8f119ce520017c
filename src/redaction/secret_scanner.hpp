// Finds and replaces secrets in one text: one pass of the match engine over the text, the
// rules' checks on each prefilter match, the allow list, and overlapping finds merged into one
// replacement "[REDACTED:<kind>]". Used by the Redactor for each message text and tool-call
// arguments string. Built once at start-up; read-only and safe to share between threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "redaction/match_engine.hpp"
#include "redaction/rule_set.hpp"

namespace quillfen::redaction {

struct Finding {
  std::size_t rule = 0;  // index into the scanner's rules; rules().at(rule).kind names it
  Span span;
};

// Why the rules did not compile: the rule's kind (or the user's pattern name) and the reason.
struct RuleError {
  std::string kind;
  std::string pattern;
  std::string message;
};

class SecretScanner {
 public:
  // The built-in rules followed by `extra` (user patterns), with literal strings never redacted.
  static Result<SecretScanner, RuleError> create(std::vector<Rule> extra,
                                                  std::vector<std::string> allow);

  // The secrets in `text`, in text order, not overlapping. Where the engine cannot scan, the
  // whole text is returned as one finding of the rule "unscanned" (fail closed).
  std::vector<Finding> find(std::string_view text) const;

  // `text` with each finding replaced by "[REDACTED:<kind>]".
  std::string replace(std::string_view text, const std::vector<Finding>& findings) const;

  const std::vector<Rule>& rules() const { return rules_; }

 private:
  SecretScanner(std::vector<Rule> rules, MatchEngine engine, std::vector<std::string> allow)
      : rules_(std::move(rules)), engine_(std::move(engine)), allow_(std::move(allow)) {}

  bool allowed(std::string_view text, Span span) const;

  std::vector<Rule> rules_;
  MatchEngine engine_;
  std::vector<std::string> allow_;
};

}  // namespace quillfen::redaction
