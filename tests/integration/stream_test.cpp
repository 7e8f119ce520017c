// Streaming completions end to end: byte-for-byte relay through the SSE tap, usage counting,
// stream_options handling, upstream failures, and a client that goes away mid-stream.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "chat_support.hpp"

namespace quillfen::test {
namespace {

using namespace std::chrono_literals;

// The body has no stream_options, so the server has to add it; the model name gpt-s turns up again
// in the per_model counters and the log lines checked below.
const std::string stream_request = R"({"model":"gpt-s","messages":[{"role":"user","content":"hi"}],"stream":true})";

// An upstream that sends `pieces` as separate chunks, pausing between them.
FakeHandler streaming_upstream(std::vector<std::string> pieces, int status = 200,
                               std::chrono::milliseconds pause = 20ms) {
  // Captures by copy, because FakeHttpServer runs the handler on its connection threads long after
  // this function's parameters are gone.
  return [=](const RecordedRequest&, FakeConnection& c) {
    c.write(chunked_head(status, "text/event-stream"));
    for (const auto& p : pieces) {
      std::this_thread::sleep_for(pause);
      // A failed write means the peer has left, so the remaining pieces and the terminating chunk
      // are skipped.
      if (!c.write(chunk(p))) return;
    }
    c.write(last_chunk());
  };
}

TEST(Streaming, RelaysBytesExactlyAndCountsUsageOnce) {
  // Ends in CRLF pairs while the other events use plain line feeds, so both line endings pass
  // through the tap in one stream.
  const std::string usage_event =
      "data: {\"id\":\"c\",\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3,"
      "\"total_tokens\":10}}\r\n\r\n";
  // Seven pieces make five events. The cut at byte 40 of usage_event falls just after the opening
  // quote and first letter of "prompt_tokens", so the counts can only be parsed once both halves
  // have been joined.
  const std::vector<std::string> pieces = {
      "data: {\"id\":\"c\",\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
      "data: {\"id\":\"c\",\"choi",  // an event split mid-JSON
      "ces\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n",
      "data:{\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":100}}\n\n",  // no space: ignored
      usage_event.substr(0, 40),
      usage_event.substr(40),
      "data: [DONE]\n\n",
  };
  std::string expected;
  for (const auto& p : pieces) expected += p;

  // The upstream comes first because the server's config is built from it; destruction runs in
  // reverse, so the server goes before the upstream it talks to.
  FakeHttpServer upstream(streaming_upstream(pieces));
  QuillfenServer server(config_for(upstream, nullptr));
  std::vector<std::string> received_pieces;
  RequestOptions options;
  options.method = "POST";
  options.headers = {"Content-Type: application/json", "Authorization: Bearer s"};
  options.body = stream_request;
  options.on_data = [&](std::string_view piece) {
    received_pieces.emplace_back(piece);
    return true;
  };
  auto r = http_request(server.url("/v1/chat/completions"), options);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, expected);
  // Only a lower bound: neighbouring pieces may merge on the way through the sockets, so seven
  // separate callbacks cannot be demanded.
  EXPECT_GE(received_pieces.size(), 3u);  // forwarded as they came, not gathered at the end
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_EQ(r.header("x-accel-buffering"), "no");
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_FALSE(r.header("content-length").has_value());

  // The upstream was asked for usage, with the client's authorization.
  auto sent = upstream.requests();
  // ASSERT rather than EXPECT, since sent[0] is read next and would be out of bounds on an empty
  // list.
  ASSERT_EQ(sent.size(), 1u);
  // Comparing the whole string pins the client's own bytes and their order, with stream_options
  // added as the last member before the closing brace.
  EXPECT_EQ(sent[0].body,
            R"({"model":"gpt-s","messages":[{"role":"user","content":"hi"}],"stream":true,)"
            R"("stream_options":{"include_usage":true}})");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer s");

  auto stats = get_stats(server);
  EXPECT_EQ(stat(stats, {"requests_processed"}), 1u);
  EXPECT_EQ(stat(stats, {"remote", "stream_requests"}), 1u);
  // Had the event without a space been counted, its 100 prompt tokens would show up here as 107
  // when summed, or 100 if it had replaced the real usage.
  EXPECT_EQ(stat(stats, {"remote", "stream_input_tokens"}), 7u);
  EXPECT_EQ(stat(stats, {"remote", "stream_output_tokens"}), 3u);
  EXPECT_EQ(stat(stats, {"remote", "total_tokens"}), 10u);
  EXPECT_EQ(stat(stats, {"per_model", "gpt-s", "stream_requests"}), 1u);
  EXPECT_EQ(stat(stats, {"per_model", "gpt-s", "total_tokens"}), 10u);
}

