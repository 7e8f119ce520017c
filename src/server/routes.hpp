// The route table: exact paths, every method accepted by each route, 404 with an empty body
// for anything else, and the cross-origin policy around all of it.
#pragma once

#include <memory>

#include "http/handler.hpp"
#include "server/app_state.hpp"

namespace quillfen::server {

http::Handler make_router(std::shared_ptr<const AppState> state);

// The three small endpoints; bodies with keys in ascending order.
http::Response health_handler();
http::Response models_handler(const AppState& state);
http::Response stats_handler(const AppState& state);

}  // namespace quillfen::server
