#include "support/session_driver.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connection.hpp"

namespace quillfen::fuzz {
namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;

// A streamed answer whose chunks are all ready at once, optionally failing after them.
class ReadyStream final : public http::BodyStream {
 public:
  ReadyStream(std::vector<std::string> chunks, bool fail_at_end)
      : chunks_(std::move(chunks)), fail_at_end_(fail_at_end) {}

  asio::awaitable<http::ChunkResult> next() override {
    if (cancelled_) co_return fail(Error::io("cancelled"));
    if (next_ < chunks_.size()) co_return std::optional<std::string>(chunks_[next_++]);
    if (fail_at_end_) co_return fail(Error::upstream("the transfer failed"));
    co_return std::optional<std::string>();
  }
  void cancel() override { cancelled_ = true; }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  bool fail_at_end_;
  bool cancelled_ = false;
};

// Answers by path, so that the fuzzer reaches every kind of response the sessions write.
asio::awaitable<Response> fake_handler(Request& request) {
  const std::string_view path = request.path();
  if (path.starts_with("/noread")) co_return Response::text(200, "body left unread");
  auto body = co_await request.body->read_all(path.starts_with("/small") ? 16 : 4096);
  if (!body) {
    co_return Response::text(body.error().kind == http::BodyReadError::Kind::TooLarge ? 413 : 400,
                             body.error().message);
  }
  if (path.starts_with("/stream") || path.starts_with("/broken")) {
    Response res;
    res.headers.emplace_back("content-type", "text/event-stream");
    res.body = std::make_unique<ReadyStream>(
        std::vector<std::string>{"data: 1\n\n", "", std::string(20000, 'x'), *body},
        path.starts_with("/broken"));
    co_return res;
  }
  if (path.starts_with("/big")) co_return Response::text(200, std::string(100000, 'b'));
  if (path.starts_with("/nocontent")) co_return Response::empty(204);
  std::string echo = request.method + " " + request.target + "\n";
  for (const auto& [name, value] : request.headers) echo += name + ": " + value + "\n";
  echo += *body;
  co_return Response::text(200, std::move(echo));
}

// Reads whatever the server has written; false once the server closed its side.
bool read_answers(int fd, bool& got_bytes) {
  std::array<char, 64 * 1024> sink;
  for (;;) {
    const ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
    if (n > 0) {
      got_bytes = true;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;  // end of stream or reset
  }
}

}  // namespace

void drive_connection(std::span<const std::uint8_t> input, const DriveOptions& options) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("socketpair");
    std::abort();
  }
  const int client = fds[1];
  asio::io_context context;
  bool connection_done = false;
  {
    // The sessions only read, write, wait and shut down; a Unix stream socket does all of that
    // like a TCP one (setting TCP_NODELAY fails, and the connection code ignores that).
    asio::ip::tcp::socket server(context);
    server.assign(asio::ip::tcp::v4(), fds[0]);
    auto handler = std::make_shared<const http::Handler>(fake_handler);
    http::SessionLimits limits;
    limits.header_limit_bytes = 8 * 1024;
    asio::co_spawn(context, http::serve_connection(std::move(server), handler, limits),
                   [&connection_done](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);  // escapes poll(): a crash for libFuzzer
                     connection_done = true;
                   });
  }

  std::size_t sent = 0;
  bool half_closed = false;
  bool server_open = true;
  // Every round does some work or the loop ends, and no round can send more than it read, so
  // the bound is only a guard against a session that keeps itself busy forever.
  for (int round = 0; round < 100000; ++round) {
    bool progressed = false;
    if (sent < input.size()) {
      const std::size_t want =
          options.chunk_bytes == 0 ? input.size() - sent
                                   : std::min(options.chunk_bytes, input.size() - sent);
      const ssize_t n = ::send(client, input.data() + sent, want, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        progressed = true;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        sent = input.size();  // the server closed: the rest can never be delivered
      }
    }
    if (context.poll() > 0) progressed = true;
    bool got_bytes = false;
    if (server_open) server_open = read_answers(client, got_bytes);
    if (got_bytes) progressed = true;
    if (progressed) continue;
    if (sent < input.size()) continue;  // the socket buffer will drain as the server reads
    if (!half_closed) {
      // The server is waiting for more: tell it there is none.
      ::shutdown(client, SHUT_WR);
      half_closed = true;
      continue;
    }
    break;
  }
  ::close(client);
  for (int i = 0; i < 100 && context.poll() > 0; ++i) {
  }
  if (!connection_done) {
    // Only a timer could still end the connection: it waits for a peer that has gone.
    std::fprintf(stderr, "the connection outlived its client\n");
    std::abort();
  }
}

}  // namespace quillfen::fuzz
