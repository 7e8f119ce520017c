// The body a Messages request is forwarded upstream with: the client's bytes, with only the
// texts that a rewrite (compression) or the redaction changed written anew. Used by the
// Messages handlers after read_messages_request.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "messages/messages_request.hpp"
#include "redaction/body_texts.hpp"
#include "redaction/outbound_redaction.hpp"
#include "redaction/placeholder_table.hpp"

namespace quillfen::messages {

// Called for each text span (never for ToolUseInput) before redaction, with the span's
// decoded text; returns the new text (compressed, say) or nullopt to keep it. `span` is the
// element of request.texts itself, so its address gives its index.
using TextRewrite =
    std::function<std::optional<std::string>(const TextSpan& span, std::string_view text)>;

// body, summary (of the secrets replaced) and changed_texts (spans written anew).
using UpstreamBody = redaction::RewrittenBody;

// For each span of `request.texts`: its text goes through `rewrite` (when given), then the
// redaction (redact_text; redact_json for a tool's input); a span whose value changed is
// replaced by the new JSON string (or JSON text), every other byte of the body is kept. A
// rewrite that returns the text unchanged changes nothing. When nothing changed, the result
// equals request.body. `numbered` (may be null) numbers the placeholders and records them for
// the answer. Reports the summary to the redaction's sink once, when it counts any secret.
UpstreamBody build_upstream_body(const MessagesRequest& request, const TextRewrite& rewrite,
                                 const redaction::OutboundRedaction& redaction,
                                 redaction::PlaceholderTable* numbered);

}  // namespace quillfen::messages
