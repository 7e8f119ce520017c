/*
 * Keeps the bytes and pending operations of an in-memory connection between a server stream and
 * its client. Client calls add bytes or end the client's side, then settle() completes a stored
 * wait or read that this has made possible. Cancelling or closing takes the stored operation out
 * and completes it with operation_aborted. Handlers are posted to the executor, so no completion
 * runs inside the call that caused it.
 */
#include "support/memory_stream.hpp"

#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillfen::fuzz {

using boost::system::error_code;

template <class Handler>
void MemoryPipe::on_cancel(Handler& handler, void (MemoryPipe::*abort)(std::uint64_t),
                           std::uint64_t id) {
  // The slot belongs to the handler, so this must run before the handler is moved into the pending
  // operation.
  auto slot = handler.get_cancellation_slot();
  if (!slot.is_connected()) return;
  // The weak pointer lets the pipe go while a slot still holds this callback, and the id makes a
  // late cancel miss any newer operation.
  slot.assign([pipe = weak_from_this(), abort, id](asio::cancellation_type) {
    if (auto alive = pipe.lock()) ((*alive).*abort)(id);
  });
}

std::pair<error_code, std::size_t> MemoryPipe::read_now(const asio::mutable_buffer& buffer) {
  if (server_closed_) return {asio::error::bad_descriptor, 0};
  if (buffer.size() == 0) return {error_code(), 0};
  // Callers get here after read_ready() or settle() has found bytes or the client's end, so
  // nothing unread means the end. Called earlier, this would report a false end.
  if (!has_unread()) return {asio::error::eof, 0};  // the client has ended its side
  const std::size_t unread = to_server_.size() - read_offset_;
  // With 10 bytes unread, a limit of 4 and a buffer of 8, successive reads return 4, 4 and 2
  // bytes.
  const std::size_t limit = read_limit_bytes_ == 0 ? unread : read_limit_bytes_;
  const std::size_t n =
      asio::buffer_copy(buffer, asio::buffer(to_server_.data() + read_offset_, unread), limit);
  read_offset_ += n;
  return {error_code(), n};
}

void MemoryPipe::start_read(const asio::mutable_buffer& buffer, IoHandler handler) {
  // Two reads at once would interleave the client's bytes unpredictably: a session bug.
  if (read_) throw std::logic_error("a second read while one is pending");
  const std::uint64_t id = ++next_id_;
  on_cancel(handler, &MemoryPipe::abort_read, id);
  read_.emplace(PendingRead{id, buffer, std::move(handler)});
}

error_code MemoryPipe::write_error(std::size_t size) const {
  if (server_closed_) return asio::error::bad_descriptor;
  // An empty write still succeeds once the client has gone, but not after the server has ended its
  // own side.
  if (server_sent_end_ || (client_gone_ && size > 0)) return asio::error::broken_pipe;
  return {};
}

// Copied at once, as a socket would, so that a buffer the session frees too early is caught.
void MemoryPipe::append_written(const asio::const_buffer& buffer) {
  to_client_.append(static_cast<const char*>(buffer.data()), buffer.size());
}

void MemoryPipe::start_wait_readable(WaitHandler handler) {
  if (server_closed_) {
    complete_later(executor_, std::move(handler), error_code(asio::error::bad_descriptor));
    return;
  }
  if (wait_) throw std::logic_error("a second wait while one is pending");
  const std::uint64_t id = ++next_id_;
  on_cancel(handler, &MemoryPipe::abort_wait, id);
  wait_.emplace(PendingWait{id, std::move(handler)});
  // Bytes or an end that came before the wait complete it right away; no later send may follow to
  // do so.
  settle();
}

void MemoryPipe::close() {
  server_closed_ = true;
  server_sent_end_ = true;
  if (read_) abort_read(read_->id);
  if (wait_) abort_wait(wait_->id);
}

// Completes the pending read and wait once they can complete.
void MemoryPipe::settle() {
  if (!has_unread() && !client_sent_end_) return;
  // The wait consumes nothing, so one settle() can complete both it and the read, with the wait's
  // handler posted first.
  if (wait_) {
    WaitHandler handler = std::move(wait_->handler);
    wait_.reset();
    complete_later(executor_, std::move(handler), error_code());
  }
  if (read_) {
    IoHandler handler = std::move(read_->handler);
    const asio::mutable_buffer buffer = read_->buffer;
    read_.reset();
    const auto [ec, n] = read_now(buffer);
    complete_later(executor_, std::move(handler), ec, n);
  }
}

void MemoryPipe::abort_read(std::uint64_t id) {
  if (!read_ || read_->id != id) return;  // already completed
  IoHandler handler = std::move(read_->handler);
  read_.reset();
  complete_later(executor_, std::move(handler), error_code(asio::error::operation_aborted),
                 std::size_t{0});
}

void MemoryPipe::abort_wait(std::uint64_t id) {
  if (!wait_ || wait_->id != id) return;
  WaitHandler handler = std::move(wait_->handler);
  wait_.reset();
  complete_later(executor_, std::move(handler), error_code(asio::error::operation_aborted));
}

bool MemoryPipe::send(std::span<const std::uint8_t> bytes) {
  if (server_closed_ || client_sent_end_) return false;
  // Storage is reused once everything has been read; until then new bytes go behind the unread
  // ones and the offset stays valid.
  if (!has_unread()) {
    to_server_.clear();
    read_offset_ = 0;
  }
  to_server_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  settle();
  return true;
}

void MemoryPipe::half_close() {
  client_sent_end_ = true;
  settle();
}

void MemoryPipe::close_client() {
  // Bytes sent before this can still be read; the end follows them.
  client_gone_ = true;
  half_close();
}

std::size_t MemoryPipe::take_written() {
  const std::size_t n = to_client_.size();
  to_client_.clear();
  return n;
}

asio::awaitable<void> watch_peer_close(MemoryStream& stream, http::BodyStream& body) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await stream.async_wait_readable(use_tuple);
  if (ec) co_return;  // cancelled: the relay finished first
  // Readable without peer_closed() means that unread bytes remain, even if the client has already
  // ended its side behind them.
  if (stream.pipe().peer_closed()) {
    body.cancel();
    co_return;
  }
  // The client sent more (a pipelined request): nothing to watch any more.
  asio::steady_timer forever(stream.get_executor(), asio::steady_timer::time_point::max());
  // The timer never expires, so this stays pending until cancelled; as_tuple then hands back the
  // error instead of throwing.
  co_await forever.async_wait(use_tuple);
}

}  // namespace quillfen::fuzz
