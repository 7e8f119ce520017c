#include "http/connection.hpp"

#include <algorithm>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/http1_session.hpp"
#include "http/http2_session.hpp"

namespace quillfen::http {
namespace {

namespace beast = boost::beast;
constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Protocol { Http1, Http2, None };

// Reads just enough to tell whether the client opened with the HTTP/2 preface. The bytes
// stay in `buffer` for the session that takes over.
asio::awaitable<Protocol> sniff(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                const SessionLimits& limits) {
  for (;;) {
    std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t common = std::min(seen.size(), h2_preface.size());
    if (seen.substr(0, common) != h2_preface.substr(0, common)) co_return Protocol::Http1;
    if (seen.size() >= h2_preface.size()) co_return Protocol::Http2;
    stream.expires_after(limits.header_timeout);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096),
                                                   asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (ec) co_return buffer.size() == 0 ? Protocol::None : Protocol::Http1;
  }
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                       std::shared_ptr<const Handler> handler,
                                       SessionLimits limits) {
  beast::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer(limits.read_buffer_limit_bytes);
  switch (co_await sniff(stream, buffer, limits)) {
    case Protocol::Http2:
      co_await serve_http2(std::move(stream), std::move(buffer), std::move(handler), limits);
      break;
    case Protocol::Http1:
      stream.expires_never();
      co_await serve_http1(std::move(stream), std::move(buffer), std::move(handler), limits);
      break;
    case Protocol::None:
      break;
  }
}

}  // namespace quillfen::http
