// HTTP/1.1 side of a connection: reads requests with Beast, hands each to the Handler as a
// protocol-neutral Request, and writes the Response back, whole or as a chunked stream.
// Keep-alive and pipelining are supported; "Expect: 100-continue" is answered when the
// handler asks for the body; a connection whose client went away mid-stream cancels the
// stream at once.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/connection_registry.hpp"
#include "http/handler.hpp"

namespace quillfen::http {

// `buffer` holds bytes already read from the connection (the protocol sniffing). `activity`,
// when given, is told which requests are in progress; while the server drains, the connection
// is closed after the answer in progress.
asio::awaitable<void> serve_http1(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
                                  std::shared_ptr<const Handler> handler, SessionLimits limits,
                                  ConnectionActivity* activity = nullptr);

}  // namespace quillfen::http
