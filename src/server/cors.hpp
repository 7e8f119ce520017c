// The cross-origin policy applied to every answer, the 404 included: any origin, methods
// GET,POST,OPTIONS, any request header, no credentials. A preflight (OPTIONS carrying
// access-control-request-method) is answered here and never reaches a handler.
#pragma once

#include "http/message.hpp"

namespace quillfen::server {

bool is_preflight(const http::Request& request);
http::Response preflight_response(const http::Request& request);
void add_cors_headers(http::Response& response);

}  // namespace quillfen::server
