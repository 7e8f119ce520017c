// Graceful shutdown of the real binary: on SIGTERM or SIGINT a stream in flight is delivered
// whole while new connections are refused, the process exits 0 with one line at the start
// and one at the end of the drain; what outlives the grace period is cut; a second signal
// ends the process at once.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include "chat_support.hpp"
#include "support/raw_socket.hpp"

namespace quillfen::test {
namespace {

using namespace std::chrono_literals;

const std::string stream_request =
    R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})";

// An upstream that sends the first event, then the rest once opened (at the latest when the
// test ends, so its thread never outlives it).
struct GatedUpstream {
  ~GatedUpstream() { open(); }
  void open() {
    if (!opened.exchange(true)) release.set_value();
  }
  std::atomic<bool> opened{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeHttpServer server{[this](const RecordedRequest&, FakeConnection& c) {
    c.write(chunked_head(200, "text/event-stream") + chunk("data: one\n\n"));
    released.wait();
    c.write(chunk("data: two\n\n") + chunk("data: [DONE]\n\n") + last_chunk());
  }};
};

QuillfenConfig config_with_grace(const FakeHttpServer& upstream, int grace_secs) {
  QuillfenConfig config = config_for(upstream, nullptr);
  config.server_yaml = "  shutdown-grace-secs: " + std::to_string(grace_secs) + "\n";
  return config;
}

// Starts a streamed request in the background; `first` is set once its first bytes arrived.
std::future<HttpResult> start_stream(const QuillfenServer& server, std::promise<void>& first) {
  return std::async(std::launch::async, [&server, &first] {
    bool told = false;
    RequestOptions options;
    options.method = "POST";
    options.headers = {"Content-Type: application/json"};
    options.body = stream_request;
    options.on_data = [&](std::string_view) {
      if (!told) first.set_value();
      told = true;
      return true;
    };
    return http_request(server.url("/v1/chat/completions"), options);
  });
}

TEST(GracefulShutdown, StreamInFlightFinishesWhileNewConnectionsAreRefused) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    GatedUpstream upstream;
    QuillfenServer server(config_with_grace(upstream.server, 30));
    std::promise<void> first;
    auto stream = start_stream(server, first);
    ASSERT_EQ(first.get_future().wait_for(20s), std::future_status::ready);

    server.process().signal(signo);
    ASSERT_TRUE(server.process().wait_for_stdout("no longer accepting connections, draining 1 "
                                                 "open connection(s) for up to 30s"));
    EXPECT_FALSE(can_connect(server.port()));

    upstream.open();
    HttpResult r = stream.get();
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.body, "data: one\n\ndata: two\n\ndata: [DONE]\n\n");
    EXPECT_EQ(server.process().wait(), 0);
    EXPECT_NE(server.process().stdout_text().find("Drain finished: 0 connection(s) cut"),
              std::string::npos)
        << server.process().stdout_text();
  }
}

TEST(GracefulShutdown, IdleConnectionsAreClosedAndTheProcessExitsAtOnce) {
  QuillfenServer server;
  RawConnection idle(server.port());
  ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read_until("\"healthy\""));
  server.process().signal(SIGTERM);
  EXPECT_EQ(server.process().wait(), 0);
  EXPECT_NE(server.process().stdout_text().find("Drain finished: 0 connection(s) cut"),
            std::string::npos);
}

TEST(GracefulShutdown, WhatOutlivesTheGracePeriodIsCut) {
  GatedUpstream upstream;
  QuillfenServer server(config_with_grace(upstream.server, 1));
  std::promise<void> first;
  auto stream = start_stream(server, first);
  ASSERT_EQ(first.get_future().wait_for(20s), std::future_status::ready);
  server.process().signal(SIGTERM);
  EXPECT_EQ(server.process().wait(), 0);
  EXPECT_NE(server.process().stdout_text().find("Drain finished: 1 connection(s) cut"),
            std::string::npos)
      << server.process().stdout_text();
  EXPECT_FALSE(stream.get().ok());  // the client sees its stream end early
}

TEST(GracefulShutdown, SecondSignalExitsAtOnce) {
  GatedUpstream upstream;
  QuillfenServer server(config_with_grace(upstream.server, 600));
  std::promise<void> first;
  auto stream = start_stream(server, first);
  ASSERT_EQ(first.get_future().wait_for(20s), std::future_status::ready);
  server.process().signal(SIGTERM);
  ASSERT_TRUE(server.process().wait_for_stdout("no longer accepting connections"));
  server.process().signal(SIGTERM);
  EXPECT_EQ(server.process().wait(), 128 + SIGTERM);
  stream.get();
}

}  // namespace
}  // namespace quillfen::test
