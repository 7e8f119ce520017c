// Low-level JSON text helpers shared by the chat codec: string escaping, number text without
// exponent, and compaction of a value's source text. They append to a caller's buffer so that a
// whole request body is built in one allocation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillfen::types {

// Appends `text` as a JSON string literal: quotes, backslashes and control characters escaped
// (\n \t \r \b \f, others as \u00XX); every other byte, non-ASCII UTF-8 included, copied as is.
void append_json_string(std::string& out, std::string_view text);

// Appends the shortest decimal text that reads back as the same value, in fixed notation
// (1e-7f gives "0.0000001", 1e20f gives "100000000000000000000"). Precondition: finite value.
void append_fixed_shortest(std::string& out, float value);
void append_fixed_shortest(std::string& out, double value);

// Appends the JSON value that starts at `start` in `text` (already known to be valid JSON) with
// the whitespace between tokens removed; everything else, string escapes and number spellings
// included, is copied byte for byte. Returns the offset just past the value.
std::size_t append_compact_value(std::string& out, std::string_view text, std::size_t start);

// The decoded text of a JSON string literal's body (the bytes between its quotes): escapes
// resolved, \u surrogate pairs joined into UTF-8, a lone surrogate read as U+FFFD.
// Precondition: `body` comes from valid JSON.
std::string decode_json_string(std::string_view body);

// Whether `text` is a JSON number whose value is zero ("0", "0.0", "-0", "0e5"); false for
// anything else, including a string "0".
bool is_json_zero(std::string_view text);

}  // namespace quillfen::types
