// The one entry point the protocol sessions call for every request.
#pragma once

#include <exception>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "logging/logging.hpp"

namespace quillfen::http {

// Must not throw; every failure is already a Response. Called concurrently from all threads.
using Handler = std::function<asio::awaitable<Response>(Request&)>;

struct SessionLimits {
  std::chrono::seconds header_timeout{60};   // from waiting for a request until its header is in
  std::chrono::seconds write_timeout{60};    // per write to a client that does not read
  std::size_t header_limit_bytes = 64 * 1024;
  // Most bytes an HTTP/1.1 connection holds unparsed: a head, a chunk header with its
  // extensions, or a trailer must fit, or the message is refused.
  std::size_t read_buffer_limit_bytes = header_limit_bytes + 8 * 1024;
};

// Completion handler for a detached connection or stream task: an exception that escaped the
// task is logged (co_spawn with `detached` would swallow it) and ends only that task.
inline auto log_task_failure(std::string_view task) {
  return [task](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logging::logger(logging::target_server).error("{} failed: {}", task, ex.what());
    } catch (...) {
      logging::logger(logging::target_server).error("{} failed", task);
    }
  };
}

}  // namespace quillfen::http
