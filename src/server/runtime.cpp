/*
 * Spreads work over single-threaded contexts and keeps them running until stop, which is final:
 * the contexts are never restarted, so a later run would return at once.
 */
#include "server/runtime.hpp"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "logging/logging.hpp"

namespace quillfen::server {

Runtime::Runtime(std::size_t threads) {
  // hardware_concurrency may return 0 when the count is unknown; next_context needs at least one
  // context for its modulo.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < threads; ++i) {
    // Each context is driven by exactly one thread, so Asio can skip its internal locking.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
  }
}

Runtime::~Runtime() { stop(); }

boost::asio::io_context& Runtime::next_context() {
  // With 3 contexts the picks go 0, 1, 2, 0. Relaxed order is enough, since only the counter
  // itself is shared.
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void run_guarded(boost::asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      logging::logger(logging::target_server).error("A connection failed and was closed: {}", e.what());
    } catch (...) {
      logging::logger(logging::target_server).error("A connection failed and was closed");
    }
  }
}

void Runtime::run() {
  std::vector<std::thread> workers;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  // Without a guard, a context with no pending work would return from run immediately and its
  // thread would end.
  for (auto& ctx : contexts_) guards.emplace_back(ctx->get_executor());
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    workers.emplace_back([ctx = contexts_[i].get()] { run_guarded(*ctx); });
  }
  run_guarded(*contexts_[0]);
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : workers) t.join();
}

void Runtime::stop() {
  for (auto& ctx : contexts_) ctx->stop();
}

}  // namespace quillfen::server
