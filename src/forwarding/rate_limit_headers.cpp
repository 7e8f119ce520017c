#include "forwarding/rate_limit_headers.hpp"

#include <boost/beast/core/string.hpp>

namespace quillfen::forwarding {

bool is_rate_limit_header(std::string_view name) {
  constexpr std::string_view prefix = "x-ratelimit-";
  if (boost::beast::iequals(name, "retry-after") || boost::beast::iequals(name, "retry-after-ms")) {
    return true;
  }
  return name.size() > prefix.size() &&
         boost::beast::iequals(name.substr(0, prefix.size()), prefix);
}

void copy_rate_limit_headers(const http::Headers& upstream, http::Headers& out) {
  for (const auto& header : upstream) {
    if (is_rate_limit_header(header.first)) out.push_back(header);
  }
}

}  // namespace quillfen::forwarding
