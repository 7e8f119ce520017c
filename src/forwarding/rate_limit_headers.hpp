// The upstream answer headers that tell a client how to pace itself: retry-after,
// retry-after-ms and every x-ratelimit-* and anthropic-ratelimit-* header. Every path that
// relays an upstream answer (bypass, routed, streamed) copies them, so that clients back off as the upstream asks
// instead of retrying blindly or giving up at once.
#pragma once

#include <string_view>

#include "http/message.hpp"

namespace quillfen::forwarding {

// Whether a header name (compared case-blind) is one of the rate-limit headers.
bool is_rate_limit_header(std::string_view name);

// Appends the rate-limit headers of `upstream` to `out`, names and values unchanged, in their
// order (a header given twice is copied twice).
void copy_rate_limit_headers(const http::Headers& upstream, http::Headers& out);

}  // namespace quillfen::forwarding
