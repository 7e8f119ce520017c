// The strings of a request body that no protocol reader collected: tool definitions and their
// schemas, metadata, hosted-tool inputs, search results, reasoning summaries, members added to
// an API after this reader was written. Redaction scans them too, so that a string leaves the
// machine unscanned only when it is opaque by nature and would break if touched:
//   - identifiers, type tags, enumerated fields, function and tool names (a placeholder there
//     would break the call);
//   - signatures and encrypted content, and thinking blocks whole (their signature covers
//     their text);
//   - inline binary data: data URLs and long runs of base64 (images, documents, audio).
// Used by the Messages and Responses upstream bodies, whose bytes are forwarded as the client
// wrote them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "types/json_span_walker.hpp"

namespace quillfen::redaction {

struct UnmodelledString {
  types::JsonSpan value;  // the string literal, quotes included
  std::string key;        // the member name it is the value of; empty in an array
};

// Every string value of the walked body, in document order, that is neither opaque nor inside
// a value the protocol reader collected. `collected` holds the offsets of those values in
// ascending order; a collected value is skipped whole (a tool input collected as JSON, say).
std::vector<UnmodelledString> unmodelled_strings(const types::JsonSpanWalker& walker,
                                                 std::span<const std::size_t> collected);

// The same, with the collected values given as the reader's text spans (anything with an
// `offset` member).
template <typename Spans>
std::vector<UnmodelledString> unmodelled_strings_besides(const types::JsonSpanWalker& walker,
                                                         const Spans& collected) {
  std::vector<std::size_t> offsets;
  offsets.reserve(collected.size());
  for (const auto& span : collected) offsets.push_back(span.offset);
  std::sort(offsets.begin(), offsets.end());
  return unmodelled_strings(walker, offsets);
}

}  // namespace quillfen::redaction
