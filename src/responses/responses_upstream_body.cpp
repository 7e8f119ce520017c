/*
 * Describes a request's texts to the redaction code, which builds the upstream body from the
 * client's bytes. The caller's rewrite is wrapped so that it is asked about permitted sources
 * alone.
 */
#include "responses/responses_upstream_body.hpp"

#include <vector>

namespace quillfen::responses {
namespace {

// Texts refused here are still listed for redaction; they just never reach the caller's rewrite.
bool may_rewrite(TextSource source) {
  return source != TextSource::FunctionCallArguments && source != TextSource::OutputText;
}

}  // namespace

UpstreamBody build_upstream_body(const ResponsesRequest& request, const TextRewrite& rewrite,
                                 const redaction::OutboundRedaction& redaction,
                                 redaction::PlaceholderTable* numbered) {
  std::vector<redaction::BodyText> texts;
  texts.reserve(request.texts.size());
  // One entry per span, in the same order, because the callback below uses the index to find its
  // span again.
  for (const TextSpan& span : request.texts) {
    texts.push_back(redaction::BodyText{span.offset, span.length,
                                        span.source == TextSource::FunctionCallArguments
                                            ? redaction::TextForm::JsonTextString
                                            : redaction::TextForm::ProseString,
                                        span.text});
  }
  redaction::BodyTextRewrite by_index;
  if (rewrite) {
    // Captures by reference, so it must not be kept beyond this call.
    by_index = [&](std::size_t index, std::string_view text) -> std::optional<std::string> {
      const TextSpan& span = request.texts[index];
      if (!may_rewrite(span.source)) return std::nullopt;
      return rewrite(span, text);
    };
  }
  return redaction::rewrite_body_texts(request.body, texts, by_index, redaction, numbered,
                                       request.unmodelled);
}

}  // namespace quillfen::responses
