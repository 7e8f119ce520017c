// The HTTP/2 session's definitions, for the translation units that instantiate it:
// http2_session.cpp for beast::tcp_stream, and the fuzz targets' session driver for their
// in-memory stream. See http2_session.hpp for what the session does.
#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/http2_session.hpp"
#include "http/ready_chunk_source.hpp"
#include "http/session_stream_ops.hpp"
#include "logging/logging.hpp"

namespace quillfen::http {
namespace http2_detail {

using Clock = std::chrono::steady_clock;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

inline constexpr std::uint32_t max_concurrent_streams = 100;
// Connection-level receive window. Stream windows stay at the protocol default (64 KiB), which
// bounds what a stream can make us buffer before its handler asks for the body.
inline constexpr std::int32_t connection_window_bytes = 1 << 20;
inline constexpr std::size_t read_buffer_bytes = 32 * 1024;
// Frames are gathered into one write up to this size; more waits for the next write.
inline constexpr std::size_t write_batch_bytes = 128 * 1024;
// Closing a connection: what the peer may still send is read and dropped for a moment.
inline constexpr std::size_t close_drain_limit_bytes = 256 * 1024;
inline constexpr std::chrono::seconds close_drain_time{1};
// A request body still arriving after its response was sent (a 413, say) is taken and dropped
// up to this much, then the stream is reset with NO_ERROR. Resetting at once would be
// lawful, but some clients (curl 7.88) then report a stream error instead of the answer.
inline constexpr std::size_t request_drain_limit_bytes = 4 * 1024 * 1024;

// Something a coroutine waits for: a timer woken early by notify(), or by its deadline.
// Callers re-check their condition after every wake-up, so a notify() while nobody waits
// may be dropped. Single-threaded, like everything in a session.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& executor)
      : timer_(executor, Clock::time_point::max()) {}

  void notify() {
    if (waiting_ && !notified_) {
      notified_ = true;
      timer_.cancel();
    }
  }
  void set_deadline(Clock::time_point deadline) { timer_.expires_at(deadline); }

  // True when woken (or the wait was cancelled), false when the deadline passed.
  asio::awaitable<bool> wait() {
    waiting_ = true;
    notified_ = false;
    auto [ec] = co_await timer_.async_wait(use_tuple);
    waiting_ = false;
    co_return ec == asio::error::operation_aborted;
  }

 private:
  asio::steady_timer timer_;
  bool waiting_ = false;
  bool notified_ = false;
};

// One request/response exchange. Owned by the session's stream table while nghttp2 knows the
// stream, and by the coroutine serving it; nghttp2 holds a raw pointer only while the stream
// is in its table.
struct Stream {
  Stream(std::int32_t stream_id, const asio::any_io_executor& executor)
      : id(stream_id), body_signal(executor), send_signal(executor) {}

  std::int32_t id;
  bool closed = false;  // nghttp2 closed the stream (ended, reset, or connection gone)

  // Request head.
  std::string method;
  std::string path;
  std::string authority;
  Headers headers;
  std::size_t header_list_bytes = 0;
  bool header_list_too_large = false;
  std::optional<std::size_t> content_length;

  // Request body. DATA is kept until the handler reads it; the stream's flow-control window
  // is reopened only for bytes the handler takes (or that are dropped).
  std::string body;
  std::size_t received_bytes = 0;
  std::size_t unconsumed_bytes = 0;
  bool request_complete = false;  // END_STREAM received
  bool body_read_started = false;
  bool body_reading = false;  // a read is in progress: reopen the window as data arrives
  std::size_t body_limit = 0;
  bool over_limit = false;
  bool discarding = false;  // later DATA is dropped on arrival
  std::size_t discarded_bytes = 0;
  Signal body_signal;

