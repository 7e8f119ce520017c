#include "server/graceful_shutdown.hpp"

#include <csignal>
#include <cstdlib>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/logging.hpp"

namespace quillfen::server {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// How often the drain looks for connections that finished their last answer.
constexpr std::chrono::milliseconds poll_interval{50};
// After the cut, how long the cut connections get to end on their own threads.
constexpr int cut_settle_polls = 20;

std::string signal_name(int signo) {
  if (signo == SIGINT) return "SIGINT";
  if (signo == SIGTERM) return "SIGTERM";
  return "signal " + std::to_string(signo);
}

asio::awaitable<void> pause(asio::steady_timer& timer) {
  timer.expires_after(poll_interval);
  co_await timer.async_wait(use_tuple);
}

}  // namespace

asio::awaitable<void> drain_on_signal(asio::signal_set& signals, asio::ip::tcp::acceptor& acceptor,
                                      http::ConnectionRegistry& registry,
                                      std::chrono::milliseconds grace, std::uint64_t grace_secs) {
  auto [ec, signo] = co_await signals.async_wait(use_tuple);
  if (ec) co_return;
  // A second signal does not wait for anything.
  signals.async_wait([](const boost::system::error_code& error, int again) {
    if (!error) std::_Exit(128 + again);
  });

  auto& log = logging::logger(logging::target_server);
  log.info("Received {}: no longer accepting connections, draining {} open connection(s) for up "
           "to {}s",
           signal_name(signo), registry.size(), grace_secs);
  boost::system::error_code ignored;
  acceptor.close(ignored);
  registry.start_drain();

  asio::steady_timer deadline(acceptor.get_executor());
  deadline.expires_after(grace);  // Asio saturates: a huge grace never overflows
  asio::steady_timer timer(acceptor.get_executor());
  while (registry.size() > 0 && Clock::now() < deadline.expiry()) {
    co_await pause(timer);
    registry.close_idle();  // connections whose last answer went out meanwhile
  }
  const std::size_t cut = registry.close_all();
  for (int i = 0; i < cut_settle_polls && registry.size() > 0; ++i) co_await pause(timer);
  log.info("Drain finished: {} connection(s) cut", cut);
}

}  // namespace quillfen::server
