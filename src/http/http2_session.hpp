// HTTP/2 side of a connection (cleartext, prior knowledge), served with an nghttp2 server
// session. Each stream becomes a protocol-neutral Request handled concurrently with the
// connection's other streams; its Response goes back as HEADERS and DATA frames.
//
// Limits: at most 100 concurrent streams, a header list of SessionLimits::header_limit_bytes
// (a larger one is answered 431 without running the handler), and a connection with no open
// stream that sends nothing for SessionLimits::header_timeout gets GOAWAY and is closed.
// A streamed body is pulled one chunk at a time, only once the previous chunk has been handed
// to the peer's flow-control window, so a client that does not read pauses the upstream.
// RST_STREAM from the client, or the connection going away, cancels the stream's body; a
// body that fails mid-transfer resets its stream with INTERNAL_ERROR.
//
// The session is a template over its stream (see session_stream_ops.hpp) so that the fuzz
// targets can drive it in memory; it is compiled once, for beast::tcp_stream, in
// http2_session.cpp. Only a translation unit that serves another stream type includes
// http2_session_impl.hpp.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/connection_registry.hpp"
#include "http/handler.hpp"

namespace quillfen::http {

// `buffer` holds the bytes already read, starting with the client preface. Returns when the
// connection has ended; never throws for anything the peer does.
// `activity`, when given, is told which streams are in progress.
template <class Stream>
asio::awaitable<void> serve_http2(Stream stream, boost::beast::flat_buffer buffer,
                                  std::shared_ptr<const Handler> handler, SessionLimits limits,
                                  std::shared_ptr<ConnectionActivity> activity = nullptr);

extern template asio::awaitable<void> serve_http2(boost::beast::tcp_stream stream,
                                                  boost::beast::flat_buffer buffer,
                                                  std::shared_ptr<const Handler> handler,
                                                  SessionLimits limits,
                                                  std::shared_ptr<ConnectionActivity> activity);

}  // namespace quillfen::http
