// Writing the original values back over the numbered placeholders in an answer
// (redaction.restore), before the client sees it. The placeholders stand in JSON strings of
// the answer: in message content a secret is written as a JSON string's text (escaped once);
// in the value of an `arguments` member, whose text is itself JSON, inside one of its strings
// (escaped twice). A placeholder the request did not produce is left as it is. Pure functions
// on one answer; the stream form lives in event_stream_restorer.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "redaction/placeholder_table.hpp"

namespace quillfen::redaction {

// Appends `escaped` (raw bytes of a JSON string literal's body, or a piece of one) to `out`
// with each known placeholder replaced by its secret JSON-escaped `depth` times; returns how
// many were replaced.
std::size_t restore_placeholders(std::string_view escaped, int depth, const PlaceholderTable& table,
                                 std::string& out);

// A whole JSON answer with its placeholders restored, or nullopt when it holds none that the
// table knows. `restored` counts the replacements. Precondition: none; text that is not JSON
// only has its quoted runs examined.
std::optional<std::string> restore_json_answer(std::string_view body, const PlaceholderTable& table,
                                               std::size_t& restored);

}  // namespace quillfen::redaction
