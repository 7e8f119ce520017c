#include "redaction/outbound_redaction.hpp"

#include "redaction/redactor.hpp"
#include "types/chat_codec.hpp"

namespace quillfen::redaction {

std::string OutboundRedaction::encode(const types::ChatCompletionRequest& request,
                                      PlaceholderTable* numbered) const {
  if (!redactor_) return types::encode_chat_request(request);
  auto outcome = redactor_->redact(request, numbered);
  if (!outcome.summary.empty() && sink_) sink_(outcome.summary);
  return types::encode_chat_request(outcome.request ? *outcome.request : request);
}

}  // namespace quillfen::redaction
