// Protocol sniffing over any session stream type (see session_stream_ops.hpp): the part of
// serve_connection that does not depend on the connection being a TCP socket. connection.cpp
// instantiates it for beast::tcp_stream; the fuzz targets' session driver for its in-memory
// stream (it then also includes the sessions' _impl headers).
#pragma once

#include <algorithm>
#include <memory>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/connection_registry.hpp"
#include "http/handler.hpp"
#include "http/http1_session.hpp"
#include "http/http2_session.hpp"
#include "http/session_stream_ops.hpp"

namespace quillfen::http {
namespace connection_detail {

inline constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Protocol { Http1, Http2, None };

// Reads just enough to tell whether the client opened with the HTTP/2 preface. The bytes
// stay in `buffer` for the session that takes over.
template <class Stream>
asio::awaitable<Protocol> sniff(Stream& stream, boost::beast::flat_buffer& buffer,
                                const SessionLimits& limits) {
  for (;;) {
    std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t common = std::min(seen.size(), h2_preface.size());
    if (seen.substr(0, common) != h2_preface.substr(0, common)) co_return Protocol::Http1;
    if (seen.size() >= h2_preface.size()) co_return Protocol::Http2;
    set_deadline(stream, limits.header_timeout);
    auto [ec, n] =
        co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (ec) co_return buffer.size() == 0 ? Protocol::None : Protocol::Http1;
  }
}

}  // namespace connection_detail

// Serves a connection that is already open: HTTP/2 when it opens with the client preface,
// HTTP/1.1 otherwise. `activity` may be null.
template <class Stream>
asio::awaitable<void> serve_stream_connection(Stream stream, std::shared_ptr<const Handler> handler,
                                              SessionLimits limits,
                                              std::shared_ptr<ConnectionActivity> activity) {
  using connection_detail::Protocol;
  boost::beast::flat_buffer buffer(limits.read_buffer_limit_bytes);
  switch (co_await connection_detail::sniff(stream, buffer, limits)) {
    case Protocol::Http2:
      co_await serve_http2(std::move(stream), std::move(buffer), std::move(handler), limits,
                           activity);
      break;
    case Protocol::Http1:
      clear_deadline(stream);
      co_await serve_http1(std::move(stream), std::move(buffer), std::move(handler), limits,
                           activity.get());
      break;
    case Protocol::None:
      break;
  }
}

}  // namespace quillfen::http
