// The cross-origin policy applied to every answer, the 404 included: methods GET,POST,OPTIONS,
// any request header, no credentials. The allowed origins come from
// server.cors-allowed-origins: "*" (the default) lets any web page read the answers; with a
// list of origins only those get the allow-origin header (their own origin echoed, with
// "vary: origin"), and preflights from any other origin are refused with a 403, so a page on
// another site can neither read /stats nor send a JSON chat request. A preflight (OPTIONS
// carrying access-control-request-method) is answered here and never reaches a handler.
#pragma once

#include <string>
#include <vector>

#include "http/message.hpp"

namespace quillfen::server {

class CorsPolicy {
 public:
  explicit CorsPolicy(const std::vector<std::string>& allowed_origins);

  static bool is_preflight(const http::Request& request);
  http::Response preflight_response(const http::Request& request) const;
  void add_headers(const http::Request& request, http::Response& response) const;

 private:
  // The allow-origin value for this request, or empty when none is given.
  std::string allow_origin_value(const http::Request& request) const;

  bool any_origin_ = false;
  std::vector<std::string> origins_;  // lower-cased, without a trailing slash
};

}  // namespace quillfen::server
