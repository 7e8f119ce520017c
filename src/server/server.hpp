// Server: turns the loaded configuration into the running HTTP service. create() checks the
// bind address and builds the shared state; run() binds and serves until the process ends.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "server/app_state.hpp"
#include "server/runtime.hpp"

namespace quillfen::server {

// A literal socket address: "IPv4:port" or "[IPv6]:port"; host names are not resolved.
Result<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text);

class Server {
 public:
  static Result<std::unique_ptr<Server>> create(config::Config config);

  // Binds and serves on the runtime's threads until SIGINT or SIGTERM has been handled by a
  // graceful drain (nullopt), or a bind failure or a failure of the listener itself (the error).
  std::optional<Error> run(Runtime& runtime);

  const std::shared_ptr<AppState>& state() const { return state_; }
  const boost::asio::ip::tcp::endpoint& addr() const { return addr_; }

 private:
  Server(std::shared_ptr<AppState> state, boost::asio::ip::tcp::endpoint addr)
      : state_(std::move(state)), addr_(addr) {}

  std::shared_ptr<AppState> state_;
  boost::asio::ip::tcp::endpoint addr_;
};

}  // namespace quillfen::server
