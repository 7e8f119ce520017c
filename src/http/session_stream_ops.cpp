#include "http/session_stream_ops.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillfen::http {

asio::awaitable<void> watch_peer_close(boost::beast::tcp_stream& stream, BodyStream& body) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  auto& socket = stream.socket();
  auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, use_tuple);
  if (ec) co_return;  // cancelled: the relay finished first
  char probe;
  ssize_t n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
    body.cancel();
    co_return;
  }
  // The client sent more data (a pipelined request): nothing to watch any more.
  asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
  co_await forever.async_wait(use_tuple);
}

}  // namespace quillfen::http
