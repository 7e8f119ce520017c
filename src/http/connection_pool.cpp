#include "http/connection_pool.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace quillfen::http {

namespace {

// Lives inside an io_context that has pooled connections, so that destroying the context
// first closes them (sockets must not outlive their reactor). Holds the pools it serves;
// a pool is a small object once its client is gone.
class PoolContextHook : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit PoolContextHook(asio::execution_context& ctx) : service(ctx) {}

  void attach(std::shared_ptr<ConnectionPool> pool) {
    std::lock_guard lock(mu_);
    if (std::find(pools_.begin(), pools_.end(), pool) == pools_.end()) {
      pools_.push_back(std::move(pool));
    }
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<ConnectionPool>> pools;
    {
      std::lock_guard lock(mu_);
      pools.swap(pools_);
    }
    for (auto& pool : pools) pool->drop_context(context());
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<ConnectionPool>> pools_;
};

}  // namespace

// Beast sizes each read by the buffer's free capacity (at least 512 bytes), so without this
// a body would arrive 512 bytes per system call.
ClientConnection::ClientConnection(asio::ip::tcp::socket socket) : stream_(std::move(socket)) {
  buffer.reserve(body_buffer_bytes);
}

ClientConnection::ClientConnection(asio::ip::tcp::socket socket, asio::ssl::context& tls)
    : stream_(std::in_place_type<TlsStream>, std::move(socket), tls) {
  buffer.reserve(body_buffer_bytes);
}

asio::ip::tcp::socket& ClientConnection::socket() {
  if (auto* tls = std::get_if<TlsStream>(&stream_)) return tls->next_layer();
  return std::get<asio::ip::tcp::socket>(stream_);
}

bool ClientConnection::unusable_while_idle() {
  if (buffer.size() != 0) return true;
  char byte;
  ssize_t n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  return true;  // end of stream, or bytes an idle connection should never receive
}

ConnectionPool::ConnectionPool(std::chrono::milliseconds idle_timeout)
    : idle_timeout_(idle_timeout) {}

ConnectionPool::~ConnectionPool() { close_all(); }

std::unique_ptr<ClientConnection> ConnectionPool::take(asio::execution_context& ctx,
                                                       const std::string& key) {
  for (;;) {
    std::unique_ptr<ClientConnection> found;
    std::vector<std::unique_ptr<ClientConnection>> expired;
    {
      std::lock_guard lock(mu_);
      auto now = std::chrono::steady_clock::now();
      for (auto it = idle_.rbegin(); it != idle_.rend();) {
        if (it->ctx != &ctx || it->key != key) {
          ++it;
          continue;
        }
        const bool fresh = now - it->since < idle_timeout_;
        auto connection = std::move(it->connection);
        it = decltype(it)(idle_.erase(std::next(it).base()));
        if (fresh) {
          found = std::move(connection);
          break;
        }
        expired.push_back(std::move(connection));
      }
    }
    // Closed outside the lock: this thread runs ctx, so the context cannot be going away.
    expired.clear();
    // Every connection is checked, however recently it was used: bytes a peer sent on an idle
    // connection must never be read as the next answer.
    if (!found || !found->unusable_while_idle()) return found;
  }
}

void ConnectionPool::put(asio::execution_context& ctx, const std::string& key,
                         std::unique_ptr<ClientConnection> connection) {
  bool hooked;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;  // connection closes here
    hooked =
        std::find(hooked_contexts_.begin(), hooked_contexts_.end(), &ctx) != hooked_contexts_.end();
  }
  if (!hooked) {
    asio::use_service<PoolContextHook>(ctx).attach(shared_from_this());
  }
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (!hooked) hooked_contexts_.push_back(&ctx);
  auto now = std::chrono::steady_clock::now();
  idle_.push_back(Idle{&ctx, key, std::move(connection), now});
  if (!reaper_.joinable()) {
    reaper_ = std::thread([this] { reap(); });
  } else if (now + idle_timeout_ < reaper_wakes_at_) {
    wake_reaper_.notify_one();
  }
}

void ConnectionPool::close_all() {
  std::thread reaper;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Destroyed under the lock, so that a context being destroyed on another thread waits in
    // drop_context until its sockets are gone.
    idle_.clear();
    reaper.swap(reaper_);
  }
  wake_reaper_.notify_all();
  if (reaper.joinable()) reaper.join();
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void ConnectionPool::drop_context(asio::execution_context& ctx) {
  std::lock_guard lock(mu_);
  std::erase_if(idle_, [&](const Idle& idle) { return idle.ctx == &ctx; });
  // A later context may be created at the same address; it must be hooked again.
  std::erase(hooked_contexts_, &ctx);
}

void ConnectionPool::reap() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    if (idle_.empty()) {
      reaper_wakes_at_ = std::chrono::steady_clock::time_point::max();
      wake_reaper_.wait(lock);
      continue;
    }
    auto oldest_expiry = idle_.front().since + idle_timeout_;
    if (std::chrono::steady_clock::now() < oldest_expiry) {
      reaper_wakes_at_ = oldest_expiry;
      wake_reaper_.wait_until(lock, oldest_expiry);
      continue;
    }
    // Closed under the lock for the same reason as in close_all. An idle socket has no
    // pending operation, so closing it from this thread races with nothing.
    auto now = std::chrono::steady_clock::now();
    std::erase_if(idle_, [&](const Idle& idle) { return now - idle.since >= idle_timeout_; });
  }
}

}  // namespace quillfen::http
