// A quick yes to "is this one valid JSON text?" for the common case, at about four times the
// speed of a Boost.JSON parse with a handler that keeps nothing (simdjson's vectorised
// validation: 200 KB of pasted code in ~0.13 ms against ~0.45 ms). It never says no: when it
// cannot vouch for a text, the caller asks Boost.JSON, whose answer (and error position) is the
// one Quillfen gives.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillfen::types {

// True when `text` is certainly one JSON value (whitespace around it allowed, UTF-8 valid,
// nesting at most `max_depth`) that Boost.JSON accepts too. False means "ask Boost.JSON":
// the text may be invalid, too large for the fast path, or a number simdjson refuses.
bool certainly_valid_json(std::string_view text, std::size_t max_depth);

}  // namespace quillfen::types
