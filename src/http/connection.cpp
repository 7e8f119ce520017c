#include "http/connection.hpp"

#include <boost/beast/core/tcp_stream.hpp>

#include "http/connection_impl.hpp"

namespace quillfen::http {

// Not a coroutine itself: the socket is set up here and the connection runs in the one
// coroutine frame of serve_stream_connection.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                       std::shared_ptr<const Handler> handler, SessionLimits limits,
                                       std::shared_ptr<ConnectionRegistry> registry) {
  std::shared_ptr<ConnectionActivity> activity;
  if (registry) activity = registry->add(socket.native_handle());
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  return serve_stream_connection(boost::beast::tcp_stream(std::move(socket)), std::move(handler),
                                 limits, std::move(activity));
}

}  // namespace quillfen::http
