// What the HTTP sessions do to their connection beyond reading and writing it, for the TCP
// connections the server accepts. The session templates (http1_session_impl.hpp,
// http2_session_impl.hpp, connection_impl.hpp) call these unqualified, so another stream type
// (the fuzz targets' in-memory stream) brings its own overloads, found by argument-dependent
// lookup, and the production path keeps direct calls with nothing virtual in between.
//
// A stream type S the sessions accept is an Asio AsyncReadStream and AsyncWriteStream with:
//   set_deadline(S&, std::chrono::seconds)   bound the operations that follow (HTTP/1.1)
//   clear_deadline(S&)                       no bound any more
//   shutdown_send(S&)                        half-close: the peer reads the end of the stream
//   close_stream(S&)                         close both directions
//   watch_peer_close(S&, BodyStream&)        awaitable; cancels the body once the peer closes
//   http2_transport(S&&)                     what the HTTP/2 session reads and writes, itself
//                                            a stream with shutdown_send and close_stream
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/message.hpp"

namespace quillfen::http {

// tcp_stream applies the deadline to every operation until it is changed; one deadline per
// request, not one per operation (each re-arm costs a timerfd_settime call).
inline void set_deadline(boost::beast::tcp_stream& stream, std::chrono::seconds timeout) {
  stream.expires_after(timeout);
}

inline void clear_deadline(boost::beast::tcp_stream& stream) { stream.expires_never(); }

inline void shutdown_send(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

inline void shutdown_send(boost::beast::tcp_stream& stream) { shutdown_send(stream.socket()); }

inline void close_stream(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

inline void close_stream(boost::beast::tcp_stream& stream) { close_stream(stream.socket()); }

// Runs beside the relay of a streamed answer, which cancels it when done. Once the client
// closes its side (or resets), cancels `body` so that the upstream transfer ends at once and
// returns. When the client sends more instead (a pipelined request, whose bytes stay in the
// socket), there is nothing left to watch: it waits until cancelled.
asio::awaitable<void> watch_peer_close(boost::beast::tcp_stream& stream, BodyStream& body);

// The HTTP/2 session keeps its own deadlines (one watchdog per connection), so it works on the
// bare socket without tcp_stream's per-operation timer.
inline asio::ip::tcp::socket http2_transport(boost::beast::tcp_stream&& stream) {
  return stream.release_socket();
}

}  // namespace quillfen::http
