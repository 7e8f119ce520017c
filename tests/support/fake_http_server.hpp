// FakeHttpServer: a scripted HTTP/1.1 server on a loopback port, used by every test that
// crosses the network (outbound client, fake upstream, fake local LLM). It is written with
// plain POSIX sockets and threads, independent of the product's HTTP code, so a fault in that
// code cannot hide itself in its own test double.
//
// Each accepted connection gets a thread that reads requests in a keep-alive loop, records
// them, and hands each one to the handler, which writes raw response bytes (and may pause
// between writes, close the connection, or wait for the client to go away). When the handler
// leaves the connection open, the next request is read from it.
//
// Optionally the connections are wrapped in TLS (OpenSSL, certificate and key from files), for
// HTTPS tests; see make_test_certificate in support/test_certificate.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillfen::test {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;                                          // de-chunked

  // First value of a header (name compared case-blind), if present.
  std::optional<std::string> header(std::string_view name) const;
};

// One accepted connection as the handler sees it. Used only from the connection's thread,
// except that the server may shut it down from elsewhere (close_idle_connections, destructor).
class FakeConnection {
 public:
  // Writes raw bytes; false when the peer is gone or the connection was closed.
  bool write(std::string_view bytes);
  // Closes the connection (the client sees the end of the stream at once); the server then
  // stops reading requests from it.
  void close();
  // Waits until the peer closes the connection (a read returns end of stream or an error);
  // true when it did within timeout. Bytes the peer sends meanwhile are discarded.
  bool wait_peer_closed(std::chrono::milliseconds timeout);

  struct State;
  explicit FakeConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

using FakeHandler = std::function<void(const RecordedRequest&, FakeConnection&)>;

// Certificate chain and private key (PEM files) that turn the server into an HTTPS server.
struct FakeTlsOptions {
  std::string cert_file;
  std::string key_file;
};

class FakeHttpServer {
 public:
  // Listens on 127.0.0.1, port 0 (a free port chosen by the system).
  explicit FakeHttpServer(FakeHandler handler);
  // Same, speaking TLS on every connection. Throws std::runtime_error when the certificate
  // or key cannot be loaded.
  FakeHttpServer(FakeHandler handler, FakeTlsOptions tls);
  // Shuts every connection down and joins all threads; does not hang on a client that keeps
  // a connection open. A handler still sleeping delays it by that sleep.
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT" ("https://..." for a TLS server).
  std::string base_url() const;
  // Requests received so far, in arrival order. Thread-safe.
  std::vector<RecordedRequest> requests() const;
  // TCP connections accepted so far. Thread-safe.
  std::size_t connections_accepted() const;
  // Closes the connections that are currently waiting for a next request (keep-alive idle).
  // A connection still serving a request (its handler has not returned yet, though the client
  // may already have the whole answer) is closed as soon as it becomes idle, without reading
  // another request.
  void close_idle_connections();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A complete raw HTTP/1.1 response with Content-Length (no Content-Type header when
// content_type is empty).
std::string http_response(
    int status, std::string_view content_type, std::string_view body,
    const std::vector<std::pair<std::string, std::string>>& extra_headers = {});
// The start of a chunked response: status line and headers including
// Transfer-Encoding: chunked.
std::string chunked_head(
    int status, std::string_view content_type,
    const std::vector<std::pair<std::string, std::string>>& extra_headers = {});
// One chunk of a chunked body (empty data gives empty bytes, not the terminator).
std::string chunk(std::string_view data);
// The terminating zero-length chunk.
std::string last_chunk();

}  // namespace quillfen::test
