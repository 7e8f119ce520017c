// HTTP/2 side of a connection (cleartext, prior knowledge), served with an nghttp2 server
// session. Each stream becomes a protocol-neutral Request handled concurrently with the
// connection's other streams.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/handler.hpp"

namespace quillfen::http {

// `buffer` holds the bytes already read, starting with the client preface.
asio::awaitable<void> serve_http2(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
                                  std::shared_ptr<const Handler> handler, SessionLimits limits);

}  // namespace quillfen::http
