// ConnectionRegistry: the live client connections of a server, so that a graceful shutdown can
// wait for requests in flight, close connections that are idle, and cut what is left when the
// grace period ends. Each connection holds a ConnectionActivity for its whole life; the
// sessions mark the requests they are serving on it.
//
// Thread-safety: every member may be called from any thread. A connection is shut down with
// shutdown(2) on a duplicate of its descriptor, a plain system call that makes its pending
// operations fail on its own thread; the duplicate also keeps the descriptor number from being
// reused by another connection while the entry lives.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace quillfen::http {

class ConnectionRegistry;

class ConnectionActivity {
 public:
  ConnectionActivity(std::shared_ptr<ConnectionRegistry> registry, int fd);
  ~ConnectionActivity();
  ConnectionActivity(const ConnectionActivity&) = delete;
  ConnectionActivity& operator=(const ConnectionActivity&) = delete;

  // A request (HTTP/1.1) or stream (HTTP/2) is being served: from its head until its answer
  // has been written. Nested calls count.
  void begin_request() { busy_.fetch_add(1, std::memory_order_acq_rel); }
  void end_request() { busy_.fetch_sub(1, std::memory_order_acq_rel); }
  bool idle() const { return busy_.load(std::memory_order_acquire) == 0; }
  // True once the server drains: answers then close their connection instead of keeping it.
  bool draining() const;

  // Marks one request for the life of the guard.
  class Request {
   public:
    explicit Request(ConnectionActivity* activity) : activity_(activity) {
      if (activity_ != nullptr) activity_->begin_request();
    }
    ~Request() {
      if (activity_ != nullptr) activity_->end_request();
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

   private:
    ConnectionActivity* activity_;
  };

 private:
  friend class ConnectionRegistry;
  void shut_down() const;

  std::shared_ptr<ConnectionRegistry> registry_;
  int fd_;  // our duplicate, -1 when dup failed
  std::atomic<int> busy_{0};
};

class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  // Registers the connection whose socket descriptor is fd; it is unregistered when the
  // returned activity is destroyed.
  std::shared_ptr<ConnectionActivity> add(int fd);

  // From now on answers close their connection; connections without a request in progress
  // are shut down at once. Returns how many were.
  std::size_t start_drain();
  bool draining() const { return draining_.load(std::memory_order_acquire); }
  // Shuts down the connections that have no request in progress.
  std::size_t close_idle();
  // Shuts down every connection; returns how many there were.
  std::size_t close_all();
  std::size_t size() const;

 private:
  friend class ConnectionActivity;
  void remove(ConnectionActivity* activity);

  mutable std::mutex mu_;
  std::unordered_set<ConnectionActivity*> live_;
  std::atomic<bool> draining_{false};
};

}  // namespace quillfen::http
