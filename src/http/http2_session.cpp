#include "http/http2_session.hpp"

namespace quillfen::http {

asio::awaitable<void> serve_http2(boost::beast::tcp_stream stream, boost::beast::flat_buffer,
                                  std::shared_ptr<const Handler>, SessionLimits) {
  boost::beast::error_code ignored;
  stream.socket().close(ignored);
  co_return;
}

}  // namespace quillfen::http
