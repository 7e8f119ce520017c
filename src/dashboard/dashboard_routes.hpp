// The local dashboard: GET /dashboard answers the page, GET /dashboard/assets/<name> its
// scripts, styles and chart code, all compiled into the binary. The page reads /api/summary
// and /api/history from the same origin; every answer here carries a content security policy
// that lets it load and fetch nothing from any other origin. The router calls this for every
// path under /dashboard, after its privacy guard.
#pragma once

#include <string_view>

#include "http/message.hpp"

namespace quillfen::dashboard {

// True for "/dashboard" and every path under "/dashboard/".
bool is_dashboard_path(std::string_view path);

// The answer for a dashboard path: 200 with the page or an asset for GET and HEAD, 404 for an
// unknown asset, 405 (with "allow") for other methods. Never touches the request body.
http::Response dashboard_handler(const http::Request& request);

}  // namespace quillfen::dashboard
