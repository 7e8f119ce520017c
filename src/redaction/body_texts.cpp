#include "redaction/body_texts.hpp"

#include <utility>

#include "types/body_splices.hpp"
#include "types/json_text.hpp"

namespace quillfen::redaction {
namespace {

std::optional<std::string> redact_string(const OutboundRedaction& redaction, TextForm form,
                                         std::string_view text, RedactionSummary& summary,
                                         PlaceholderTable* numbered) {
  return form == TextForm::JsonTextString ? redaction.redact_arguments(text, summary, numbered)
                                          : redaction.redact_text(text, summary, numbered);
}

}  // namespace

RewrittenBody rewrite_body_texts(std::string_view body, std::span<const BodyText> texts,
                                 const BodyTextRewrite& rewrite, const OutboundRedaction& redaction,
                                 PlaceholderTable* numbered) {
  RewrittenBody out;
  types::BodySplices splices;
  for (std::size_t index = 0; index < texts.size(); ++index) {
    const BodyText& span = texts[index];
    if (span.form == TextForm::JsonValue) {
      auto redacted =
          redaction.redact_json(body.substr(span.offset, span.length), out.summary, numbered);
      if (redacted) splices.replace(span.offset, span.length, std::move(*redacted));
      continue;
    }
    std::optional<std::string> rewritten;
    if (rewrite) {
      rewritten = rewrite(index, span.text);
      if (rewritten && *rewritten == span.text) rewritten.reset();
    }
    const std::string_view text =
        rewritten ? std::string_view(*rewritten) : std::string_view(span.text);
    auto redacted = redact_string(redaction, span.form, text, out.summary, numbered);
    if (!redacted && !rewritten) continue;
    const std::string_view result = redacted ? std::string_view(*redacted) : text;
    std::string literal;
    literal.reserve(result.size() + 2);
    types::append_json_string(literal, result);
    splices.replace(span.offset, span.length, std::move(literal));
  }
  out.changed_texts = splices.size();
  out.body = splices.empty() ? std::string(body) : splices.apply(body);
  redaction.report(out.summary);
  return out;
}

}  // namespace quillfen::redaction
