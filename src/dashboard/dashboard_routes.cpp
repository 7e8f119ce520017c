#include "dashboard/dashboard_routes.hpp"

#include <string>

#include "dashboard/dashboard_assets.hpp"

namespace quillfen::dashboard {
namespace {

constexpr std::string_view page_path = "/dashboard";
constexpr std::string_view assets_prefix = "/dashboard/assets/";

// Scripts, styles, images and fetches from this origin only; no inline script or style, no
// framing by other pages, no form posts, no <base> rewrites.
constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

void add_security_headers(http::Response& response) {
  response.headers.emplace_back("content-security-policy", std::string(content_security_policy));
  response.headers.emplace_back("x-content-type-options", "nosniff");
  response.headers.emplace_back("x-frame-options", "DENY");
  response.headers.emplace_back("referrer-policy", "no-referrer");
}

http::Response asset_response(const DashboardAsset& asset, std::string_view cache_control) {
  http::Response response{
      200, {{"content-type", std::string(asset.content_type)}}, std::string(asset.bytes)};
  response.headers.emplace_back("cache-control", std::string(cache_control));
  return response;
}

http::Response not_found() { return http::Response::text(404, "not found\n"); }

http::Response routed(std::string_view path) {
  if (path == page_path || path == "/dashboard/") {
    const auto page = find_dashboard_asset(page_asset_name);
    // The page is always compiled in; its absence is a build fault, answered as such.
    if (!page) return http::Response::text(500, "dashboard page missing from this build\n");
    // The page shows live data: never kept by a cache.
    return asset_response(*page, "no-store");
  }
  if (!path.starts_with(assets_prefix)) return not_found();
  const std::string_view name = path.substr(assets_prefix.size());
  if (name == page_asset_name) return not_found();  // the page has one address only
  const auto asset = find_dashboard_asset(name);
  if (!asset) return not_found();
  // Asset names are not versioned: a browser revalidates them, so a new binary's files are
  // picked up on the next load.
  return asset_response(*asset, "no-cache");
}

}  // namespace

bool is_dashboard_path(std::string_view path) {
  return path == page_path || path.starts_with("/dashboard/");
}

http::Response dashboard_handler(const http::Request& request) {
  http::Response response = request.method == "GET" || request.method == "HEAD"
                                ? routed(request.path())
                                : http::Response::text(405, "method not allowed\n");
  if (response.status == 405) response.headers.emplace_back("allow", "GET, HEAD");
  add_security_headers(response);
  return response;
}

}  // namespace quillfen::dashboard
