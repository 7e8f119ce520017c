// The HTTP/1.1 session for the connections the server accepts.
#include "http/http1_session_impl.hpp"

namespace quillfen::http {

template asio::awaitable<void> serve_http1(boost::beast::tcp_stream stream,
                                           boost::beast::flat_buffer buffer,
                                           std::shared_ptr<const Handler> handler,
                                           SessionLimits limits, ConnectionActivity* activity);

}  // namespace quillfen::http
