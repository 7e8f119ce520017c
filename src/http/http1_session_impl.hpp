// The HTTP/1.1 session's definitions, for the translation units that instantiate it:
// http1_session.cpp for beast::tcp_stream, and the fuzz targets' session driver for their
// in-memory stream. See http1_session.hpp for what the session does.
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "http/guarded_read.hpp"
#include "http/http1_session.hpp"
#include "http/ready_chunk_source.hpp"
#include "http/session_stream_ops.hpp"

namespace quillfen::http {
namespace http1_detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using HeaderParser = bhttp::request_parser<bhttp::empty_body>;

// The body of the request currently being handled; reads it from the connection on demand.
template <class Stream>
class Http1RequestBody final : public RequestBody {
 public:
  Http1RequestBody(Stream& stream, beast::flat_buffer& buffer, HeaderParser& parser,
                   const SessionLimits& limits)
      : stream_(stream), buffer_(buffer), parser_(parser), limits_(limits) {}

  asio::awaitable<Result<std::string, BodyReadError>> read_all(std::size_t limit_bytes) override {
    if (state_ != State::Unread) {
      co_return fail(BodyReadError{BodyReadError::Kind::Io, "body already read"});
    }
    if (parser_.is_done()) {
      state_ = State::Read;
      co_return std::string();
    }
    // Refuse an announced oversize body before reading any of it.
    if (auto length = parser_.content_length(); length && *length > limit_bytes) {
      state_ = State::Failed;
      co_return fail(BodyReadError{BodyReadError::Kind::TooLarge, "length limit exceeded"});
    }
    if (bhttp::token_list(parser_.get()[bhttp::field::expect]).exists("100-continue")) {
      static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
      set_deadline(stream_, limits_.write_timeout);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(interim), use_tuple);
      if (ec) {
        state_ = State::Failed;
        co_return fail(BodyReadError{BodyReadError::Kind::Io, ec.message()});
      }
    }
    if (auto length = parser_.content_length(); length && !parser_.chunked()) {
      co_return co_await read_sized(static_cast<std::size_t>(*length));
    }
    bhttp::request_parser<bhttp::string_body> body_parser(std::move(parser_));
    body_parser.body_limit(limit_bytes);
    set_deadline(stream_, limits_.header_timeout);
    auto [ec, n] = co_await guarded_read(stream_, buffer_, body_parser);
    clear_deadline(stream_);
    if (ec == bhttp::error::body_limit) {
      state_ = State::Failed;
      co_return fail(BodyReadError{BodyReadError::Kind::TooLarge, "length limit exceeded"});
    }
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      state_ = State::Failed;
      co_return fail(BodyReadError{BodyReadError::Kind::Io, "chunk header or trailer too large"});
    }
    if (ec) {
      state_ = State::Failed;
      co_return fail(BodyReadError{BodyReadError::Kind::Io, ec.message()});
    }
    state_ = State::Read;
    co_return std::move(body_parser.get().body());
  }

  // A body of announced length is read once, straight into a buffer sized from that length:
  // the bytes that came with the header first, then the rest from the socket. An announced
  // length alone claims at most upfront_bytes more than has arrived, so connections that
  // announce large bodies and send nothing cannot make us hold the whole limit each.
  asio::awaitable<Result<std::string, BodyReadError>> read_sized(std::size_t length) {
    constexpr std::size_t upfront_bytes = 256 * 1024;
    std::size_t have = std::min(buffer_.size(), length);
    std::string body(std::min(length, have + upfront_bytes), '\0');
    asio::buffer_copy(asio::buffer(body.data(), have), buffer_.data());
    buffer_.consume(have);
    set_deadline(stream_, limits_.header_timeout);
    while (have < length) {
      if (have == body.size()) body.resize(std::min(length, 2 * body.size()));
      auto [ec, n] = co_await asio::async_read(
          stream_, asio::buffer(body.data() + have, body.size() - have), use_tuple);
      have += n;
      if (ec) {
        clear_deadline(stream_);
        state_ = State::Failed;
        const bool cut_short = ec == asio::error::eof || ec == asio::error::connection_reset;
        co_return fail(
            BodyReadError{BodyReadError::Kind::Io, cut_short ? "partial message" : ec.message()});
      }
    }
    clear_deadline(stream_);
    state_ = State::Read;
    co_return body;
  }

  // True when the connection can carry another request after this one.
  bool left_connection_clean() const {
    return state_ == State::Read || (state_ == State::Unread && parser_.is_done());
  }

 private:
  enum class State { Unread, Read, Failed };
  Stream& stream_;
  beast::flat_buffer& buffer_;
  HeaderParser& parser_;
  const SessionLimits& limits_;
  State state_ = State::Unread;
};

