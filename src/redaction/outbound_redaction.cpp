/*
 * Puts an optional redactor in front of two kinds of outbound request. A parsed chat request goes
 * through encode(), which redacts, reports and serializes in one call. A request forwarded as
 * bytes goes value by value through the redact_* methods, which only add to the caller's summary,
 * so nothing reaches the sink until the caller runs report().
 */
#include "redaction/outbound_redaction.hpp"

#include "redaction/redactor.hpp"
#include "types/chat_codec.hpp"

namespace quillfen::redaction {

std::string OutboundRedaction::encode(const types::ChatCompletionRequest& request,
                                      PlaceholderTable* numbered) const {
  if (!redactor_) return types::encode_chat_request(request);
  auto outcome = redactor_->redact(request, numbered);
  // The sink may be an empty std::function, and calling one throws std::bad_function_call, so it
  // is tested first.
  if (!outcome.summary.empty() && sink_) sink_(outcome.summary);
  // Both arms are lvalues, so falling back to the original binds a reference and copies nothing.
  return types::encode_chat_request(outcome.request ? *outcome.request : request);
}

std::optional<std::string> OutboundRedaction::redact_text(std::string_view text,
                                                          RedactionSummary& summary,
                                                          PlaceholderTable* numbered) const {
  if (!redactor_) return std::nullopt;
  return redactor_->redact_text(text, summary, numbered);
}

std::optional<std::string> OutboundRedaction::redact_json(std::string_view json,
                                                          RedactionSummary& summary,
                                                          PlaceholderTable* numbered) const {
  if (!redactor_) return std::nullopt;
  return redactor_->redact_json(json, summary, numbered);
}

std::optional<std::string> OutboundRedaction::redact_arguments(std::string_view arguments,
                                                               RedactionSummary& summary,
                                                               PlaceholderTable* numbered) const {
  if (!redactor_) return std::nullopt;
  return redactor_->redact_arguments(arguments, summary, numbered);
}

void OutboundRedaction::report(const RedactionSummary& summary) const {
  if (!summary.empty() && sink_) sink_(summary);
}

}  // namespace quillfen::redaction