  // Response body: the bytes not yet handed to nghttp2 (whole body, or the current chunk).
  std::string out;
  std::size_t out_offset = 0;
  bool out_ended = false;  // nothing follows `out`
  BodyStream* active_body = nullptr;
  Signal send_signal;
};

template <class Transport>
class Session;

// The body of one stream, read from DATA frames as they arrive.
template <class Transport>
class Http2RequestBody final : public RequestBody {
 public:
  Http2RequestBody(std::shared_ptr<Session<Transport>> session, std::shared_ptr<Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}
  asio::awaitable<Result<std::string, BodyReadError>> read_all(std::size_t limit_bytes) override;

 private:
  std::shared_ptr<Session<Transport>> session_;
  std::shared_ptr<Stream> stream_;
};

inline bool is_connection_specific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Every live connection is one Session, kept alive by its connection coroutine and by the
// coroutines serving its streams. All of it runs on the connection's executor, one thread.
//
// `Transport` is what http2_transport() makes of the connection's stream: a socket in
// production, an in-memory stream in the fuzz targets.
template <class Transport>
class Session : public std::enable_shared_from_this<Session<Transport>> {
 public:
  Session(Transport transport, std::shared_ptr<const Handler> handler, SessionLimits limits,
          std::shared_ptr<ConnectionActivity> activity)
      : transport_(std::move(transport)),
        handler_(std::move(handler)),
        limits_(limits),
        activity_(std::move(activity)),
        write_signal_(transport_.get_executor()) {}
  ~Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool start();
  asio::awaitable<void> run(boost::beast::flat_buffer initial);

  // nghttp2 callbacks.
  int on_begin_headers(const nghttp2_frame& frame);
  int on_header(const nghttp2_frame& frame, std::string_view name, std::string_view value);
  int on_frame_recv(const nghttp2_frame& frame);
  int on_data_chunk_recv(std::int32_t stream_id, std::size_t length, const std::uint8_t* data);
  int on_stream_close(std::int32_t stream_id);
  ssize_t read_body_data(Stream& stream, std::uint8_t* buf, std::size_t length,
                         std::uint32_t* flags);

  asio::awaitable<Result<std::string, BodyReadError>> read_body(std::shared_ptr<Stream> stream,
                                                                std::size_t limit);

 private:
  Stream* find(std::int32_t stream_id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, stream_id));
  }
  bool stopped(const Stream& stream) const { return finished_ || stream.closed; }

  bool feed(const std::uint8_t* data, std::size_t size);
  void start_ready_streams();
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> watchdog();
  asio::awaitable<void> finish();

  asio::awaitable<void> serve_stream(std::shared_ptr<Stream> stream);
  asio::awaitable<void> respond(std::shared_ptr<Stream> stream, Response response, bool head);
  asio::awaitable<void> pump(std::shared_ptr<Stream> stream, BodyStream& body);
  asio::awaitable<void> drain_request(std::shared_ptr<Stream> stream);
  void consume(Stream& stream, std::size_t bytes);
  void start_discarding(Stream& stream);
  void reset(Stream& stream, std::uint32_t error_code);

  Transport transport_;
  std::shared_ptr<const Handler> handler_;
  SessionLimits limits_;
  std::shared_ptr<ConnectionActivity> activity_;  // may be null
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> ready_;  // request heads complete, handler not started
  std::array<std::uint8_t, read_buffer_bytes> read_buffer_;
  std::string write_buffer_;
  Signal write_signal_;
  Clock::time_point last_received_ = Clock::now();
  Clock::time_point write_started_;
  bool writing_ = false;
  bool reading_stopped_ = false;  // the peer broke the protocol: flush, then close
  bool terminating_ = false;      // GOAWAY queued
  bool peer_gone_ = false;
  bool finished_ = false;
};

// ---- nghttp2 callbacks: thin forwarding to the session --------------------------------------

template <class Transport>
Session<Transport>& session_of(void* user_data) {
  return *static_cast<Session<Transport>*>(user_data);
}

template <class Transport>
int on_begin_headers_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return session_of<Transport>(user_data).on_begin_headers(*frame);
}

