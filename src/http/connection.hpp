// Serves one accepted connection: a connection that opens with the HTTP/2 client preface is
// served as HTTP/2 (prior knowledge), any other as HTTP/1.1.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connection_registry.hpp"
#include "http/handler.hpp"

namespace quillfen::http {

// With a registry, the connection is registered there for its whole life (graceful shutdown).
// The socket is registered and set up when this is called; the returned coroutine serves it.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                       std::shared_ptr<const Handler> handler, SessionLimits limits,
                                       std::shared_ptr<ConnectionRegistry> registry = nullptr);

}  // namespace quillfen::http
