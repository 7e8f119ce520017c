// The HTTP/2 session on a loopback listener (through serve_connection, so the protocol sniffing
// is in the path), driven by real clients: the curl and nghttp command-line tools, libcurl,
// and nghttp2's own client session where a test needs several streams on one connection or
// frame-level control (a closed window, RST_STREAM on a live connection, silence, garbage).
// libcurl 7.88 cannot reuse a prior-knowledge connection for a second transfer, so it is used
// here only for one transfer per connection.
#include "http/http2_session.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/connection.hpp"
#include "support/h2_client.hpp"
#include "support/http_test_client.hpp"
#include "support/process.hpp"

namespace quillfen::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;

// Shared by the echo handler and the body cases, so "exactly the limit" and "one byte over" follow
// when this number changes.
constexpr std::size_t body_limit_bytes = 2 * 1024 * 1024;
// Makes asio operations return their error code as a value instead of throwing. A cancelled timer
// wait then simply resumes its coroutine, which the polling helpers below depend on.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What the test handler observed, read by the test thread.
struct TestState {
  // Atomics, because the server's thread and the test's thread both touch them while a request is
  // running.
  std::atomic<int> echo_requests{0};
  std::atomic<int> cancels{0};
  std::atomic<int> endless_pulls{0};
  std::atomic<int> client_seen{0};  // chunks the client has received (lockstep stream)
  std::atomic<bool> gate{false};
};

// A BodyStream scripted by a coroutine per chunk index; records cancel().
class ScriptedStream final : public BodyStream {
 public:
  using Script = std::function<asio::awaitable<ChunkResult>(ScriptedStream&, int)>;
  ScriptedStream(std::shared_ptr<TestState> state, Script script)
      : state_(std::move(state)), script_(std::move(script)) {}

  // Checks for cancellation twice. The first check refuses a pull after the cancel; the second
  // catches a cancel that came while the script was suspended, whose item must then be dropped and
  // not delivered. The index advances before the script runs, so each call asks for the next
  // chunk.
  asio::awaitable<ChunkResult> next() override {
    if (cancelled_) co_return fail(Error::upstream("cancelled"));
    ChunkResult item = co_await script_(*this, index_++);
    if (cancelled_) co_return fail(Error::upstream("cancelled"));
    co_return item;
  }
  void cancel() override {
    // Repeated calls do nothing, so the counter counts cancelled streams and not calls, and tests
    // can expect exactly 1.
    if (cancelled_) return;
    cancelled_ = true;
    ++state_->cancels;
    // Wakes a script that is sleeping in pause(), so the cancel takes effect at once and not when
    // the sleep would have ended.
    if (timer_) timer_->cancel();
  }

  // Sleeps; false when cancelled meanwhile.
  asio::awaitable<bool> pause(std::chrono::milliseconds duration) {
    // Created on first use, because the executor is known only inside a running coroutine.
    if (!timer_) timer_.emplace(co_await asio::this_coro::executor);
    timer_->expires_after(duration);
    co_await timer_->async_wait(use_tuple);
    // The error code of the wait is ignored on purpose. The flag decides, which also covers a
    // cancel that arrives just as the timer expires.
    co_return !cancelled_;
  }
  // Polls until the condition holds; false when cancelled or after ten seconds.
  asio::awaitable<bool> wait_for(std::function<bool()> condition) {
    // 2000 rounds of 5 ms make the ten seconds, so a condition that does not come true ends in a
    // readable "gave-up" and not in a hang.
    for (int i = 0; i < 2000; ++i) {
      if (condition()) co_return true;
      if (!co_await pause(5ms)) co_return false;
    }
    co_return false;
  }

 private:
  std::shared_ptr<TestState> state_;
  Script script_;
  int index_ = 0;
  // A plain bool is enough, because next(), pause() and cancel() run on the one thread that runs
  // the server's io_context.
  bool cancelled_ = false;
  std::optional<asio::steady_timer> timer_;
};

// A chunk is an optional with a value, and the end of the body is one without. An error, built
// with fail(), is the third outcome.
ChunkResult chunk(std::string text) { return std::optional<std::string>(std::move(text)); }
ChunkResult end_of_body() { return std::optional<std::string>(); }