inline Request to_request(const HeaderParser& parser, std::unique_ptr<RequestBody> body) {
  const auto& h = parser.get();
  Request req;
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  req.headers.reserve(8);
  for (const auto& field : h) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    req.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  req.body = std::move(body);
  return req;
}

template <typename Message>
void copy_headers(const Response& res, Message& msg) {
  for (const auto& [name, value] : res.headers) msg.insert(name, value);
}

// Relays the stream as chunks; true when it reached its end and the last chunk went out.
template <class Stream>
asio::awaitable<bool> relay_chunks(Stream& stream, BodyStream& body, const SessionLimits& limits) {
  for (;;) {
    ChunkResult item = co_await body.next();
    if (!item) co_return false;
    if (!item->has_value()) {
      set_deadline(stream, limits.write_timeout);
      auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk_last(), use_tuple);
      co_return !ec;
    }
    const std::string& data = **item;
    if (data.empty()) continue;  // an empty chunk would read as the end of the body
    set_deadline(stream, limits.write_timeout);
    if (known_at_end(body)) {
      // The end has arrived with these bytes: it goes out in the same write.
      auto [ec, n] = co_await asio::async_write(
          stream,
          beast::buffers_cat(bhttp::make_chunk(asio::buffer(data)), bhttp::make_chunk_last()),
          use_tuple);
      co_return !ec;
    }
    auto [ec, n] =
        co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(data)), use_tuple);
    if (ec) {
      body.cancel();
      co_return false;
    }
  }
}

// 1xx, 204 and 304 answers end at their head, whatever the handler gave as a body.
inline bool status_has_no_body(unsigned status) {
  return status / 100 == 1 || status == 204 || status == 304;
}

// Writes the response; false when the connection must not be used any more.
template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, Response res, bool keep_alive, bool head_only,
                                     const SessionLimits& limits) {
  const bool no_body = status_has_no_body(res.status);
  if ((head_only || no_body) && res.is_streamed()) {
    // A HEAD answer has no body: stop the stream and describe the body without sending it.
    std::get<std::unique_ptr<BodyStream>>(res.body)->cancel();
    res.body = std::string();
  }
  if (auto* text = std::get_if<std::string>(&res.body)) {
    bhttp::response<bhttp::string_body> msg;
    msg.result(res.status);
    msg.version(11);
    copy_headers(res, msg);
    msg.keep_alive(keep_alive);
    if (!no_body) msg.content_length(text->size());
    if (!head_only && !no_body) msg.body() = std::move(*text);
    set_deadline(stream, limits.write_timeout);
    auto [ec, n] = co_await bhttp::async_write(stream, msg, use_tuple);
    clear_deadline(stream);
    co_return !ec && keep_alive;
  }

  auto body = std::move(std::get<std::unique_ptr<BodyStream>>(res.body));
  bhttp::response<bhttp::empty_body> msg;
  msg.result(res.status);
  msg.version(11);
  copy_headers(res, msg);
  msg.keep_alive(keep_alive);
  msg.chunked(true);
  set_deadline(stream, limits.write_timeout);
  if (auto first = ready_chunk(*body)) {
    // The first bytes are already here: the head and the first chunk go out in one write, and
    // with them the end of the body when that has arrived too.
    std::ostringstream head;
    head << msg.base();
    const std::string head_text = std::move(head).str();
    const auto first_chunk = bhttp::make_chunk(asio::buffer(*first));
    if (known_at_end(*body)) {
      auto [ec, n] = co_await asio::async_write(
          stream,
          beast::buffers_cat(asio::buffer(head_text), first_chunk, bhttp::make_chunk_last()),
          use_tuple);
      clear_deadline(stream);
      co_return !ec && keep_alive;
    }
    auto [ec, n] = co_await asio::async_write(
        stream, beast::buffers_cat(asio::buffer(head_text), first_chunk), use_tuple);
    if (ec) co_return false;
  } else {
    bhttp::response_serializer<bhttp::empty_body> serializer(msg);
    auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, use_tuple);
    if (ec) co_return false;
  }

  using asio::experimental::awaitable_operators::operator||;
  auto outcome = co_await (relay_chunks(stream, *body, limits) || watch_peer_close(stream, *body));
  clear_deadline(stream);
  const bool complete = outcome.index() == 0 && std::get<0>(outcome);
  co_return complete&& keep_alive;
}

