// Writing the original values back over the numbered placeholders in an answer
// (redaction.restore), before the client sees it. The placeholders stand in JSON strings of
// the answer: in message text a secret is written as a JSON string's text (escaped once); in a
// string whose text is itself JSON (tool-call arguments), inside one of its strings (escaped
// twice). A placeholder counts however its characters are written: as they are or as JSON
// escapes ("\u005bREDACTED:...\u005d"), at the depth of its string. A placeholder the request
// did not produce is left as it is. Pure functions on one answer, the same for every protocol
// (answer_strings.hpp says how a string's place is read); the stream form lives in
// event_stream_restorer.hpp.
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

// The same for a piece of a streamed text that a later piece continues: the bytes at the end
// that could still grow into a placeholder (a proper prefix of one, its characters as they are
// or escaped) are not appended; `held` is how many of them there are.
std::size_t restore_placeholders_holding(std::string_view escaped, int depth,
                                         const PlaceholderTable& table, std::string& out,
                                         std::size_t& held);

// A whole JSON answer with its placeholders restored, or nullopt when it holds none that the
// table knows. `restored` counts the replacements. Precondition: none; text that is not JSON
// only has its quoted runs examined.
std::optional<std::string> restore_json_answer(std::string_view body, const PlaceholderTable& table,
                                               std::size_t& restored);

// Whether `escaped` could hold (part of) a placeholder at all: a bracket, or an escape that
// could stand for one. Text without either passes the functions above unchanged.
bool may_hold_placeholder(std::string_view escaped);

}  // namespace quillfen::redaction