// Reads a number from the query by searching for "key=" and parsing the digits after it, up to the
// next character that is not one. "/stream?n=5&delay=5" gives 5 for n, and a missing key or no
// digits gives the fallback. The search is for plain text, so a key must not be the tail of an
// earlier key.
int query_int(std::string_view target, std::string_view key, int fallback) {
  const std::string needle = std::string(key) + "=";
  auto at = target.find(needle);
  if (at == std::string_view::npos) return fallback;
  int value = fallback;
  const char* begin = target.data() + at + needle.size();
  std::from_chars(begin, target.data() + target.size(), value);
  return value;
}

// The same polling as ScriptedStream::wait_for, for handlers that have no stream yet. Nothing
// cancels it, so it ends on the condition or after about ten seconds.
asio::awaitable<bool> wait_until(std::function<bool()> condition) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000; ++i) {
    if (condition()) co_return true;
    timer.expires_after(5ms);
    co_await timer.async_wait(use_tuple);
  }
  co_return false;
}

// Wraps a script in a 200 answer. No content-length is set, since the length is not known before
// the script ends.
Response streamed(std::shared_ptr<TestState> state, ScriptedStream::Script script) {
  return Response{200,
                  {{"content-type", "text/event-stream"}},
                  std::make_unique<ScriptedStream>(std::move(state), std::move(script))};
}

// The handler behind every test: echo, headers, and streams of several shapes.
Handler make_test_handler(std::shared_ptr<TestState> st) {
  // The captured pointer keeps the state alive with the handler. A coroutine lambda reads its
  // captures from the lambda object and not from its own frame, so the Handler has to outlive the
  // calls in progress; TestServer holds it for that reason.
  return [st](Request& req) -> asio::awaitable<Response> {
    const std::string_view path = req.path();
    if (path == "/echo") {
      // Counted before the body is read, so an upload refused with 413 counts too. A request that
      // the session answers by itself does not.
      ++st->echo_requests;
      auto body = co_await req.body->read_all(body_limit_bytes);
      if (!body) {
        const bool too_large = body.error().kind == BodyReadError::Kind::TooLarge;
        co_return Response::text(too_large ? 413 : 400,
                                 "Failed to buffer the request body: " + body.error().message);
      }
      Response res = Response::text(200, std::move(*body));
      res.headers.emplace_back("x-method", req.method);
      co_return res;
    }
    if (path == "/headers") {
      std::string text;
      for (const auto& [name, value] : req.headers) text += name + ": " + value + "\n";
      co_return Response::text(200, std::move(text));
    }
    if (path == "/stream") {
      const int n = query_int(req.target, "n", 3);
      const int delay = query_int(req.target, "delay", 10);
      // The numbers are captured by value because this handler has finished, and its locals are
      // gone, by the time the script is asked for chunks.
      co_return streamed(st, [n, delay](ScriptedStream& s, int i) -> asio::awaitable<ChunkResult> {
        if (i >= n) co_return end_of_body();
        co_await s.pause(std::chrono::milliseconds(delay));
        co_return chunk("chunk-" + std::to_string(i) + "\n");
      });
    }
    if (path == "/lockstep") {
      // Chunk i is produced only once the client has received chunk i-1, so it completes only
      // if every chunk goes out as soon as it is produced.
      const int n = query_int(req.target, "n", 4);
      co_return streamed(st, [st, n](ScriptedStream& s, int i) -> asio::awaitable<ChunkResult> {
        if (i >= n) co_return end_of_body();
        // Chunk 0 passes at once, as client_seen starts at 0. Chunk 1 waits until the client has
        // reported one line, and so on.
        if (!co_await s.wait_for([&] { return st->client_seen.load() >= i; })) {
          co_return chunk("gave-up\n");
        }
        co_return chunk("chunk-" + std::to_string(i) + "\n");
      });
    }
    if (path == "/fail") {
      co_return streamed(st, [](ScriptedStream&, int i) -> asio::awaitable<ChunkResult> {
        if (i == 0) co_return chunk("partial\n");
        // By now the status and the first chunk are on their way, so the failure can no longer be
        // turned into an error status.
        co_return fail(Error::upstream("transfer broke"));
      });
    }
    if (path == "/forever") {
      // Has no end of its own: a tick of 5 bytes about every 10 ms until the stream is cancelled.
      co_return streamed(st, [](ScriptedStream& s, int) -> asio::awaitable<ChunkResult> {
        if (!co_await s.pause(10ms)) co_return fail(Error::upstream("cancelled"));
        co_return chunk("tick\n");
      });
    }
    if (path == "/endless") {
      co_return streamed(st, [st](ScriptedStream&, int) -> asio::awaitable<ChunkResult> {
        // Produces without waiting, so the number of pulls shows directly how far the session
        // reads ahead of the client.
        ++st->endless_pulls;
        co_return chunk(std::string(1024, 'x'));
      });
    }
    if (path == "/gated") {
      // A stream held open until another stream on the connection opens the gate.
      co_return streamed(st, [st](ScriptedStream& s, int i) -> asio::awaitable<ChunkResult> {
        if (i == 0) co_return chunk("waiting\n");
        if (i == 1) {
          const bool released = co_await s.wait_for([&] { return st->gate.load(); });
          co_return chunk(released ? "released\n" : "gave-up\n");
        }
        co_return end_of_body();
      });
    }
    if (path == "/gated-whole") {
      // Unlike /gated, this waits inside the handler, before there is any response. It covers the
      // case where a stream has not even sent its head.
      const bool opened = co_await wait_until([&] { return st->gate.load(); });
      co_return Response::text(200, opened ? "released" : "gave-up");
    }
    if (path == "/open-gate") {
      st->gate = true;
      co_return Response::text(200, "opened");
    }
    if (path == "/after-cancel") {
      // Can answer with success only if a body on this server was cancelled, so the test learns
      // about the cancel from the reply itself.
      const bool seen = co_await wait_until([&] { return st->cancels.load() > 0; });
      co_return Response::text(200, seen ? "after-cancel" : "gave-up");
    }
    co_return Response::empty(404);
  };
}

