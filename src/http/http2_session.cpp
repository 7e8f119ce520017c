// The HTTP/2 session for the connections the server accepts.
#include "http/http2_session_impl.hpp"

namespace quillfen::http {

template asio::awaitable<void> serve_http2(boost::beast::tcp_stream stream,
                                           boost::beast::flat_buffer buffer,
                                           std::shared_ptr<const Handler> handler,
                                           SessionLimits limits,
                                           std::shared_ptr<ConnectionActivity> activity);

}  // namespace quillfen::http
