// HttpClient: the asynchronous HTTP/1.1 client used for every outbound call (the remote
// upstream and the local LLM). Built on Beast over the caller's Asio executor, with a small
// keep-alive pool, TLS through OpenSSL (system trust store, peer and host-name checks, SNI),
// one overall deadline per call, and no redirect following: a 3xx is returned like any
// other status, so a client's Authorization header never travels to another host.
//
// One HttpClient is shared by many concurrent calls from any thread; each call runs on the
// executor of the coroutine that awaits it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "http/message.hpp"

namespace quillfen::http {

struct HttpClientOptions {
  // Overall limit of one call, from sending the request until the end of the response body.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(120)};
  // Pooled connections unused for this long are closed.
  std::chrono::milliseconds pool_idle_timeout{std::chrono::seconds(30)};
  // TCP keep-alive idle time on outbound sockets; zero leaves keep-alive off.
  std::chrono::seconds tcp_keepalive{15};
  // Largest body post() gathers; a longer answer fails instead of growing without bound.
  std::size_t max_body_bytes = 64 * 1024 * 1024;
};

struct ClientError {
  enum class Phase {
    Send,      // nothing usable received: bad URL, DNS, connect, TLS, write, or no response head
    ReadBody,  // the head arrived but the body could not be read completely
  };
  Phase phase;
  bool timed_out = false;  // the call's deadline ended it
  std::string message;     // e.g. "connection refused (127.0.0.1:9)", "request timed out"
};

struct ClientResponse {
  unsigned status = 0;
  std::string reason;  // standard reason phrase for status, e.g. "Too Many Requests"
  Headers headers;     // lower-case names
  std::string body;
};

struct StreamingResponse {
  unsigned status = 0;
  std::string reason;
  Headers headers;
  // Yields the body's bytes (de-chunked) as they arrive; an error ends the stream when the
  // transfer fails or the deadline passes. Destroying it closes the upstream connection
  // unless the body was read to its end, in which case the connection returns to the pool.
  std::unique_ptr<BodyStream> body;
};

class HttpClient {
 public:
  // Cannot fail today; the Result leaves room for TLS set-up errors.
  static Result<std::shared_ptr<HttpClient>, std::string> create(HttpClientOptions options);
  ~HttpClient();

  // POSTs body (sent with content-type application/json and the extra headers) to url and
  // reads the whole response.
  asio::awaitable<Result<ClientResponse, ClientError>> post(std::string url, Headers headers,
                                                            std::string body);
  // Same request; returns once the response head is in, with the body as a stream.
  asio::awaitable<Result<StreamingResponse, ClientError>> post_stream(std::string url,
                                                                      Headers headers,
                                                                      std::string body);

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Standard reason phrase of an HTTP status ("Internal Server Error"), empty when unknown.
std::string_view reason_phrase(unsigned status);

}  // namespace quillfen::http