// A loopback listener on its own io_context thread serving every connection with
// serve_connection and the test handler.
class TestServer {
 public:
  // Port 0 lets the system pick a free port, so servers do not collide. The accept loop is spawned
  // before the thread starts, because run() returns immediately when there is no work. The handler
  // is built from state, which is declared first and so is already set.
  explicit TestServer(SessionLimits limits = {})
      : state(std::make_shared<TestState>()),
        acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        handler_(std::make_shared<const Handler>(make_test_handler(state))),
        limits_(limits) {
    asio::co_spawn(ioc_, accept_loop(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TestServer() {
    // Stopping and joining come before any member is destroyed, so no coroutine is running while
    // the acceptor, the handler and the io_context go away. Open connections are dropped, not
    // drained.
    ioc_.stop();
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  int connections() const { return connections_.load(); }

  std::shared_ptr<TestState> state;

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      if (ec) co_return;
      ++connections_;
      // Each connection gets a coroutine of its own, so the loop can go back to accepting at once.
      // Passing the limits on here is what lets a test shorten a timeout.
      asio::co_spawn(ioc_, serve_connection(std::move(socket), handler_, limits_),
                     [](std::exception_ptr e) {
                       // Rethrown out of run(), an exception ends the whole process, so an error
                       // escaping a session cannot pass unnoticed.
                       if (e) std::rethrow_exception(e);
                     });
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::shared_ptr<const Handler> handler_;
  SessionLimits limits_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// ---- command-line clients -------------------------------------------------------------------

struct CliResult {
  std::optional<int> exit_status;
  std::string out;
};

// Runs a tool to its end, waiting up to a minute, and returns its standard output alone. Error
// messages of the tool are not part of out, so tests can compare it exactly.
CliResult run_cli(const std::string& program, std::vector<std::string> args) {
  test::ProcessOptions options;
  options.args = std::move(args);
  test::Process process(program, std::move(options));
  auto status = process.wait(60s);
  return {status, process.stdout_text()};
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- tests -----------------------------------------------------------------------------------

class Http2Session : public ::testing::Test {
 protected:
  // A new server for each test, so the counters and the number of connections start from zero.
  TestServer server_;
  test::TempDir dir_;
};

struct CurlBodyCase {
  const char* name;
  std::size_t body_bytes;
  bool announce_length;  // false: streamed from a pipe, so no content-length is sent
  int want_status;
};

// The body answers of the reader over HTTP/2, with and without an announced length.
TEST_F(Http2Session, CurlCliBodiesUpToAndOverTheLimit) {
  // Sizes on both sides of the limit. An announced length lets an oversized body be recognised
  // from the header, while without one it shows only as the bytes arrive. Both ways must give the
  // same 413.
  const CurlBodyCase cases[] = {
      {"empty", 0, true, 200},
      {"small", 11, true, 200},
      {"exactly the limit", body_limit_bytes, true, 200},
      {"one byte over, announced", body_limit_bytes + 1, true, 413},
      {"1 MiB over, announced", body_limit_bytes + 1024 * 1024, true, 413},
      {"small, unannounced", 100, false, 200},
      {"one byte over, unannounced", body_limit_bytes + 1, false, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.body_bytes, 'a');
    // Changes every seventh byte, such as 'h' at 7 and 'o' at 14, so that missing or swapped
    // blocks show up in the comparison, which a run of equal letters would hide.
    for (std::size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
    const auto in = dir_.write("body.bin", body);
    const auto out = dir_.path() / "out.bin";
    // The body goes to a file and the -w line to standard output, so the status and the protocol
    // version can be checked apart from the content, as "200 2".
    std::vector<std::string> args = {
        "-sS", "--http2-prior-knowledge",      "-o", out.string(),
        "-w",  "%{http_code} %{http_version}", "-H", "content-type: application/json"};
    CliResult r;
    if (c.announce_length) {
      args.insert(args.end(), {"--data-binary", "@" + in.string(), server_.url("/echo")});
      r = run_cli("/usr/bin/curl", args);
    } else {
      // Reading from a pipe hides the size from curl. "-T -" uploads standard input, which would
      // be a PUT, hence the explicit POST. The arguments are quoted because some contain spaces.
      std::string command = "cat '" + in.string() + "' | /usr/bin/curl";
      for (const auto& a : args) command += " '" + a + "'";
      command += " -X POST -T - '" + server_.url("/echo") + "'";
      r = run_cli("/bin/sh", {"-c", command});
    }
    ASSERT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, std::to_string(c.want_status) + " 2");
    const std::string received = read_text(out);
    if (c.want_status == 200) {
      // Compared as a bool so that a mismatch prints two sizes and not two megabytes of text.
      EXPECT_TRUE(received == body) << "echoed " << received.size() << " of " << body.size();
    } else {
      EXPECT_EQ(received, "Failed to buffer the request body: length limit exceeded");
    }
  }
}

TEST_F(Http2Session, LibcurlSeesMethodHeadersAndHost) {
  test::RequestOptions options;
  options.http2 = true;
  options.method = "PUT";
  options.body = "payload";
  options.headers = {"X-Custom: Value One"};
  auto echo = test::http_request(server_.url("/echo?q=1"), options);
  ASSERT_TRUE(echo.ok()) << echo.error;
  EXPECT_EQ(echo.http_version, 2);
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, "payload");
  EXPECT_EQ(echo.header("x-method"), "PUT");
  EXPECT_EQ(echo.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(echo.header("content-length"), "7");

  // The same options are used again, so X-Custom is sent with the GET too, but the body has to be
  // removed first.
  options.method = "GET";
  options.body.reset();
  auto headers = test::http_request(server_.url("/headers"), options);
  // HTTP/2 clients send the host as the :authority pseudo-header. Handlers are written for "host",
  // so the session has to translate it, and ":path" must not leak into the ordinary headers.
  EXPECT_NE(headers.body.find("host: 127.0.0.1:" + std::to_string(server_.port()) + "\n"),
            std::string::npos)
      << headers.body;
  EXPECT_NE(headers.body.find("x-custom: Value One\n"), std::string::npos) << headers.body;
  EXPECT_EQ(headers.body.find(":path"), std::string::npos) << headers.body;
}

TEST_F(Http2Session, UnknownPathAndHeadRequests) {
  test::RequestOptions options;
  options.http2 = true;
  auto missing = test::http_request(server_.url("/nowhere"), options);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");

  // GET on /headers returns text, so the empty body here comes from the method and not from an
  // empty answer.
  options.method = "HEAD";
  auto head = test::http_request(server_.url("/headers"), options);
  ASSERT_TRUE(head.ok()) << head.error;
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(Http2Session, StreamedChunksGoOutAsTheyAreProduced) {
  test::RequestOptions options;
  options.http2 = true;
  std::string seen;
  options.on_data = [&](std::string_view piece) {
    seen.append(piece);
    // Counts the lines in everything received so far, because a piece need not end where a chunk
    // does. The count lets the server produce its next chunk; if a chunk were held back, the
    // script would wait ten seconds and send "gave-up" in its place.
    int lines = 0;
    for (char c : seen) lines += c == '\n';
    server_.state->client_seen = lines;
    return true;
  };
  auto r = test::http_request(server_.url("/lockstep?n=4"), options);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  // The length of a streamed body is not known when the head is sent, so none may be claimed.
  EXPECT_FALSE(r.header("content-length").has_value());
  EXPECT_EQ(r.body, "chunk-0\nchunk-1\nchunk-2\nchunk-3\n");
}

TEST_F(Http2Session, CurlCliStreamsInOrder) {
  auto r = run_cli("/usr/bin/curl",
                   {"-sS", "--http2-prior-knowledge", server_.url("/stream?n=5&delay=5")});
  ASSERT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "chunk-0\nchunk-1\nchunk-2\nchunk-3\nchunk-4\n");
}

// A stream waiting on its upstream must not hold up another stream on the same connection:
// the waiting one is released only by the other one's handler.
TEST_F(Http2Session, SlowStreamDoesNotStallOthersOnTheConnection) {
  for (const char* slow : {"/gated", "/gated-whole"}) {
    SCOPED_TRACE(slow);
    // Both rounds use the same server, so the gate left open by the first has to be shut again, or
    // the second would prove nothing.
    server_.state->gate = false;
    // nghttp requests both addresses over one connection. If the first blocked it, the request
    // that opens the gate would not be served and the output would say "gave-up".
    auto r = run_cli("/usr/bin/nghttp", {server_.url(slow), server_.url("/open-gate")});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find("opened"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("released"), std::string::npos) << r.out;
  }
  EXPECT_EQ(server_.connections(), 2);  // one connection per nghttp run
}

TEST_F(Http2Session, FailingStreamIsResetWhileOthersComplete) {
  // The three requests are opened together on one connection, so the failure happens while the
  // others are still in progress.
  test::H2Client client(server_.port());
  const auto failing = client.get("/fail");
  const auto streaming = client.get("/stream?n=3&delay=20");
  const auto whole = client.get("/echo");
  ASSERT_TRUE(client.run_until([&] {
    return client.stream(failing).closed && client.stream(streaming).closed &&
           client.stream(whole).closed;
  }));
  // The 200 has already gone out, so a reset with INTERNAL_ERROR is what tells the client that the
  // body is incomplete.
  EXPECT_EQ(client.stream(failing).error_code, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(client.stream(failing).body, "partial\n");  // what came before the failure
  EXPECT_EQ(client.stream(streaming).error_code, 0u);
  EXPECT_EQ(client.stream(streaming).body, "chunk-0\nchunk-1\nchunk-2\n");
  EXPECT_EQ(client.stream(whole).error_code, 0u);
  EXPECT_EQ(client.stream(whole).status, 200);

  auto cli = run_cli("/usr/bin/curl", {"-sS", "--http2-prior-knowledge", server_.url("/fail")});
  // curl must report the broken stream as an error and not accept "partial" as a complete answer.
  EXPECT_NE(cli.exit_status, 0);
  // One connection for the client above and one for curl, so the failing stream did not make
  // either of them reconnect.
  EXPECT_EQ(server_.connections(), 2);
}

TEST_F(Http2Session, NghttpManyConcurrentStreamsOnOneConnection) {
  // -m repeats the request 20 times on one connection and -n discards the bodies, so the proof is
  // the handler's own count.
  auto r = run_cli("/usr/bin/nghttp", {"-n", "-m", "20", server_.url("/echo")});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(server_.state->echo_requests.load(), 20);

  auto streams = run_cli("/usr/bin/nghttp", {"-m", "30", server_.url("/stream?n=4&delay=20")});
  EXPECT_EQ(streams.exit_status, 0);
  std::string expected;
  for (int i = 0; i < 30; ++i) expected += "chunk-0\nchunk-1\nchunk-2\nchunk-3\n";
  // The streams run at the same time and their chunks may mix in the output, so only the size is
  // compared: 30 streams of 4 chunks of 8 bytes, 960 in all.
  EXPECT_EQ(streams.out.size(), expected.size());
  EXPECT_EQ(server_.connections(), 2);
}

TEST_F(Http2Session, ClientClosingTheConnectionMidStreamCancelsTheBody) {
  test::RequestOptions options;
  options.http2 = true;
  int pieces = 0;
  // Accepts the first piece and refuses the second, which aborts the transfer while the body is
  // still being produced.
  options.on_data = [&](std::string_view) { return ++pieces < 2; };
  auto r = test::http_request(server_.url("/forever"), options);
  EXPECT_FALSE(r.ok());
  // The client returns before the server has noticed the closed connection, so the counter is
  // polled for up to ten seconds.
  for (int i = 0; i < 1000 && server_.state->cancels.load() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server_.state->cancels.load(), 1);
}

// RST_STREAM from the client cancels that stream's body while the connection carries on.
TEST_F(Http2Session, ResetStreamCancelsTheBodyAndTheConnectionLives) {
  test::H2Client client(server_.port());
  ASSERT_TRUE(client.connected());
  const auto ticking = client.get("/forever");
  // Ten bytes are two ticks, so the body is known to be flowing when the reset is sent.
  ASSERT_TRUE(client.run_until([&] { return client.stream(ticking).body.size() >= 10; }));
  client.reset(ticking);
  // Sent on the same connection after the reset. Its handler waits for the cancel, so one answer
  // proves both that the body was cancelled and that the connection still works.
  const auto after = client.get("/after-cancel");
  ASSERT_TRUE(client.run_until([&] { return client.stream(after).closed; }));
  EXPECT_EQ(client.stream(after).status, 200);
  EXPECT_EQ(client.stream(after).body, "after-cancel");
  EXPECT_EQ(server_.state->cancels.load(), 1);
  EXPECT_EQ(server_.connections(), 1);
}

// With the client's window shut, the body is pulled no further than what fits in the window
// plus the one chunk waiting for it.
TEST_F(Http2Session, ClosedWindowPausesTheUpstream) {
  // The client grants 4096 bytes and no more. Chunks are 1024 bytes, so four fill the window and a
  // fifth waits; the limit of 6 pulls below leaves one to spare.
  test::H2Client client(server_.port(), {4096});
  const auto id = client.get("/endless");
  ASSERT_TRUE(client.run_until([&] { return client.stream(id).body.size() >= 4096; }));
  // The condition is never met, so this runs for the full 300 ms, and its false result is expected
  // and ignored.
  client.run_until([] { return false; }, 300ms);  // room for a runaway pump to show itself
  EXPECT_EQ(client.stream(id).body.size(), 4096u);
  EXPECT_LE(server_.state->endless_pulls.load(), 6);
  client.reset(id);
  // The body is stalled on the shut window at this point, so this shows that a reset reaches a
  // paused stream too.
  ASSERT_TRUE(client.run_until([&] { return server_.state->cancels.load() == 1; }));
}

// nghttp2-based clients refuse to send a header list over the advertised limit themselves;
// one that sends it anyway gets a 431 without the handler running.
TEST_F(Http2Session, HeaderListOverTheLimitIsAnswered431) {
  test::H2Client client(server_.port());
  std::vector<std::pair<std::string, std::string>> big;
  // Five values of 14000 bytes, 70000 together. The total is what has to exceed the limit, so
  // these numbers must grow if the limit is raised.
  for (int i = 0; i < 5; ++i)
    big.emplace_back("x-big-" + std::to_string(i), std::string(14000, 'v'));
  const auto refused = client.get("/echo", big);
  const auto fine = client.get("/echo");
  ASSERT_TRUE(client.run_until(
      [&] { return client.stream(refused).closed && client.stream(fine).closed; }));
  EXPECT_EQ(client.stream(refused).status, 431);
  EXPECT_EQ(client.stream(fine).status, 200);
  // Only the second request reached the handler. That it was answered at all shows that the
  // refusal concerns one stream and leaves the connection usable.
  EXPECT_EQ(server_.state->echo_requests.load(), 1);
}

// Past what the session takes and drops after answering, the upload is stopped with
// RST_STREAM(NO_ERROR); the client has its 413 all the same.
TEST_F(Http2Session, HugeUploadIsStoppedAfterThe413) {
  // Four times the limit of 2 MiB, so most of the upload is still unsent when the answer is ready.
  const auto in = dir_.write("huge.bin", std::string(8 * 1024 * 1024, 'h'));
  auto r = run_cli("/usr/bin/nghttp", {"-d", in.string(), server_.url("/echo")});
  // The early stop uses NO_ERROR, which says that the response is complete, so nghttp has to end
  // normally and print the whole error text.
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(Http2Session, Http11StillServedOnTheSamePort) {
  test::RequestOptions post;
  post.method = "POST";
  post.body = "hi";
  // Without the http2 option the client opens with an HTTP/1.1 request line, and the server has to
  // tell the protocols apart from those first bytes.
  auto plain = test::http_request(server_.url("/echo"), post);
  ASSERT_TRUE(plain.ok()) << plain.error;
  EXPECT_EQ(plain.http_version, 11);
  EXPECT_EQ(plain.body, "hi");

  // An h2c upgrade request is simply answered over HTTP/1.1.
  auto upgrade = run_cli("/usr/bin/curl", {"-sS", "--http2", "-o", "/dev/null", "-w",
                                           "%{http_version} %{http_code}", server_.url("/echo")});
  ASSERT_EQ(upgrade.exit_status, 0);
  EXPECT_EQ(upgrade.out, "1.1 200");
}

// The client connects but asks for nothing, so the header timeout, cut to one second here, runs
// out. NO_ERROR marks this as an orderly end and not as a fault of the client.
TEST(Http2SessionLimits, SilentConnectionGetsGoawayAndIsClosed) {
  SessionLimits limits;
  limits.header_timeout = 1s;
  TestServer server(limits);
  test::H2Client client(server.port());
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(client.run_until([&] { return client.peer_closed; }));
  EXPECT_TRUE(client.goaway_received);
  EXPECT_EQ(client.goaway_error, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(client.peer_closed);
}

TEST(Http2SessionLimits, GarbageAfterThePrefaceGetsGoawayAndClose) {
  TestServer server;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The first 24 bytes are the valid HTTP/2 connection preface, so the connection is taken for
  // HTTP/2. The text after it is then read as a frame: "thi" as a length would be 7628905 bytes,
  // far above the default maximum of 16384.
  const std::string hello = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                            "this is not a frame at all, not even close";
  ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  // Without a time limit a server that fails to close would leave recv waiting forever. With it,
  // recv returns -1 after ten seconds.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string received;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
    received.append(buf, static_cast<std::size_t>(n));
  // Zero means an orderly close by the server, while a timeout or a reset gives -1 and fails here.
  EXPECT_EQ(n, 0);  // the server closed
  ::close(fd);
  bool goaway = false;
  // Walks the received bytes frame by frame. A frame starts with 9 bytes: three for the length,
  // highest first, then the type at offset 3. An empty SETTINGS frame moves at by 9, one with a
  // 6-byte payload by 15. The loop stops when fewer than 9 bytes are left.
  for (std::size_t at = 0; at + 9 <= received.size();) {
    // The casts matter because char may be signed, and a byte of 0x80 or more would turn the
    // length negative.
    const std::size_t length = (static_cast<unsigned char>(received[at]) << 16) |
                               (static_cast<unsigned char>(received[at + 1]) << 8) |
                               static_cast<unsigned char>(received[at + 2]);
    goaway = goaway || received[at + 3] == NGHTTP2_GOAWAY;
    at += 9 + length;
  }
  EXPECT_TRUE(goaway);
}

}  // namespace
}  // namespace quillfen::http
