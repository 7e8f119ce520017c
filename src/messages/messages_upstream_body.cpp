#include "messages/messages_upstream_body.hpp"

#include <string_view>
#include <utility>

#include "messages/body_splices.hpp"
#include "types/json_text.hpp"

namespace quillfen::messages {

UpstreamBody build_upstream_body(const MessagesRequest& request, const TextRewrite& rewrite,
                                 const redaction::OutboundRedaction& redaction,
                                 redaction::PlaceholderTable* numbered) {
  UpstreamBody out;
  BodySplices splices;
  const std::string_view body = request.body;
  for (const TextSpan& span : request.texts) {
    if (span.source == TextSource::ToolUseInput) {
      auto redacted =
          redaction.redact_json(body.substr(span.offset, span.length), out.summary, numbered);
      if (redacted) splices.replace(span.offset, span.length, std::move(*redacted));
      continue;
    }
    std::optional<std::string> rewritten;
    if (rewrite) {
      rewritten = rewrite(span, span.text);
      if (rewritten && *rewritten == span.text) rewritten.reset();
    }
    const std::string_view text =
        rewritten ? std::string_view(*rewritten) : std::string_view(span.text);
    auto redacted = redaction.redact_text(text, out.summary, numbered);
    if (!redacted && !rewritten) continue;
    std::string literal;
    const std::string_view result = redacted ? std::string_view(*redacted) : text;
    literal.reserve(result.size() + 2);
    types::append_json_string(literal, result);
    splices.replace(span.offset, span.length, std::move(literal));
  }
  out.changed_texts = splices.size();
  out.body = splices.empty() ? request.body : splices.apply(body);
  redaction.report(out.summary);
  return out;
}

}  // namespace quillfen::messages
