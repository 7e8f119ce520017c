// The one entry point the protocol sessions call for every request.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace quillfen::http {

// Must not throw; every failure is already a Response. Called concurrently from all threads.
using Handler = std::function<asio::awaitable<Response>(Request&)>;

struct SessionLimits {
  std::chrono::seconds header_timeout{60};   // from waiting for a request until its header is in
  std::chrono::seconds write_timeout{60};    // per write to a client that does not read
  std::size_t header_limit_bytes = 64 * 1024;
};

}  // namespace quillfen::http