template <class Transport>
int on_header_cb(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                 std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                 std::uint8_t, void* user_data) {
  return session_of<Transport>(user_data).on_header(
      *frame, std::string_view(reinterpret_cast<const char*>(name), name_length),
      std::string_view(reinterpret_cast<const char*>(value), value_length));
}

template <class Transport>
int on_frame_recv_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return session_of<Transport>(user_data).on_frame_recv(*frame);
}

template <class Transport>
int on_data_chunk_recv_cb(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                          const std::uint8_t* data, std::size_t length, void* user_data) {
  return session_of<Transport>(user_data).on_data_chunk_recv(stream_id, length, data);
}

template <class Transport>
int on_stream_close_cb(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  return session_of<Transport>(user_data).on_stream_close(stream_id);
}

template <class Transport>
ssize_t read_body_data_cb(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
  return session_of<Transport>(user_data).read_body_data(*static_cast<Stream*>(source->ptr), buf,
                                                         length, flags);
}

// The callback table is the same for every session; nghttp2 copies it into each one.
template <class Transport>
const nghttp2_session_callbacks* callbacks() {
  static nghttp2_session_callbacks* table = [] {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return cbs;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers_cb<Transport>);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header_cb<Transport>);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv_cb<Transport>);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs,
                                                              on_data_chunk_recv_cb<Transport>);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close_cb<Transport>);
    return cbs;
  }();
  return table;
}

// ---- set-up and the connection loops ---------------------------------------------------------

template <class Transport>
bool Session<Transport>::start() {
  if (callbacks<Transport>() == nullptr) return false;
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) return false;
  // Request bodies are read only when a handler asks for them; the windows follow that.
  nghttp2_option_set_no_auto_window_update(option, 1);
  const int rv = nghttp2_session_server_new2(&session_, callbacks<Transport>(), this, option);
  nghttp2_option_del(option);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const std::array<nghttp2_settings_entry, 2> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(limits_.header_limit_bytes)},
  }};
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) {
    return false;
  }
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window_bytes);
  return true;
}

template <class Transport>
asio::awaitable<void> Session<Transport>::run(boost::beast::flat_buffer initial) {
  const auto bytes = initial.data();
  feed(static_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  using asio::experimental::awaitable_operators::operator||;
  co_await (read_loop() || write_loop() || watchdog());
  co_await finish();
}

// Hands received bytes to nghttp2 and starts the handlers of requests that became complete.
template <class Transport>
bool Session<Transport>::feed(const std::uint8_t* data, std::size_t size) {
  const ssize_t rv = nghttp2_session_mem_recv(session_, data, size);
  if (rv < 0) {
    logging::logger(logging::target_server)
        .debug("HTTP/2 connection closed on a protocol error: {}",
               nghttp2_strerror(static_cast<int>(rv)));
    reading_stopped_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
  }
  start_ready_streams();
  write_signal_.notify();
  return rv >= 0;
}

template <class Transport>
void Session<Transport>::start_ready_streams() {
  if (ready_.empty()) return;
  auto ready = std::move(ready_);
  ready_.clear();
  for (auto& stream : ready) {
    if (stream->closed) continue;
    asio::co_spawn(transport_.get_executor(), serve_stream(std::move(stream)),
                   log_task_failure("HTTP/2 stream task"));
  }
}

template <class Transport>
asio::awaitable<void> Session<Transport>::read_loop() {
  while (!reading_stopped_ && nghttp2_session_want_read(session_) != 0) {
    auto [ec, n] = co_await transport_.async_read_some(asio::buffer(read_buffer_), use_tuple);
    if (ec) {
      peer_gone_ = true;
      co_return;
    }
    last_received_ = Clock::now();
    feed(read_buffer_.data(), n);
  }
  // Nothing more to read; the writer decides when the connection is done.
  asio::steady_timer forever(transport_.get_executor(), Clock::time_point::max());
  co_await forever.async_wait(use_tuple);
}

// One write per batch of whatever nghttp2 has ready; sleeps when there is nothing to send.
template <class Transport>
asio::awaitable<void> Session<Transport>::write_loop() {
  for (;;) {
    write_buffer_.clear();
    while (write_buffer_.size() < write_batch_bytes) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) co_return;
      if (n == 0) break;
      write_buffer_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!write_buffer_.empty()) {
      writing_ = true;
      write_started_ = Clock::now();
      auto [ec, n] = co_await asio::async_write(transport_, asio::buffer(write_buffer_), use_tuple);
      writing_ = false;
      if (ec) {
        peer_gone_ = true;
        co_return;
      }
      continue;
    }
    const bool wants_write = nghttp2_session_want_write(session_) != 0;
    if (!wants_write && (reading_stopped_ || nghttp2_session_want_read(session_) == 0)) co_return;
    co_await write_signal_.wait();
  }
}

