// ClientConnection and ConnectionPool: the outbound connections of one HttpClient and the
// keep-alive pool that lets sequential calls share them. Used by HttpClient only.
//
// A connection belongs to the io_context it was opened on (its socket is registered with that
// context's reactor), so the pool keeps it under that context and hands it only to calls
// running there. Idle connections are closed after the idle timeout by a small reaper thread
// (an Asio timer would keep every io_context's run() busy for that long), and those of a
// context that is being destroyed are closed while its reactor still exists.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace quillfen::http {

namespace asio = boost::asio;

// One outbound connection: a TCP socket, possibly inside TLS, with the bytes read from it but
// not parsed yet. Owned by exactly one party at a time: the call using it or the pool.
class ClientConnection {
 public:
  using TlsStream = boost::beast::ssl_stream<asio::ip::tcp::socket>;
  static constexpr std::size_t body_buffer_bytes = 16 * 1024;
  // Most bytes held unparsed: a response head (at most 64 KiB), a chunk header with its
  // extensions, or a trailer must fit, or the response fails.
  static constexpr std::size_t read_buffer_limit_bytes = 72 * 1024;

  explicit ClientConnection(asio::ip::tcp::socket socket);
  ClientConnection(asio::ip::tcp::socket socket, asio::ssl::context& tls);

  asio::ip::tcp::socket& socket();
  TlsStream* tls_stream() { return std::get_if<TlsStream>(&stream_); }

  // Calls f with the plain socket or the TLS stream; both branches must return one type.
  template <typename F>
  decltype(auto) with_stream(F&& f) {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) return f(*tls);
    return f(std::get<asio::ip::tcp::socket>(stream_));
  }

  // True when the idle connection can no longer carry a request: the peer closed it, reset
  // it, or sent bytes nobody asked for. Does not block.
  bool unusable_while_idle();

  boost::beast::flat_buffer buffer{read_buffer_limit_bytes};
  // Where body bytes land, one read at a time (kept with the connection so a pooled
  // connection does not allocate it again).
  std::array<char, body_buffer_bytes> body_buffer;

 private:
  std::variant<asio::ip::tcp::socket, TlsStream> stream_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  explicit ConnectionPool(std::chrono::milliseconds idle_timeout);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection opened on ctx for key (most recently used first), or nullptr. Expired
  // connections and connections the peer closed meanwhile are dropped on the way. Call from a
  // thread running ctx.
  std::unique_ptr<ClientConnection> take(asio::execution_context& ctx, const std::string& key);
  // Keeps a connection whose last exchange ended cleanly, for later calls on ctx. Call from a
  // thread running ctx.
  void put(asio::execution_context& ctx, const std::string& key,
           std::unique_ptr<ClientConnection> connection);
  // Closes every idle connection and stops pooling; later put() calls close their connection.
  void close_all();

  std::size_t idle_count() const;

  // Called when ctx is being destroyed: closes its idle connections while its reactor exists.
  void drop_context(asio::execution_context& ctx);

 private:
  struct Idle {
    asio::execution_context* ctx;
    std::string key;
    std::unique_ptr<ClientConnection> connection;
    std::chrono::steady_clock::time_point since;
  };

  void reap();

  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable wake_reaper_;
  std::vector<Idle> idle_;  // oldest first
  std::vector<asio::execution_context*> hooked_contexts_;
  bool closed_ = false;
  std::thread reaper_;
  // When the reaper wakes up next by itself (max: only when notified). A returned connection
  // expires after every one already idle, so the reaper needs waking only when it sleeps
  // without a deadline; waking it on every return would cost a thread switch per call.
  std::chrono::steady_clock::time_point reaper_wakes_at_ =
      std::chrono::steady_clock::time_point::max();
};

}  // namespace quillfen::http
