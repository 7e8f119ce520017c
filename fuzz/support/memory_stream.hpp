// An in-memory connection for driving the HTTP sessions without sockets or system calls.
// MemoryStream is the server's end: an Asio stream the session templates accept (with the
// operations of http/session_stream_ops.hpp as overloads here, found by argument-dependent
// lookup). MemoryClient is the client's end: plain calls that the driver makes between polls
// of the io_context.
//
// It behaves like the Unix socket pair it replaces where the sessions can tell: reads see the
// client's bytes (at most a set number per read) and then the end of the stream once the
// client half-closes; writes fail once the client has gone; pending reads and waits honour
// Asio's per-operation cancellation (the sessions cancel reads through awaitable operators).
// Writes never block: the client takes whatever was written. Deadlines are not kept: the
// driver never lets a timer expire.
// Single-threaded; every handler runs on the io_context the client was made with.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "http/message.hpp"

namespace quillfen::fuzz {

namespace asio = boost::asio;

using IoHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using WaitHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// Completions never run inside the call that starts or settles an operation: Asio's rule,
// which the sessions' code may rely on as on any socket. Every handler here belongs to a
// coroutine on the pipe's own executor.
template <class Handler, class... Args>
void complete_later(const asio::any_io_executor& executor, Handler handler, Args... args) {
  asio::post(executor,
             [handler = std::move(handler), args...]() mutable { std::move(handler)(args...); });
}

// The state both ends share. The streams and clients hold it; nothing else uses it directly.
class MemoryPipe : public std::enable_shared_from_this<MemoryPipe> {
 public:
  // `read_limit_bytes`: most bytes one read takes (0: no limit).
  MemoryPipe(asio::any_io_executor executor, std::size_t read_limit_bytes)
      : executor_(std::move(executor)), read_limit_bytes_(read_limit_bytes) {}

  // Server side. A read that can complete at once does so without being stored (the common
  // case, and the one that must stay cheap: a fuzz input makes thousands of reads).
  bool read_ready(const asio::mutable_buffer& buffer) const {
    return server_closed_ || buffer.size() == 0 || has_unread() || client_sent_end_;
  }
  std::pair<boost::system::error_code, std::size_t> read_now(const asio::mutable_buffer& buffer);
  void start_read(const asio::mutable_buffer& buffer, IoHandler handler);
  boost::system::error_code write_error(std::size_t size) const;
  void append_written(const asio::const_buffer& buffer);
  void start_wait_readable(WaitHandler handler);
  void shutdown_send() { server_sent_end_ = true; }
  void close();
  // The client half-closed or went away, and every byte it sent has been read.
  bool peer_closed() const { return !has_unread() && client_sent_end_; }
  const asio::any_io_executor& executor() const { return executor_; }

  // Client side.
  bool send(std::span<const std::uint8_t> bytes);
  void half_close();
  void close_client();
  std::size_t take_written();

 private:
  struct PendingRead {
    std::uint64_t id;
    asio::mutable_buffer buffer;
    IoHandler handler;
  };
  struct PendingWait {
    std::uint64_t id;
    WaitHandler handler;
  };

  void settle();
  void abort_read(std::uint64_t id);
  void abort_wait(std::uint64_t id);
  template <class Handler>
  void on_cancel(Handler& handler, void (MemoryPipe::*abort)(std::uint64_t), std::uint64_t id);

  asio::any_io_executor executor_;
  std::size_t read_limit_bytes_;
  bool has_unread() const { return read_offset_ < to_server_.size(); }

  std::string to_server_;  // sent by the client; read up to read_offset_
  std::size_t read_offset_ = 0;
  std::string to_client_;  // written by the server, not yet taken
  // At most one read and one wait pending, as on a Beast test stream. Filled with emplace and
  // emptied with reset: Boost 1.81's any_completion_handler crashes when move-assigned.
  std::optional<PendingRead> read_;
  std::optional<PendingWait> wait_;
  std::uint64_t next_id_ = 0;
  bool client_sent_end_ = false;
  bool client_gone_ = false;
  bool server_sent_end_ = false;
  bool server_closed_ = false;
};

// Reads fill the first buffer of a sequence that has room, as read_some may.
template <class MutableBuffers>
asio::mutable_buffer first_buffer(const MutableBuffers& buffers) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    asio::mutable_buffer buffer(*it);
    if (buffer.size() > 0) return buffer;
  }
  return {};
}

class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit MemoryStream(std::shared_ptr<MemoryPipe> pipe) : pipe_(std::move(pipe)) {}

  executor_type get_executor() const noexcept { return pipe_->executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [pipe = pipe_](auto handler, const MutableBuffers& buffers) {
          const asio::mutable_buffer buffer = first_buffer(buffers);
          if (pipe->read_ready(buffer)) {
            const auto [ec, n] = pipe->read_now(buffer);
            complete_later(pipe->executor(), std::move(handler), ec, n);
          } else {
            pipe->start_read(buffer, IoHandler(std::move(handler)));
          }
        },
        token, buffers);
  }

  // Never waits: the client takes whatever the server writes.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [pipe = pipe_](auto handler, const ConstBuffers& buffers) {
          const std::size_t size = asio::buffer_size(buffers);
          const boost::system::error_code ec = pipe->write_error(size);
          if (!ec) {
            for (auto it = asio::buffer_sequence_begin(buffers);
                 it != asio::buffer_sequence_end(buffers); ++it) {
              pipe->append_written(asio::const_buffer(*it));
            }
          }
          complete_later(pipe->executor(), std::move(handler), ec, ec ? std::size_t{0} : size);
        },
        token, buffers);
  }

  // Completes once there is something to read or the client has ended its side.
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [pipe = pipe_](WaitHandler handler) { pipe->start_wait_readable(std::move(handler)); },
        token);
  }

  MemoryPipe& pipe() { return *pipe_; }

 private:
  std::shared_ptr<MemoryPipe> pipe_;
};

// The client's end; makes the one server stream of its connection.
class MemoryClient {
 public:
  // Each server read takes at most `read_limit_bytes` (0: all there is), so that what the
  // client sent arrives split at those points, as from a client that writes in pieces.
  MemoryClient(asio::io_context& context, std::size_t read_limit_bytes)
      : pipe_(std::make_shared<MemoryPipe>(context.get_executor(), read_limit_bytes)) {}

  MemoryStream server_stream() { return MemoryStream(pipe_); }
  // False once the server has closed the connection: the bytes can never be delivered.
  bool send(std::span<const std::uint8_t> bytes) { return pipe_->send(bytes); }
  // Like shutdown(SHUT_WR): the server reads the end of the stream after the bytes sent.
  void half_close() { pipe_->half_close(); }
  // Like close(): the server's later writes fail.
  void close() { pipe_->close_client(); }
  // Discards what the server has written since the last call; returns how many bytes.
  std::size_t take_written() { return pipe_->take_written(); }

 private:
  std::shared_ptr<MemoryPipe> pipe_;
};

// The session operations of http/session_stream_ops.hpp for the in-memory stream.
inline void set_deadline(MemoryStream&, std::chrono::seconds) {}
inline void clear_deadline(MemoryStream&) {}
inline void shutdown_send(MemoryStream& stream) { stream.pipe().shutdown_send(); }
inline void close_stream(MemoryStream& stream) { stream.pipe().close(); }
inline MemoryStream http2_transport(MemoryStream&& stream) { return std::move(stream); }
asio::awaitable<void> watch_peer_close(MemoryStream& stream, http::BodyStream& body);

}  // namespace quillfen::fuzz
