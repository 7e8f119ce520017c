// Reading HTTP/1.1 messages with a Beast parser, where the parsing runs inside our own
// coroutine. Beast's read operations parse inside their completion handlers, outside any
// coroutine: an exception the parser throws there (basic_fields throws std::length_error for a
// field value longer than 65,533 bytes, which a trailer after the last chunk may carry, since
// trailers are not bounded by the header limit) leaves io_context::run() and ends the process.
// Here that exception becomes the error code bhttp::error::header_limit for this one message.
//
// The loops mirror Beast's own read_some, read_header and read: bytes already in the buffer are
// parsed first, then one read at a time is added. The buffer's maximum bounds what a peer can
// make us hold for an unfinished line (a head, a chunk header with its extensions, a trailer):
// when it is full and the parser still needs more, the read fails with
// beast::error::buffer_overflow. Used by the HTTP/1.1 session and the outbound client.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace quillfen::http {

using ReadOutcome = std::tuple<boost::system::error_code, std::size_t>;

// Feeds the buffer's bytes to the parser; a field the parser cannot store is an error value.
template <bool isRequest, typename DynamicBuffer>
std::size_t guarded_put(boost::beast::http::basic_parser<isRequest>& parser, DynamicBuffer& buffer,
                        boost::system::error_code& ec) {
  std::size_t used = 0;
  try {
    used = parser.put(buffer.data(), ec);
  } catch (const std::length_error&) {
    ec = boost::beast::http::error::header_limit;
    return 0;
  }
  buffer.consume(used);
  return used;
}

// One step: parses what is buffered and, while the parser needs more, reads once more.
// Completes like Beast's async_read_some (need_buffer included).
template <typename Stream, typename DynamicBuffer, bool isRequest>
boost::asio::awaitable<ReadOutcome> guarded_read_some(
    Stream& stream, DynamicBuffer& buffer, boost::beast::http::basic_parser<isRequest>& parser) {
  namespace bhttp = boost::beast::http;
  boost::system::error_code ec;
  std::size_t total = 0;
  if (buffer.size() > 0) {
    total += guarded_put(parser, buffer, ec);
    if (ec != bhttp::error::need_more) co_return ReadOutcome{ec, total};
  }
  for (;;) {
    const std::size_t size = boost::beast::read_size(buffer, 65536);
    if (size == 0) co_return ReadOutcome{boost::beast::http::error::buffer_overflow, total};
    auto [read_ec, n] = co_await stream.async_read_some(
        buffer.prepare(size), boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer.commit(n);
    if (read_ec == boost::asio::error::eof) {
      if (!parser.got_some()) co_return ReadOutcome{bhttp::error::end_of_stream, total};
      // The end of the connection may end the message (a body delimited by the close).
      ec = {};
      parser.put_eof(ec);
      co_return ReadOutcome{ec, total};
    }
    if (read_ec) co_return ReadOutcome{read_ec, total};
    ec = {};
    total += guarded_put(parser, buffer, ec);
    if (ec != bhttp::error::need_more) co_return ReadOutcome{ec, total};
  }
}

// Reads until the message head is complete.
template <typename Stream, typename DynamicBuffer, bool isRequest>
boost::asio::awaitable<ReadOutcome> guarded_read_header(
    Stream& stream, DynamicBuffer& buffer, boost::beast::http::basic_parser<isRequest>& parser) {
  parser.eager(false);
  std::size_t total = 0;
  while (!parser.is_header_done()) {
    auto [ec, n] = co_await guarded_read_some(stream, buffer, parser);
    total += n;
    if (ec) co_return ReadOutcome{ec, total};
  }
  co_return ReadOutcome{boost::system::error_code{}, total};
}

// Reads until the whole message (trailers included) is complete.
template <typename Stream, typename DynamicBuffer, bool isRequest>
boost::asio::awaitable<ReadOutcome> guarded_read(
    Stream& stream, DynamicBuffer& buffer, boost::beast::http::basic_parser<isRequest>& parser) {
  parser.eager(true);
  std::size_t total = 0;
  while (!parser.is_done()) {
    auto [ec, n] = co_await guarded_read_some(stream, buffer, parser);
    total += n;
    if (ec) co_return ReadOutcome{ec, total};
  }
  co_return ReadOutcome{boost::system::error_code{}, total};
}

}  // namespace quillfen::http
