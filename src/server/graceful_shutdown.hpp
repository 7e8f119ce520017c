// Graceful shutdown: on SIGINT or SIGTERM the listener closes (new connections are refused),
// connections without a request in progress are closed, and requests and streams in flight get
// up to the grace period to finish; whatever is still open then is cut. One INFO line marks the
// start of the drain and one its end, with the number of connections cut. A second signal ends
// the process at once (status 128 + the signal number). Used by Server::run.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include "http/connection_registry.hpp"

namespace quillfen::server {

// Waits for the first signal of `signals`, then drains; completes when the drain is over (the
// caller then stops the runtime). Runs on the acceptor's executor. grace_secs is the configured
// value, shown in the log line; grace is its saturated duration.
boost::asio::awaitable<void> drain_on_signal(boost::asio::signal_set& signals,
                                             boost::asio::ip::tcp::acceptor& acceptor,
                                             http::ConnectionRegistry& registry,
                                             std::chrono::milliseconds grace,
                                             std::uint64_t grace_secs);

}  // namespace quillfen::server
