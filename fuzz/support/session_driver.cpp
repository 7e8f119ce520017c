#include "support/session_driver.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

// The sessions' definitions, instantiated here for the in-memory stream.
#include "http/connection_impl.hpp"
#include "http/http1_session_impl.hpp"
#include "http/http2_session_impl.hpp"
#include "support/memory_stream.hpp"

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

}  // namespace

void drive_connection(std::span<const std::uint8_t> input, const DriveOptions& options) {
  asio::io_context context;
  MemoryClient client(context, options.chunk_bytes);
  bool connection_done = false;
  {
    auto handler = std::make_shared<const http::Handler>(fake_handler);
    http::SessionLimits limits;
    limits.header_limit_bytes = 8 * 1024;
    asio::co_spawn(context,
                   http::serve_stream_connection(client.server_stream(), handler, limits, nullptr),
                   [&connection_done](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);  // escapes poll(): a crash for libFuzzer
                     connection_done = true;
                   });
  }

  // The whole input is there from the start; the server takes it one chunk per read. Once the
  // server has nothing left to do, the client half-closes, and when that too has been dealt
  // with, closes.
  client.send(input);
  bool half_closed = false;
  // Every round does some work or the loop ends; the bound is only a guard against a session
  // that keeps itself busy forever.
  for (int round = 0; round < 100000; ++round) {
    bool progressed = context.poll() > 0;
    if (client.take_written() > 0) progressed = true;
    if (progressed) continue;
    if (half_closed) break;
    client.half_close();
    half_closed = true;
  }
  client.close();
  for (int i = 0; i < 100 && context.poll() > 0; ++i) {
  }
  if (!connection_done) {
    // Only a timer could still end the connection: it waits for a peer that has gone.
    std::fprintf(stderr, "the connection outlived its client\n");
    std::abort();
  }
}

}  // namespace quillfen::fuzz
