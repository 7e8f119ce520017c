/*
 * Decides which browser origins may read the answers. The constructor sorts the configured list
 * into a wildcard flag and normalised origins; allow_origin_value matches a request against them,
 * and both the preflight answer and the headers of ordinary answers are built from its result,
 * where an empty string means not allowed.
 */
#include "server/cors.hpp"

#include <algorithm>
#include <cctype>

namespace quillfen::server {
namespace {

// Origins compare case-blind (scheme and host are), without a trailing slash.
std::string normalised_origin(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  std::string out(origin);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

CorsPolicy::CorsPolicy(const std::vector<std::string>& allowed_origins) {
  for (const auto& origin : allowed_origins) {
    if (origin == "*") {
      // One "*" anywhere in the list opens it to all origins, whatever else is listed.
      any_origin_ = true;
    } else {
      origins_.push_back(normalised_origin(origin));
    }
  }
}

bool CorsPolicy::is_preflight(const http::Request& request) {
  // A plain OPTIONS request without this header is not a preflight.
  return request.method == "OPTIONS" && request.header("access-control-request-method").has_value();
}

std::string CorsPolicy::allow_origin_value(const http::Request& request) const {
  if (any_origin_) return "*";
  auto origin = request.header("origin");
  if (!origin) return {};
  const std::string wanted = normalised_origin(*origin);
  if (std::find(origins_.begin(), origins_.end(), wanted) == origins_.end()) return {};
  // Returns the origin as the client spelled it, not the normalised form, because browsers compare
  // the header with their own origin exactly.
  return std::string(*origin);
}

http::Response CorsPolicy::preflight_response(const http::Request& request) const {
  std::string allowed = allow_origin_value(request);
  if (allowed.empty()) {
    http::Response refused = http::Response::empty(403);
    refused.headers.emplace_back("vary", "origin");
    return refused;
  }
  http::Response res = http::Response::empty(200);
  res.headers.emplace_back("access-control-allow-origin", std::move(allowed));
  res.headers.emplace_back("access-control-allow-methods", "GET,POST,OPTIONS");
  res.headers.emplace_back("access-control-allow-headers", "*");
  if (!any_origin_) res.headers.emplace_back("vary", "origin");
  return res;
}

void CorsPolicy::add_headers(const http::Request& request, http::Response& response) const {
  std::string allowed = allow_origin_value(request);
  if (!allowed.empty()) response.headers.emplace_back("access-control-allow-origin", std::move(allowed));
  // Added even when the origin is refused or missing, so that a shared HTTP cache does not reuse
  // that answer for an allowed origin.
  if (!any_origin_) response.headers.emplace_back("vary", "origin");
}

}  // namespace quillfen::server