// Ends a connection that sends nothing while no stream is open (GOAWAY first), and one whose
// peer stopped reading our writes. Re-armed at most once per period, not per read or write.
template <class Transport>
asio::awaitable<void> Session<Transport>::watchdog() {
  asio::steady_timer timer(transport_.get_executor());
  for (;;) {
    const auto now = Clock::now();
    if (writing_ && now - write_started_ >= limits_.write_timeout) co_return;
    auto deadline = now + limits_.header_timeout;
    if (!terminating_ && streams_.empty()) {
      if (now - last_received_ >= limits_.header_timeout) {
        terminating_ = true;
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        write_signal_.notify();
        deadline = now + limits_.write_timeout;
      } else {
        deadline = last_received_ + limits_.header_timeout;
      }
    }
    if (writing_) deadline = std::min(deadline, write_started_ + limits_.write_timeout);
    timer.expires_at(deadline);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
  }
}

// Cancels everything the streams still run, then closes. When we end the connection while the
// peer may still be sending, its unread bytes would make the kernel answer with a reset that
// can destroy our last frames (a GOAWAY), so those are drained briefly first.
template <class Transport>
asio::awaitable<void> Session<Transport>::finish() {
  finished_ = true;
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    if (stream->active_body != nullptr) stream->active_body->cancel();
    stream->body_signal.notify();
    stream->send_signal.notify();
  }
  if (!peer_gone_) {
    shutdown_send(transport_);
    asio::steady_timer deadline(transport_.get_executor(), close_drain_time);
    auto drain = [this]() -> asio::awaitable<void> {
      std::size_t drained = 0;
      while (drained < close_drain_limit_bytes) {
        auto [ec, n] = co_await transport_.async_read_some(asio::buffer(read_buffer_), use_tuple);
        if (ec) co_return;
        drained += n;
      }
    };
    using asio::experimental::awaitable_operators::operator||;
    co_await (drain() || deadline.async_wait(use_tuple));
  }
  close_stream(transport_);
}

// ---- receiving -----------------------------------------------------------------------------

template <class Transport>
int Session<Transport>::on_begin_headers(const nghttp2_frame& frame) {
  if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = std::make_shared<Stream>(frame.hd.stream_id, transport_.get_executor());
  nghttp2_session_set_stream_user_data(session_, frame.hd.stream_id, stream.get());
  streams_[frame.hd.stream_id] = std::move(stream);
  return 0;
}

template <class Transport>
int Session<Transport>::on_header(const nghttp2_frame& frame, std::string_view name,
                                  std::string_view value) {
  if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* stream = find(frame.hd.stream_id);
  if (stream == nullptr || stream->header_list_too_large) return 0;
  // Counted as the peer counts against our SETTINGS_MAX_HEADER_LIST_SIZE.
  stream->header_list_bytes += name.size() + value.size() + 32;
  if (stream->header_list_bytes > limits_.header_limit_bytes) {
    stream->header_list_too_large = true;
    stream->headers.clear();
    return 0;
  }
  if (!name.empty() && name.front() == ':') {
    if (name == ":method") {
      stream->method = value;
    } else if (name == ":path") {
      stream->path = value;
    } else if (name == ":authority") {
      stream->authority = value;
    }
    return 0;
  }
  if (name == "content-length") {
    std::size_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size()) stream->content_length = length;
  }
  // nghttp2 has already checked that names are lower case and values carry no CR or LF.
  stream->headers.emplace_back(name, value);
  return 0;
}