TEST(Streaming, StreamOptionsFromTheClientAreKeptAndNullCountsAsAbsent) {
  // Each tail completes the JSON object opened by the fixed prefix in the loop. The first case
  // must come through unchanged; in the second, null is replaced where it stands, not followed by
  // a second stream_options key.
  struct Case {
    std::string request_tail;
    std::string forwarded_tail;
  };
  const Case cases[] = {
      {R"("stream":true,"stream_options":{"include_usage":false}})",
       R"("stream":true,"stream_options":{"include_usage":false}})"},
      {R"("stream":true,"stream_options":null})",
       R"("stream":true,"stream_options":{"include_usage":true}})"},
  };
  for (const auto& c : cases) {
    // A fresh upstream and server per case start the counters at zero, so the expected counts of 1
    // hold in both rounds.
    FakeHttpServer upstream(streaming_upstream({"data: [DONE]\n\n"}));
    QuillfenServer server(config_for(upstream, nullptr));
    // The bypass header changes nothing for a streaming request.
    auto r = post_json(server.url("/v1/chat/completions"),
                       R"({"model":"m","messages":[],)" + c.request_tail, {"x-quillfen-bypass: true"});
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(upstream.requests().size(), 1u);
    EXPECT_EQ(upstream.requests()[0].body, R"({"model":"m","messages":[],)" + c.forwarded_tail);
    auto stats = get_stats(server);
    EXPECT_EQ(stat(stats, {"remote", "stream_requests"}), 1u);
    EXPECT_EQ(stat(stats, {"remote", "bypass_requests"}), 0u);
  }
}

TEST(Streaming, UpstreamErrorStatusIsRelayedAsAStream) {
  const std::string body = R"({"error":{"message":"rate limited"}})";
  // The upstream labels its error application/json, yet the client is expected to see
  // text/event-stream; status and body come through unchanged.
  FakeHttpServer upstream(answering(429, "application/json", body));
  QuillfenServer server(config_for(upstream, nullptr));
  auto r = post_json(server.url("/v1/chat/completions"), stream_request);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_TRUE(server.process().wait_for_stdout(
      "Stream upstream returned non-2xx: 429 Too Many Requests (model=gpt-s)"));
}

TEST(Streaming, UnreachableUpstreamIs502AndStillCounted) {
  QuillfenConfig config;
  // No fake upstream is started for this port, so the call is expected to fail before any response
  // head has gone to the client, which leaves the server free to answer 502.
  config.upstream_url = "http://127.0.0.1:" + std::to_string(free_port()) + "/v1";
  QuillfenServer server(config);
  auto r = post_json(server.url("/v1/chat/completions"), stream_request);
  EXPECT_EQ(r.status, 502);
  auto body = boost::json::parse(r.body);
  EXPECT_EQ(body.at("error").at("code"), "UPSTREAM_ERROR");
  // rfind with position 0 can match only at the very start, so this is a prefix test; the rest of
  // the message is left open.
  EXPECT_EQ(std::string(body.at("error").at("message").as_string())
                .rfind("Upstream error: Failed to call upstream: ", 0),
            0u);
  EXPECT_EQ(stat(get_stats(server), {"remote", "stream_requests"}), 1u);
  EXPECT_TRUE(server.process().wait_for_stdout("Stream upstream connection failed (model=gpt-s): "));
}

