/*
 * Recognises rate-limit headers by two full names and two prefixes, ignoring case, and appends the
 * matching upstream headers to a list, leaving its existing entries in place.
 */
#include "forwarding/rate_limit_headers.hpp"

#include <boost/beast/core/string.hpp>

namespace quillfen::forwarding {

bool is_rate_limit_header(std::string_view name) {
  if (boost::beast::iequals(name, "retry-after") || boost::beast::iequals(name, "retry-after-ms")) {
    return true;
  }
  auto has_prefix = [name](std::string_view prefix) {
    // Strictly longer: a bare "x-ratelimit-" with nothing after it does not count.
    return name.size() > prefix.size() &&
           boost::beast::iequals(name.substr(0, prefix.size()), prefix);
  };
  // The OpenAI family's names and the Messages API's.
  return has_prefix("x-ratelimit-") || has_prefix("anthropic-ratelimit-");
}

void copy_rate_limit_headers(const http::Headers& upstream, http::Headers& out) {
  for (const auto& header : upstream) {
    if (is_rate_limit_header(header.first)) out.push_back(header);
  }
}

}  // namespace quillfen::forwarding