template <class Transport>
int Session<Transport>::on_frame_recv(const nghttp2_frame& frame) {
  if (frame.hd.type != NGHTTP2_HEADERS && frame.hd.type != NGHTTP2_DATA) return 0;
  Stream* stream = find(frame.hd.stream_id);
  if (stream == nullptr) return 0;
  if (frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (auto it = streams_.find(frame.hd.stream_id); it != streams_.end()) {
      ready_.push_back(it->second);
    }
  }
  if ((frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    stream->request_complete = true;
    stream->body_signal.notify();
  }
  return 0;
}

template <class Transport>
int Session<Transport>::on_data_chunk_recv(std::int32_t stream_id, std::size_t length,
                                           const std::uint8_t* data) {
  // The connection window is reopened at once: only stream windows pace a request body, so
  // one stream whose handler has not asked for its body cannot stall the others.
  nghttp2_session_consume_connection(session_, length);
  Stream* stream = find(stream_id);
  if (stream == nullptr) return 0;
  if (stream->discarding) {
    nghttp2_session_consume_stream(session_, stream_id, length);
    stream->discarded_bytes += length;
    stream->body_signal.notify();
    return 0;
  }
  stream->received_bytes += length;
  if (stream->body_reading && stream->received_bytes > stream->body_limit) {
    stream->over_limit = true;
    nghttp2_session_consume_stream(session_, stream_id, length);
    start_discarding(*stream);
    stream->body_signal.notify();
    return 0;
  }
  stream->body.append(reinterpret_cast<const char*>(data), length);
  if (stream->body_reading) {
    nghttp2_session_consume_stream(session_, stream_id, length);
  } else {
    stream->unconsumed_bytes += length;
  }
  stream->body_signal.notify();
  return 0;
}

template <class Transport>
int Session<Transport>::on_stream_close(std::int32_t stream_id) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  Stream& stream = *it->second;
  stream.closed = true;
  // Stops the upstream transfer feeding this stream at once (client RST_STREAM included).
  if (stream.active_body != nullptr) stream.active_body->cancel();
  stream.body_signal.notify();
  stream.send_signal.notify();
  nghttp2_session_set_stream_user_data(session_, stream_id, nullptr);
  streams_.erase(it);
  return 0;
}

template <class Transport>
void Session<Transport>::consume(Stream& stream, std::size_t bytes) {
  if (bytes == 0 || stopped(stream)) return;
  nghttp2_session_consume_stream(session_, stream.id, bytes);
  write_signal_.notify();
}

template <class Transport>
void Session<Transport>::start_discarding(Stream& stream) {
  stream.discarding = true;
  consume(stream, stream.unconsumed_bytes);
  stream.unconsumed_bytes = 0;
  std::string().swap(stream.body);
}

template <class Transport>
asio::awaitable<Result<std::string, BodyReadError>> Http2RequestBody<Transport>::read_all(
    std::size_t limit_bytes) {
  co_return co_await session_->read_body(stream_, limit_bytes);
}

