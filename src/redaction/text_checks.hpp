// Small checks on candidate secrets that a regular expression cannot express: the extent of a
// token, word boundaries (also right after a JSON "\n" escape), Shannon entropy, obvious
// placeholders, the CRC32 checksum of GitHub-style tokens, and the header of a JSON Web Token.
// Used by the rules (rule_set.cpp); all functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillfen::redaction {

using CharClass = bool (*)(char);

bool is_alnum(char c);
bool is_upper_alnum(char c);
bool is_lower_hex(char c);
bool is_hex(char c);
bool is_base64url(char c);          // A-Z a-z 0-9 _ -
bool is_base64(char c);             // A-Z a-z 0-9 + / =
bool is_token_char(char c);         // A-Z a-z 0-9 _ - .
bool is_identifier_char(char c);    // A-Z a-z 0-9 _ - .

// The end of the run of `cls` characters that starts at `pos`.
std::size_t run_end(std::string_view text, std::size_t pos, CharClass cls);

// True when the character before `pos` does not continue a token of class `cls`. A letter that
// ends a backslash escape (the n of "\n") counts as a boundary, so a token right after an
// escaped line break in JSON text is still found.
bool starts_token(std::string_view text, std::size_t pos, CharClass cls);

// Shannon entropy in bits per character.
double entropy_bits(std::string_view value);

// Obvious stand-ins rather than secrets: "changeme", "${VAR}", "<your-key>", "xxxx", "****",
// "example" and the like (case-insensitive).
bool is_placeholder(std::string_view value);

// GitHub-style checksum: the last 6 characters are the CRC32 of the 30 characters after the
// 4-character prefix, in base 62 (0-9A-Za-z), zero-padded. `token` is the whole 40-character token.
bool has_valid_crc32_suffix(std::string_view token);
// The 6 base-62 characters of that checksum for `entropy` (used to build test tokens too).
void crc32_base62(std::string_view entropy, char out[6]);

// Decodes unpadded base64url; false on a character outside the alphabet.
bool decode_base64url(std::string_view in, std::string& out);

}  // namespace quillfen::redaction