TEST(Streaming, UpstreamCutOffEndsTheClientStreamAbnormally) {
  FakeHttpServer upstream([](const RecordedRequest&, FakeConnection& c) {
    c.write(chunked_head(200, "text/event-stream"));
    c.write(chunk("data: {\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":1}}\n\n"));
    // Gives the event time to be relayed before the connection drops, so the client's partial body
    // can be compared in full.
    std::this_thread::sleep_for(100ms);
    c.close();  // no terminating chunk
  });
  QuillfenServer server(config_for(upstream, nullptr));
  auto r = post_json(server.url("/v1/chat/completions"), stream_request);
  // The 200 head has already gone out by the time the upstream breaks off, so the missing last
  // chunk is what tells the client that the stream is incomplete.
  EXPECT_FALSE(r.ok());  // curl sees the chunked body end without its last chunk
  EXPECT_EQ(r.body, "data: {\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":1}}\n\n");
  EXPECT_EQ(stat(get_stats(server), {"remote", "stream_input_tokens"}), 2u);  // kept
}

TEST(Streaming, ClientDisconnectClosesTheUpstreamConnection) {
  // Set on the upstream's connection thread and polled from the test thread, hence atomic.
  // Declared before the upstream, it outlives the handler, whose thread the upstream's destructor
  // joins.
  std::atomic<bool> upstream_saw_close{false};
  FakeHttpServer upstream([&](const RecordedRequest&, FakeConnection& c) {
    c.write(chunked_head(200, "text/event-stream"));
    c.write(chunk("data: {\"n\":1}\n\n"));
    // The client leaves after the first event; nothing more is written from here.
    upstream_saw_close = c.wait_peer_closed(5s);
  });
  QuillfenServer server(config_for(upstream, nullptr));
  RequestOptions options;
  options.method = "POST";
  options.headers = {"Content-Type: application/json"};
  options.body = stream_request;
  options.on_data = [](std::string_view) { return false; };  // abort on the first bytes
  auto r = http_request(server.url("/v1/chat/completions"), options);
  EXPECT_FALSE(r.ok());
  // Polls for at most about 3 s (300 times 10 ms), less than the 5 s the handler waits, and stops
  // early if a second request reaches the upstream.
  for (int i = 0; i < 300 && upstream.requests().size() == 1 && !upstream_saw_close; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(upstream_saw_close);
  // Losing a client mid-stream must not take the server down for later requests.
  EXPECT_EQ(http_request(server.url("/health")).status, 200);
}

TEST(Streaming, SlowClientPausesTheUpstreamInsteadOfBuffering) {
  constexpr std::size_t total_bytes = 64 * 1024 * 1024;
  std::atomic<std::size_t> written{0};
  FakeHttpServer upstream([&](const RecordedRequest&, FakeConnection& c) {
    c.write(chunked_head(200, "text/event-stream"));
    // Built once and sent up to 1024 times (64 MiB in 64 KiB pieces); written adds up payload
    // only, without the chunk framing.
    const std::string piece = chunk(std::string(64 * 1024, 'x'));
    while (written < total_bytes && c.write(piece)) written += 64 * 1024;
  });
  QuillfenServer server(config_for(upstream, nullptr));
  std::size_t read = 0;
  RequestOptions options;
  options.method = "POST";
  options.headers = {"Content-Type: application/json"};
  options.body = stream_request;
  // Sleeping inside the callback keeps curl from draining its socket. The buffers then fill back
  // through the server until the upstream's write blocks, provided the server stops reading while
  // its client is stalled.
  options.on_data = [&](std::string_view piece) {
    read += piece.size();
    if (read < 1024 * 1024) return true;
    // The stall also gives a server that buffers without limit time to pull in far more than the
    // bound checked below.
    std::this_thread::sleep_for(1500ms);  // stop reading for a while, then give up
    return false;
  };
  // The result is dropped because the callback aborts the transfer on purpose.
  http_request(server.url("/v1/chat/completions"), options);
  // What the upstream could write is bounded by socket buffers, not by the 64 MiB it had.
  EXPECT_LT(written.load(), 32u * 1024 * 1024);
}

}  // namespace
}  // namespace quillfen::test