template <class Transport>
asio::awaitable<Result<std::string, BodyReadError>> Session<Transport>::read_body(
    std::shared_ptr<Stream> stream, std::size_t limit) {
  using Kind = BodyReadError::Kind;
  const auto too_large = [] {
    return fail(BodyReadError{Kind::TooLarge, "length limit exceeded"});
  };
  if (stream->body_read_started) co_return fail(BodyReadError{Kind::Io, "body already read"});
  stream->body_read_started = true;
  // An announced or already received oversize body is refused before waiting for any more.
  if ((stream->content_length && *stream->content_length > limit) ||
      stream->received_bytes > limit) {
    start_discarding(*stream);
    co_return too_large();
  }
  stream->body_reading = true;
  stream->body_limit = limit;
  consume(*stream, stream->unconsumed_bytes);
  stream->unconsumed_bytes = 0;

  stream->body_signal.set_deadline(Clock::now() + limits_.header_timeout);
  for (;;) {
    if (stream->over_limit) co_return too_large();
    if (stream->request_complete) {
      stream->body_reading = false;
      co_return std::move(stream->body);
    }
    if (stopped(*stream)) {
      co_return fail(BodyReadError{Kind::Io, "the stream was closed before the body was complete"});
    }
    if (!co_await stream->body_signal.wait()) {
      start_discarding(*stream);
      co_return fail(BodyReadError{Kind::Io, "timed out waiting for the request body"});
    }
  }
}

// ---- answering -----------------------------------------------------------------------------

template <class Transport>
asio::awaitable<void> Session<Transport>::serve_stream(std::shared_ptr<Stream> stream) {
  auto self = this->shared_from_this();  // the session outlives every stream it serves
  ConnectionActivity::Request in_progress(activity_.get());
  const bool head = stream->method == "HEAD";
  Response response;
  if (stream->header_list_too_large) {
    response = Response::empty(431);
  } else {
    Request request;
    request.method = std::move(stream->method);
    request.target = std::move(stream->path);
    request.headers = std::move(stream->headers);
    if (!stream->authority.empty() && !find_header(request.headers, "host")) {
      request.headers.emplace(request.headers.begin(), "host", std::move(stream->authority));
    }
    request.body = std::make_unique<Http2RequestBody<Transport>>(self, stream);
    try {
      response = co_await (*handler_)(request);
    } catch (const std::exception&) {
      response = Response::empty(500);
    }
  }
  co_await respond(stream, std::move(response), head);
  co_await drain_request(std::move(stream));
}

// The response is out (or going out) while the client may still be sending a body nobody will
// read: drop it as it comes, and stop the client once it sent too much or went quiet.
template <class Transport>
asio::awaitable<void> Session<Transport>::drain_request(std::shared_ptr<Stream> stream) {
  if (stopped(*stream) || stream->request_complete) co_return;
  start_discarding(*stream);
  stream->body_signal.set_deadline(Clock::now() + limits_.header_timeout);
  while (!stopped(*stream) && !stream->request_complete) {
    bool woken = stream->discarded_bytes <= request_drain_limit_bytes;
    if (woken) woken = co_await stream->body_signal.wait();
    if (!woken) {
      reset(*stream, NGHTTP2_NO_ERROR);
      co_return;
    }
  }
}

