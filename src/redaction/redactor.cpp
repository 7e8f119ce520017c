#include "redaction/redactor.hpp"

#include <fmt/format.h>

namespace quillfen::redaction {
namespace {

// Replaces the secrets of one string in place; counts them into `summary`. A copy of the
// request is made the first time something is found (`copy` then holds it).
class RequestRewriter {
 public:
  RequestRewriter(const SecretScanner& scanner, RedactionSummary& summary)
      : scanner_(scanner), summary_(summary) {}

  // Scans `text`; returns the replacement when it held secrets.
  std::optional<std::string> rewrite(std::string_view text) {
    auto findings = scanner_.find(text);
    if (findings.empty()) return std::nullopt;
    for (const Finding& f : findings) summary_.add(scanner_.rules()[f.rule].kind);
    return scanner_.replace(text, findings);
  }

 private:
  const SecretScanner& scanner_;
  RedactionSummary& summary_;
};

// Where a string sits in the request: message index, then which string of that message.
struct Location {
  std::size_t message = 0;
  enum class Field { Text, Part, Arguments } field = Field::Text;
  std::size_t index = 0;  // part or tool call index
};

void put(types::ChatCompletionRequest& request, const Location& at, std::string text) {
  types::ChatMessage& m = request.messages[at.message];
  switch (at.field) {
    case Location::Field::Text:
      m.content = types::MessageContent(std::move(text));
      break;
    case Location::Field::Part: {
      std::vector<types::ContentPart> parts = m.content.parts();
      std::get<types::TextPart>(parts[at.index]).text = std::move(text);
      m.content = types::MessageContent(std::move(parts));
      break;
    }
    case Location::Field::Arguments:
      (*m.tool_calls)[at.index].function.arguments = std::move(text);
      break;
  }
}

}  // namespace

Result<Redactor, std::string> Redactor::create(const config::RedactionConfig& config) {
  std::vector<Rule> extra;
  for (const auto& p : config.extra_patterns) extra.push_back(custom_rule(p.name, p.regex));
  auto scanner = SecretScanner::create(std::move(extra), config.allow);
  if (!scanner) {
    const RuleError& e = scanner.error();
    return fail(fmt::format("redaction.extra_patterns: the regex of `{}` does not compile: {}",
                            e.kind, e.message));
  }
  return Redactor(std::move(*scanner));
}

Redactor::Outcome Redactor::redact(const types::ChatCompletionRequest& request) const {
  Outcome outcome;
  RequestRewriter rewriter(scanner_, outcome.summary);
  std::vector<std::pair<Location, std::string>> replacements;
  const auto visit = [&](std::string_view text, Location at) {
    if (auto replaced = rewriter.rewrite(text)) replacements.emplace_back(at, std::move(*replaced));
  };
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const types::ChatMessage& m = request.messages[i];
    if (m.content.is_text()) {
      visit(m.content.text(), Location{i, Location::Field::Text, 0});
    } else {
      const auto& parts = m.content.parts();
      for (std::size_t p = 0; p < parts.size(); ++p) {
        if (const auto* text = std::get_if<types::TextPart>(&parts[p])) {
          visit(text->text, Location{i, Location::Field::Part, p});
        }
      }
    }
    if (m.tool_calls) {
      for (std::size_t c = 0; c < m.tool_calls->size(); ++c) {
        visit((*m.tool_calls)[c].function.arguments, Location{i, Location::Field::Arguments, c});
      }
    }
  }
  if (replacements.empty()) return outcome;
  outcome.request = request;
  for (auto& [at, text] : replacements) put(*outcome.request, at, std::move(text));
  return outcome;
}

}  // namespace quillfen::redaction
