/*
 * Turns the engine's raw matches into ordered, non-overlapping secret spans and writes a marker
 * over each. A rule's position in the list serves as the engine's pattern id, the index stored in
 * a Finding and the precedence where spans overlap, so the order set in create() must not change
 * afterwards. find() runs a match through its rule's check, the escape trim and the allow list
 * before it sorts and merges. replace() depends on that order.
 */
#include "redaction/secret_scanner.hpp"

#include <algorithm>

namespace quillfen::redaction {
namespace {

// A span must not end inside a backslash escape of JSON-encoded text (tool-call arguments):
// the replacement would leave a dangling backslash behind.
Span trimmed_escape(std::string_view text, Span span) {
  while (span.end > span.begin && text[span.end - 1] == '\\') --span.end;
  // A span of nothing but backslashes comes back empty, and find() drops it.
  return span;
}

}  // namespace

Result<SecretScanner, RuleError> SecretScanner::create(std::vector<Rule> extra,
                                                       std::vector<std::string> allow) {
  std::vector<Rule> rules = builtin_rules();
  for (Rule& r : extra) rules.push_back(std::move(r));
  // The last rule stands for a text the engine could not scan.
  rules.push_back(Rule{"unscanned", "", false, nullptr});

  std::vector<PatternSpec> patterns;
  // Stops one short, so the rule without pattern or check never reaches the engine and ids equal
  // rule indices.
  for (std::size_t i = 0; i + 1 < rules.size(); ++i) {
    patterns.push_back(PatternSpec{rules[i].pattern, rules[i].caseless});
  }
  auto engine = MatchEngine::compile(patterns);
  if (!engine) {
    // An index past the patterns is clamped to the last rule instead of running off the list.
    const Rule& bad = rules.at(std::min(engine.error().index, rules.size() - 1));
    return fail(RuleError{bad.kind, bad.pattern, engine.error().message});
  }
  std::erase_if(allow, [](const std::string& s) { return s.empty(); });
  return SecretScanner(std::move(rules), std::move(*engine), std::move(allow));
}

bool SecretScanner::allowed(std::string_view text, Span span) const {
  for (const std::string& literal : allow_) {
    // Any occurrence of the literal that covers the whole span.
    std::size_t from = span.end >= literal.size() ? span.end - literal.size() : 0;
    // The search starts at the first position from which the literal still reaches span.end. For a
    // 10-character literal and span 20..28 that is 18, so a hit at 18, 19 or 20 covers the span.
    const std::size_t found = text.find(literal, from);
    if (found != std::string_view::npos && found <= span.begin &&
        found + literal.size() >= span.end) {
      return true;
    }
  }
  return false;
}

std::vector<Finding> SecretScanner::find(std::string_view text) const {
  std::vector<RawMatch> matches;
  if (!engine_.scan(text, matches)) return {Finding{rules_.size() - 1, Span{0, text.size()}}};
  if (matches.empty()) return {};

  std::vector<Finding> candidates;
  for (const RawMatch& m : matches) {
    const Rule& rule = rules_[m.id];
    auto span = rule.check(text, Span{m.begin, m.end});
    if (!span) continue;
    Span s = trimmed_escape(text, *span);
    if (s.end <= s.begin || allowed(text, s)) continue;
    candidates.push_back(Finding{m.id, s});
  }
  if (candidates.empty()) return {};

  // Overlapping finds become one; the earliest rule in the list names it.
  std::sort(candidates.begin(), candidates.end(), [](const Finding& a, const Finding& b) {
    return a.span.begin != b.span.begin ? a.span.begin < b.span.begin : a.rule < b.rule;
  });
  std::vector<Finding> merged;
  for (const Finding& f : candidates) {
    // Spans 0..10 of rule 3 and 6..14 of rule 1 become 0..14 of rule 1. Spans that only touch,
    // such as 0..5 and 5..9, stay separate.
    if (!merged.empty() && f.span.begin < merged.back().span.end) {
      Finding& last = merged.back();
      last.span.end = std::max(last.span.end, f.span.end);
      last.rule = std::min(last.rule, f.rule);
    } else {
      merged.push_back(f);
    }
  }
  return merged;
}

std::string SecretScanner::replace(std::string_view text,
                                   const std::vector<Finding>& findings) const {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const Finding& f : findings) {
    // Needs ascending, disjoint findings: with a begin before pos the unsigned difference would
    // wrap.
    out.append(text.substr(pos, f.span.begin - pos));
    out.append("[REDACTED:");
    out.append(rules_[f.rule].kind);
    out.push_back(']');
    pos = f.span.end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace quillfen::redaction