template <class Transport>
ssize_t Session<Transport>::read_body_data(Stream& stream, std::uint8_t* buf, std::size_t length,
                                           std::uint32_t* flags) {
  const std::size_t available = stream.out.size() - stream.out_offset;
  if (available == 0) {
    if (stream.out_ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }
  const std::size_t n = std::min(length, available);
  std::memcpy(buf, stream.out.data() + stream.out_offset, n);
  stream.out_offset += n;
  if (stream.out_offset == stream.out.size()) {
    stream.out.clear();
    stream.out_offset = 0;
    if (stream.out_ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else {
      stream.send_signal.notify();  // the pump may fetch the next chunk
    }
  }
  return static_cast<ssize_t>(n);
}

template <class Transport>
asio::awaitable<void> Session<Transport>::respond(std::shared_ptr<Stream> stream, Response response,
                                                  bool head) {
  if (stopped(*stream)) co_return;  // a streamed body is released (and cancelled) with response

  const std::string status = std::to_string(response.status);
  std::vector<std::string> lowered;  // keeps converted names alive until submitted
  lowered.reserve(response.headers.size());
  std::vector<nghttp2_nv> nva;
  nva.reserve(response.headers.size() + 2);
  nva.push_back(make_nv(":status", status));
  bool has_content_length = false;
  for (const auto& [name, value] : response.headers) {
    lowered.push_back(lower(name));
    if (is_connection_specific(lowered.back())) continue;
    has_content_length = has_content_length || lowered.back() == "content-length";
    nva.push_back(make_nv(lowered.back(), value));
  }

  auto* text = std::get_if<std::string>(&response.body);
  const bool bodiless_status =
      response.status < 200 || response.status == 204 || response.status == 304;
  std::string length_text;
  if (text != nullptr && !has_content_length && !bodiless_status) {
    length_text = std::to_string(text->size());
    nva.push_back(make_nv("content-length", length_text));
  }

  if (head || bodiless_status || (text != nullptr && text->empty())) {
    nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(), nullptr);
    write_signal_.notify();
    co_return;
  }

  nghttp2_data_provider provider;
  provider.source.ptr = stream.get();
  provider.read_callback = read_body_data_cb<Transport>;
  if (text != nullptr) {
    stream->out = std::move(*text);
    stream->out_ended = true;
    nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(), &provider);
    write_signal_.notify();
    co_return;
  }

  auto body = std::move(std::get<std::unique_ptr<BodyStream>>(response.body));
  // Bytes that have already arrived go out in the same write as the head.
  if (auto first = ready_chunk(*body)) stream->out = std::move(*first);
  if (nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(), &provider) != 0) {
    co_return;
  }
  write_signal_.notify();
  if (!stream->out.empty() && known_at_end(*body)) {
    stream->out_ended = true;  // the whole body came with the head
    co_return;
  }
  stream->active_body = body.get();
  co_await pump(stream, *body);
  stream->active_body = nullptr;
}

// Moves a streamed body into DATA frames one chunk at a time: the next chunk is asked for only
// when nghttp2 has taken the previous one, which it does only as the peer's window allows.
template <class Transport>
asio::awaitable<void> Session<Transport>::pump(std::shared_ptr<Stream> stream, BodyStream& body) {
  for (;;) {
    if (!stream->out.empty()) {
      // A client that keeps its window shut is given as long as a write would get.
      stream->send_signal.set_deadline(Clock::now() + limits_.write_timeout);
      while (!stopped(*stream) && !stream->out.empty()) {
        if (!co_await stream->send_signal.wait()) {
          body.cancel();
          reset(*stream, NGHTTP2_CANCEL);
          co_return;
        }
      }
    }
    if (stopped(*stream)) co_return;
    ChunkResult item = co_await body.next();
    if (stopped(*stream)) co_return;
    if (!item) {
      reset(*stream, NGHTTP2_INTERNAL_ERROR);
      co_return;
    }
    if (!item->has_value()) {
      stream->out_ended = true;
      nghttp2_session_resume_data(session_, stream->id);
      write_signal_.notify();
      co_return;
    }
    if ((*item)->empty()) continue;
    stream->out = std::move(**item);
    stream->out_offset = 0;
    // The end has arrived with these bytes: the last DATA frame carries it.
    stream->out_ended = known_at_end(body);
    nghttp2_session_resume_data(session_, stream->id);
    write_signal_.notify();
    if (stream->out_ended) co_return;
  }
}

template <class Transport>
void Session<Transport>::reset(Stream& stream, std::uint32_t error_code) {
  if (stopped(stream)) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error_code);
  write_signal_.notify();
}

}  // namespace http2_detail

template <class Stream>
asio::awaitable<void> serve_http2(Stream stream, boost::beast::flat_buffer buffer,
                                  std::shared_ptr<const Handler> handler, SessionLimits limits,
                                  std::shared_ptr<ConnectionActivity> activity) {
  using Transport = decltype(http2_transport(std::move(stream)));
  auto session = std::make_shared<http2_detail::Session<Transport>>(
      http2_transport(std::move(stream)), std::move(handler), limits, std::move(activity));
  if (!session->start()) co_return;
  co_await session->run(std::move(buffer));
}

}  // namespace quillfen::http
