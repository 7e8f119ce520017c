// Protocol-neutral request and response types. The HTTP/1.1 and HTTP/2 sessions turn wire
// messages into Request and write back Response; routing, CORS and every handler see only
// these types, so each feature works on both protocols through one code path.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"

namespace quillfen::http {

namespace asio = boost::asio;

// Header names are stored in lower case; values as received.
using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of a header (names compared case-blind), if present.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// One step of a streamed body: a chunk of bytes, std::nullopt at the clean end, or an Error
// when the transfer failed (the client's response then ends abnormally).
using ChunkResult = Result<std::optional<std::string>>;

// An asynchronous source of body chunks, pulled by the session that writes the response.
// The next chunk is produced only when asked for, which is what gives backpressure.
// Destroying the stream (or calling cancel) releases whatever feeds it, e.g. closes the
// upstream connection. Used from one thread at a time.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual asio::awaitable<ChunkResult> next() = 0;
  // Stops the transfer at once: a pending or later next() completes with an error.
  // Safe to call from the thread that owns the stream while next() is pending.
  virtual void cancel() = 0;
};

// Why reading a request body failed.
struct BodyReadError {
  enum class Kind { TooLarge, Io };
  Kind kind;
  std::string message;  // "length limit exceeded" for TooLarge
};

// The body of an incoming request, read only when a handler asks for it (so a 415 can be
// answered before any of it is read, and "Expect: 100-continue" is honoured only then).
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Reads the whole body; fails with TooLarge, without buffering the excess, when it is
  // longer than limit_bytes.
  virtual asio::awaitable<Result<std::string, BodyReadError>> read_all(std::size_t limit_bytes) = 0;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // path and query as sent
  Headers headers;
  std::unique_ptr<RequestBody> body;  // never null; an empty body reads as ""

  // target without the query string.
  std::string_view path() const;
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

using Body = std::variant<std::string, std::unique_ptr<BodyStream>>;

struct Response {
  unsigned status = 200;
  Headers headers;
  Body body;

  static Response json(unsigned status, std::string body);
  static Response text(unsigned status, std::string body);  // text/plain; charset=utf-8
  static Response empty(unsigned status);
  static Response from_error(const Error& error);  // the JSON error body of Error

  bool is_streamed() const { return std::holds_alternative<std::unique_ptr<BodyStream>>(body); }
};

}  // namespace quillfen::http
