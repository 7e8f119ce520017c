#include "server/cors.hpp"

namespace quillfen::server {

bool is_preflight(const http::Request& request) {
  return request.method == "OPTIONS" && request.header("access-control-request-method").has_value();
}

http::Response preflight_response(const http::Request&) {
  http::Response res = http::Response::empty(200);
  res.headers.emplace_back("access-control-allow-origin", "*");
  res.headers.emplace_back("access-control-allow-methods", "GET,POST,OPTIONS");
  res.headers.emplace_back("access-control-allow-headers", "*");
  return res;
}

void add_cors_headers(http::Response& response) {
  response.headers.emplace_back("access-control-allow-origin", "*");
}

}  // namespace quillfen::server
