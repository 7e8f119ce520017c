// Standard base64 (RFC 4648, "+/" alphabet, "=" padding) for inline images: decoding what a
// client sent in a data URL or a Messages image source, and encoding what goes on instead.
// Strict on purpose: a payload that is not exactly base64 is left to the upstream untouched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillfen::images {

// The bytes `text` encodes, or nullopt when it holds any character outside the alphabet, a
// padding character anywhere but at the end, or a length that no encoding has. Padding may be
// left out (some clients drop it).
std::optional<std::string> decode_base64(std::string_view text);

// The padded encoding of `bytes`.
std::string encode_base64(std::string_view bytes);

}  // namespace quillfen::images
