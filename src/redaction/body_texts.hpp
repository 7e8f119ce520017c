// The body of a request forwarded as the client's bytes (the Messages and Responses protocols),
// with only the texts that a rewrite (compression) or the redaction changed written anew. Each
// protocol's reader finds where its texts sit and in which form; this component, which knows no
// protocol, rewrites, redacts and splices them. Used by messages::build_upstream_body and
// responses::build_upstream_body.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "redaction/outbound_redaction.hpp"
#include "redaction/placeholder_table.hpp"
#include "redaction/redaction_summary.hpp"
#include "redaction/unmodelled_strings.hpp"

namespace quillfen::redaction {

// How a text is spelled in the body, which decides how it is scanned and written back.
enum class TextForm {
  ProseString,     // a JSON string whose decoded text is prose: redact_text
  JsonValue,       // a JSON value of any kind kept as JSON (a tool's input): redact_json
  JsonTextString,  // a JSON string whose decoded text is itself JSON text (function-call
                   // arguments): redact_arguments
};

struct BodyText {
  std::size_t offset = 0;  // first byte of the JSON value in the body
  std::size_t length = 0;  // bytes of that JSON value
  TextForm form = TextForm::ProseString;
  std::string_view text;  // the decoded string for the string forms; unused for JsonValue,
                          // whose JSON is body.substr(offset, length)
};

// Called for the text at `index` of a string form before redaction, with its decoded text;
// returns the new text (compressed, say) or nullopt to keep it. Never called for JsonValue.
using BodyTextRewrite =
    std::function<std::optional<std::string>(std::size_t index, std::string_view text)>;

struct RewrittenBody {
  std::string body;
  RedactionSummary summary;
  std::size_t changed_texts = 0;  // texts written anew
};

// For each of `texts`: a string form goes through `rewrite` (when given), then the redaction
// its form names; a text whose value changed is replaced by the new JSON string (or, for
// JsonValue, the new JSON text), every other byte of `body` is kept. A rewrite that returns
// the text unchanged changes nothing. When nothing changed, the result equals `body`.
// `numbered` (may be null) numbers the placeholders and records them for the answer. Reports
// the summary to the redaction's sink once, when it counts any secret.
//
// `unmodelled` (see unmodelled_strings.hpp) are further JSON strings of the body that only the
// redaction reads. All texts are visited in document order, so that a secret's placeholder
// number depends only on what comes before it in the body.
//
// Preconditions: `texts` and `unmodelled` are each in document order, lie inside `body` and do
// not overlap (a violation throws std::logic_error, see types::BodySplices); each text view
// stays valid during the call.
RewrittenBody rewrite_body_texts(std::string_view body, std::span<const BodyText> texts,
                                 const BodyTextRewrite& rewrite, const OutboundRedaction& redaction,
                                 PlaceholderTable* numbered,
                                 std::span<const UnmodelledString> unmodelled = {});

}  // namespace quillfen::redaction
