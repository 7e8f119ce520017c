#include "server/chat_handler.hpp"

namespace quillfen::server {

boost::asio::awaitable<http::Response> chat_completions_handler(std::shared_ptr<const AppState>,
                                                                http::Request&) {
  co_return http::Response::empty(501);
}

}  // namespace quillfen::server
