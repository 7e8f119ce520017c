/*
 * Describes the text spans of a parsed request as redaction::BodyText entries and hands them, with
 * the client's body, to redaction::rewrite_body_texts, which does the rewriting.
 */
#include "messages/messages_upstream_body.hpp"

#include <vector>

namespace quillfen::messages {

UpstreamBody build_upstream_body(const MessagesRequest& request, const TextRewrite& rewrite,
                                 const redaction::OutboundRedaction& redaction,
                                 redaction::PlaceholderTable* numbered) {
  std::vector<redaction::BodyText> texts;
  texts.reserve(request.texts.size());
  for (const TextSpan& span : request.texts) {
    // Entries keep the order of request.texts, so an index given to by_index names the same span
    // in both lists. A tool's input stands in the body as a JSON value, not as a string.
    texts.push_back(redaction::BodyText{span.offset, span.length,
                                        span.source == TextSource::ToolUseInput
                                            ? redaction::TextForm::JsonValue
                                            : redaction::TextForm::ProseString,
                                        span.text});
  }
  // Stays empty when no rewrite is given.
  redaction::BodyTextRewrite by_index;
  if (rewrite) {
    // The span itself, not a copy: callers find its index from its address.
    by_index = [&](std::size_t index, std::string_view text) {
      return rewrite(request.texts[index], text);
    };
  }
  return redaction::rewrite_body_texts(request.body, texts, by_index, redaction, numbered,
                                       request.unmodelled);
}

}  // namespace quillfen::messages
