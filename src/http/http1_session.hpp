// HTTP/1.1 side of a connection: reads requests with Beast, hands each to the Handler as a
// protocol-neutral Request, and writes the Response back, whole or as a chunked stream.
// Keep-alive and pipelining are supported; "Expect: 100-continue" is answered when the
// handler asks for the body; a connection whose client went away mid-stream cancels the
// stream at once.
//
// The session is a template over its stream (see session_stream_ops.hpp) so that the fuzz
// targets can drive it in memory; it is compiled once, for beast::tcp_stream, in
// http1_session.cpp. Only a translation unit that serves another stream type includes
// http1_session_impl.hpp.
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
template <class Stream>
asio::awaitable<void> serve_http1(Stream stream, boost::beast::flat_buffer buffer,
                                  std::shared_ptr<const Handler> handler, SessionLimits limits,
                                  ConnectionActivity* activity = nullptr);

extern template asio::awaitable<void> serve_http1(boost::beast::tcp_stream stream,
                                                  boost::beast::flat_buffer buffer,
                                                  std::shared_ptr<const Handler> handler,
                                                  SessionLimits limits,
                                                  ConnectionActivity* activity);

}  // namespace quillfen::http
