// The multi-threaded runtime: one io_context per worker thread (one thread per core).
// Each accepted connection lives on one context for its whole life, together with the
// outbound connections it makes, so threads never hand work to each other.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace quillfen::server {

// Runs one context until it is stopped, logging and surviving exceptions from its handlers.
void run_guarded(boost::asio::io_context& ctx);

class Runtime {
 public:
  // Creates the contexts; threads start in run(). Throws when they cannot be created.
  explicit Runtime(std::size_t threads = 0);  // 0: one per core
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& context(std::size_t i) { return *contexts_[i]; }
  // Round-robin choice for a newly accepted connection.
  boost::asio::io_context& next_context();

  // Runs every context on its own thread (context 0 on the caller's) until stop(). An
  // exception that escapes a completion handler (a library throwing outside any coroutine)
  // is logged and the context runs on: the handler it came from is destroyed, which ends
  // the one connection it belonged to, and every other connection carries on.
  void run();
  void stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace quillfen::server