template <class Stream>
asio::awaitable<void> write_bad_request(Stream& stream, const SessionLimits& limits) {
  static constexpr std::string_view answer =
      "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  set_deadline(stream, limits.write_timeout);
  co_await asio::async_write(stream, asio::buffer(answer), use_tuple);
}

// Closing a socket that still has unread request bytes makes the kernel send a reset, which
// can destroy the answer we just wrote (a 413, say) before the client reads it. So: stop
// sending, then discard what the client still sends for a short while before closing.
template <class Stream>
asio::awaitable<void> close_gracefully(Stream& stream, const SessionLimits& limits) {
  constexpr std::size_t drain_limit_bytes = 4 * 1024 * 1024;
  shutdown_send(stream);
  set_deadline(stream,
               std::min<std::chrono::seconds>(limits.write_timeout, std::chrono::seconds(2)));
  std::array<char, 16 * 1024> sink;
  std::size_t drained = 0;
  while (drained < drain_limit_bytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
    drained += n;
  }
  close_stream(stream);
}

}  // namespace http1_detail

template <class Stream>
asio::awaitable<void> serve_http1(Stream stream, boost::beast::flat_buffer buffer,
                                  std::shared_ptr<const Handler> handler, SessionLimits limits,
                                  ConnectionActivity* activity) {
  for (;;) {
    http1_detail::HeaderParser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit_bytes));
    parser.body_limit(boost::none);  // the handler sets the limit when it reads the body
    set_deadline(stream, limits.header_timeout);
    auto [ec, n] = co_await guarded_read_header(stream, buffer, parser);
    clear_deadline(stream);
    if (ec) {
      if (ec != boost::beast::http::error::end_of_stream && ec != asio::error::eof &&
          ec != boost::beast::error::timeout && ec != asio::error::connection_reset) {
        co_await http1_detail::write_bad_request(stream, limits);
      }
      break;
    }

    ConnectionActivity::Request in_progress(activity);
    auto body =
        std::make_unique<http1_detail::Http1RequestBody<Stream>>(stream, buffer, parser, limits);
    auto* body_view = body.get();
    Request request = http1_detail::to_request(parser, std::move(body));
    const bool wants_keep_alive = parser.get().keep_alive();

    Response response;
    try {
      response = co_await (*handler)(request);
    } catch (const std::exception&) {
      response = Response::empty(500);
    }

    // A body the handler did not read (or refused) is still on the wire: close afterwards.
    const bool keep_alive = wants_keep_alive && body_view->left_connection_clean() &&
                            !(activity != nullptr && activity->draining());
    const bool head_only = request.method == "HEAD";
    bool reusable = co_await http1_detail::write_response(stream, std::move(response), keep_alive,
                                                          head_only, limits);
    if (!reusable) break;
  }
  co_await http1_detail::close_gracefully(stream, limits);
}

}  // namespace quillfen::http
