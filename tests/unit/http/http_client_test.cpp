// HttpClient against real loopback servers: what goes on the wire, how answers and failures
// come back, streaming with backpressure and cancellation, the keep-alive pool, and TLS.
#include "http/http_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/fake_http_server.hpp"
#include "support/process.hpp"
#include "support/test_certificate.hpp"

namespace quillfen::http {
namespace {

using namespace std::chrono_literals;
using test::FakeConnection;
using test::FakeHttpServer;
using test::RecordedRequest;

// Waits for a test step on the server side, so chunk timing never depends on sleeps.
class Signal {
 public:
  // The count only grows, so a notification sent before anyone waits is not lost.
  void notify() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  // Waits for a total, not for a new event: wait(2) returns at once when two notifications have
  // already happened. Returns false on timeout, so a failed test cannot leave a server handler
  // blocked forever.
  bool wait(int count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  // Keeps the name pointer without copying it, so the name must outlive the object, as a string
  // literal does. The old value is copied because setenv may invalidate what getenv returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Restores the former value, or removes the variable if there was none. Being a destructor, it
  // also runs when a failed ASSERT leaves the test early.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The request body goes in unquoted, so a body of 2 comes back as {"echo":2}. This lets a test see
// which request an answer belongs to.
void answer_ok(const RecordedRequest& req, FakeConnection& conn) {
  conn.write(test::http_response(200, "application/json", "{\"echo\":" + req.body + "}"));
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Runs one awaitable on the fixture's io_context (the same context for every call, so
  // that pooled connections can be reused) and returns its result. Runs only until that
  // result is there: an open stream keeps its deadline timer pending on the context.
  template <typename T>
  T await(asio::awaitable<T> awaitable) {
    std::optional<T> out;
    bool done = false;
    asio::co_spawn(
        ioc_, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(awaitable)); },
        [&](std::exception_ptr e) {
          // Set on success and on failure, so the loop ends either way. After an exception the
          // rethrow leaves await() through run_one(), and the empty out is never dereferenced.
          done = true;
          if (e) std::rethrow_exception(e);
        });
    run_until([&] { return done; });
    return std::move(*out);
  }

  template <typename Predicate>
  void run_until(Predicate ready) {
    // Needed before every run: once the context has run out of work it is stopped, and run_one()
    // would return without running anything, leaving the loop spinning.
    ioc_.restart();
    while (!ready()) ioc_.run_one();
  }

  // Throws when the client cannot be created, which gtest reports as a failure of the running
  // test, so callers need not check the pointer.
  std::shared_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
    auto client = HttpClient::create(options);
    if (!client) throw std::runtime_error(client.error());
    return *client;
  }

  Result<ClientResponse, ClientError> post(HttpClient& client, const std::string& url,
                                           std::string body = "{}", Headers headers = {}) {
    return await(client.post(url, std::move(headers), std::move(body)));
  }

  // Reads a streamed body to its end; the error text when it fails.
  std::string drain(BodyStream& body, std::string* error = nullptr) {
    // On failure the bytes received before the error are still returned, so a test can check both
    // what arrived and why it stopped.
    std::string all;
    for (;;) {
      auto chunk = await(body.next());
      if (!chunk) {
        if (error) *error = chunk.error().message;
        return all;
      }
      // The result has two layers: a failed outer result is an error, while a successful one
      // holding an empty optional is the clean end of the body.
      if (!*chunk) return all;
      all += **chunk;
    }
  }

  // Belongs to the fixture, so it outlives the clients, streams and servers that the test bodies
  // create as locals.
  asio::io_context ioc_;
};

// Checks both directions of one call. The target keeps its query and the escaped %2F as written,
// since decoding it would change the meaning of the URL.
TEST_F(HttpClientTest, PostSendsExactlyTheRequestAndReturnsTheWholeAnswer) {
  FakeHttpServer server([](const RecordedRequest&, FakeConnection& conn) {
    conn.write(test::http_response(201, "application/json", "{\"id\":1}",
                                   {{"X-Custom-Header", "Value One"}}));
  });
  auto client = make_client();
  std::string body = "{\"model\":\"m\",\"messages\":[]}";
  auto result = post(*client, server.base_url() + "/v1/chat/completions?x=1&y=%2F", body,
                     {{"authorization", "Bearer secret"}});

  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 201u);
  EXPECT_EQ(result->reason, "Created");
  EXPECT_EQ(result->body, "{\"id\":1}");
  EXPECT_EQ(find_header(result->headers, "x-custom-header"), "Value One");
  // The server sent "X-Custom-Header" in mixed case. The client hands out names in lower case, so
  // code that looks them up can rely on one spelling.
  for (const auto& [name, value] : result->headers) {
    for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
  }

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions?x=1&y=%2F");
  EXPECT_EQ(req.body, body);
  EXPECT_EQ(req.header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("content-length"), std::to_string(body.size()));
  EXPECT_EQ(req.header("authorization"), "Bearer secret");
  // Without this header the server is not told that compressed answers are welcome. The next check
  // holds because the body length is known up front and goes out as Content-Length.
  EXPECT_FALSE(req.header("accept-encoding").has_value());
  EXPECT_FALSE(req.header("transfer-encoding").has_value());
}

// The body is 7 bytes long, but the caller claims a length of 1 and chunked framing. Sent as
// given, the server would misread where the request ends, and the rest would spoil a kept-alive
// connection.
TEST_F(HttpClientTest, CallerHeadersCannotContradictTheBodyFraming) {
  FakeHttpServer server(answer_ok);
  auto client = make_client();
  ASSERT_TRUE(post(*client, server.base_url(), "{\"a\":1}",
                   {{"Content-Type", "application/json; charset=utf-8"},
                    {"Content-Length", "1"},
                    {"Transfer-Encoding", "chunked"},
                    {"X-Twice", "a"},
                    {"X-Twice", "b"}}));
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.body, "{\"a\":1}");
  EXPECT_EQ(req.header("content-length"), "7");
  EXPECT_FALSE(req.header("transfer-encoding").has_value());
  EXPECT_EQ(req.header("content-type"), "application/json; charset=utf-8");
  int content_types = 0;
  // Repeated headers that do not concern framing must both survive, in the caller's order.
  // Content-Type differs: the caller's value replaces the default instead of being added next to
  // it.
  std::vector<std::string> twice;
  for (const auto& [name, value] : req.headers) {
    if (name == "content-type") ++content_types;
    if (name == "x-twice") twice.push_back(value);
  }
  EXPECT_EQ(content_types, 1);
  EXPECT_EQ(twice, (std::vector<std::string>{"a", "b"}));
}

// The base URL has no path, but a request line needs a target, so the client has to supply the
// slash.
TEST_F(HttpClientTest, EmptyPathIsSentAsSlash) {
  FakeHttpServer server(answer_ok);
  auto client = make_client();
  ASSERT_TRUE(post(*client, server.base_url()));
  EXPECT_EQ(server.requests().at(0).target, "/");
}

// The Location names a port other than the server's own, so a client that followed it would not
// come back with this 307. The caller gets status, header and body untouched.
TEST_F(HttpClientTest, RedirectIsReturnedNotFollowed) {
  FakeHttpServer server([](const RecordedRequest&, FakeConnection& conn) {
    conn.write(test::http_response(307, "text/plain", "moved",
                                   {{"Location", "http://127.0.0.1:1/elsewhere"}}));
  });
  auto client = make_client();
  auto result = post(*client, server.base_url() + "/start");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 307u);
  EXPECT_EQ(result->reason, "Temporary Redirect");
  EXPECT_EQ(find_header(result->headers, "location"), "http://127.0.0.1:1/elsewhere");
  EXPECT_EQ(result->body, "moved");
  EXPECT_EQ(server.requests().size(), 1u);
}

// A 1xx answer has a head but no body and is followed by the real one. Taking the 103 as final
// would return the wrong status and leave the 200 unread on the connection.
TEST_F(HttpClientTest, InterimResponsesAreSkipped) {
  FakeHttpServer server([](const RecordedRequest&, FakeConnection& conn) {
    conn.write("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n");
    conn.write(test::http_response(200, "text/plain", "final"));
  });
  auto client = make_client();
  auto result = post(*client, server.base_url());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 200u);
  EXPECT_EQ(result->body, "final");
}

// The head gives neither a length nor chunked framing, so the end of the connection marks the end
// of the body. Here a close is success, unlike in the cut-off cases below.
TEST_F(HttpClientTest, BodyDelimitedByCloseIsReadToTheEnd) {
  FakeHttpServer server([](const RecordedRequest&, FakeConnection& conn) {
    conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end");
    conn.close();
  });
  auto client = make_client();
  auto result = post(*client, server.base_url());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->body, "until the end");
}

// One row per failure: name becomes the test's suffix, and expected_text needs to be only a part
// of the error message.
struct SendFailureCase {
  const char* name;
  std::string url;
  std::string expected_text;
};

class HttpClientSendFailure : public HttpClientTest,
                              public ::testing::WithParamInterface<SendFailureCase> {};

// Covers URLs that cannot be parsed as well as hosts that cannot be resolved or reached. All of
// them report the Send phase, and none may be marked as a timeout.
TEST_P(HttpClientSendFailure, FailsBeforeSendingWithAClearText) {
  auto client = make_client();
  auto result = post(*client, GetParam().url);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().phase, ClientError::Phase::Send);
  EXPECT_FALSE(result.error().timed_out);
  EXPECT_NE(result.error().message.find(GetParam().expected_text), std::string::npos)
      << result.error().message;
}

// The port is picked at run time, which is why the case using it expects a text that stops right
// before the port number.
std::string closed_port_url() {
  return "http://127.0.0.1:" + std::to_string(test::free_port()) + "/x";
}

// The .invalid top-level domain is reserved and never resolves, so that case does not depend on
// the network. Port 99999 is above the largest possible port, 65535.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientSendFailure,
    ::testing::Values(
        SendFailureCase{"ConnectionRefused", closed_port_url(), "connection refused (127.0.0.1:"},
        SendFailureCase{"NameNotResolved", "http://nonexistent.invalid/v1",
                        "failed to resolve host \"nonexistent.invalid\""},
        SendFailureCase{"UnsupportedScheme", "ftp://example.com/x",
                        "invalid URL: unsupported scheme \"ftp\""},
        SendFailureCase{"RelativeUrl", "/v1/chat/completions",
                        "invalid URL: relative URL without a base"},
        SendFailureCase{"NotAUrl", "not a url", "invalid URL"},
        SendFailureCase{"EmptyHost", "http:///v1", "invalid URL: empty host"},
        SendFailureCase{"PortOutOfRange", "http://127.0.0.1:99999/", "invalid URL: invalid port"},
        SendFailureCase{"EmptyUrl", "", "invalid URL"}),
    [](const auto& info) { return std::string(info.param.name); });

// The handler holds the connection open for up to 20 s, far beyond the client's 1 s limit, so it
// must be the client that gives up. No response head has arrived, hence the Send phase.
TEST_F(HttpClientTest, ServerThatNeverAnswersTimesOutInTheSendPhase) {
  FakeHttpServer server(
      [](const RecordedRequest&, FakeConnection& conn) { conn.wait_peer_closed(20s); });
  auto client = make_client({.request_timeout = 1s});
  auto result = post(*client, server.base_url());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().phase, ClientError::Phase::Send);
  EXPECT_TRUE(result.error().timed_out);
  EXPECT_EQ(result.error().message, "request timed out after 1s");
}

TEST_F(HttpClientTest, ConnectThatNeverCompletesTimesOut) {
  // A listener whose accept queue is full drops further SYNs, so connecting hangs.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind() picks a free one. getsockname() below writes the chosen port
  // back into addr for the fillers and the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 keeps the accept queue as small as the system allows, and the test never calls
  // accept() to drain it.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  // Four connection attempts are made to fill the queue. The sockets are non-blocking, so
  // connect() returns at once even when the handshake cannot finish, and its result does not
  // matter.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  auto client = make_client({.request_timeout = 1s});
  auto result = post(*client, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
  // Closed before the assertions, because a failed ASSERT returns from the test and would leak the
  // descriptors.
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().phase, ClientError::Phase::Send);
  EXPECT_TRUE(result.error().timed_out) << result.error().message;
}

// The head promises 100 bytes and only 4 follow. Once the head is in, the same 1 s limit is
// reported as a ReadBody failure with the same text.
TEST_F(HttpClientTest, BodyThatStallsTimesOutInTheReadBodyPhase) {
  FakeHttpServer server([](const RecordedRequest&, FakeConnection& conn) {
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
    conn.wait_peer_closed(20s);
  });
  auto client = make_client({.request_timeout = 1s});
  auto result = post(*client, server.base_url());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().phase, ClientError::Phase::ReadBody);
  EXPECT_TRUE(result.error().timed_out);
  EXPECT_EQ(result.error().message, "request timed out after 1s");
}

// Holds a raw response, written to the socket as is, that stops before its own framing says it is
// complete.
struct CutBodyCase {
  const char* name;
  std::string bytes;
};

class HttpClientCutBody : public HttpClientTest,
                          public ::testing::WithParamInterface<CutBodyCase> {};

TEST_P(HttpClientCutBody, FailsInTheReadBodyPhase) {
  // GetParam() is a static member, so the handler can call it without capturing the fixture.
  FakeHttpServer server([](const RecordedRequest&, FakeConnection& conn) {
    conn.write(GetParam().bytes);
    conn.close();
  });
  auto client = make_client();
  auto result = post(*client, server.base_url());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().phase, ClientError::Phase::ReadBody);
  EXPECT_FALSE(result.error().timed_out);
  EXPECT_EQ(result.error().message,
            "error reading a body from connection: connection closed before the body was "
            "complete");
  EXPECT_EQ(server.requests().size(), 1u);  // never retried once a head arrived
}

// The first case delivers 9 of 100 announced bytes. The second has a whole chunk but no closing
// zero chunk. In the third, the size 10 is hexadecimal for 16 bytes, of which 3 arrive.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientCutBody,
    ::testing::Values(
        CutBodyCase{"ContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"},
        CutBodyCase{"Chunked", test::chunked_head(200, "text/plain") + test::chunk("one")},
        CutBodyCase{"InsideAChunk", test::chunked_head(200, "text/plain") + "10\r\nabc"}),
    [](const auto& info) { return std::string(info.param.name); });

// Answers whose framing would make the client hold more than it should: each fails that one
// call, whole or streamed. A trailer field over 65,533 bytes used to end the process.
struct OversizedAnswerCase {
  const char* name;
  std::string bytes;
  // Compared as a whole, and also used by the test to decide whether the streamed half applies.
  std::string message;
};

class HttpClientOversizedAnswer : public HttpClientTest,
                                  public ::testing::WithParamInterface<OversizedAnswerCase> {};

TEST_P(HttpClientOversizedAnswer, FailsTheCallInTheReadBodyPhase) {
  FakeHttpServer server([](const RecordedRequest&, FakeConnection& conn) {
    conn.write(GetParam().bytes);
    conn.close();
  });
  HttpClientOptions options;
  // The framing cases carry a body of only 4 bytes, so this limit cannot be what stops them. The
  // two body cases exceed it by a single byte.
  options.max_body_bytes = 1000;
  auto client = make_client(options);

  auto whole = post(*client, server.base_url());
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().phase, ClientError::Phase::ReadBody);
  EXPECT_EQ(whole.error().message, GetParam().message);

  // A stream has no body limit of its own (its consumer takes the chunks as they come), but
  // its framing is bounded the same way.
  if (GetParam().message.find("larger than") != std::string::npos) return;
  // The server sends the same bytes again for this second request, this time read chunk by chunk.
  auto streamed = await(client->post_stream(server.base_url(), {}, "{}"));
  ASSERT_TRUE(streamed);
  std::string error;
  // The chunk before the faulty framing is still delivered. The error comes afterwards and does
  // not discard data that was already valid.
  EXPECT_EQ(drain(*streamed->body, &error), "body");
  EXPECT_EQ(error, GetParam().message);
}

// Shared by the three framing cases: an endless chunk extension is reported with the same text as
// an oversized trailer.
const std::string trailer_failure =
    "error reading a body from connection: chunk header or trailer too large";

// In the endless cases 1 << 20, or 1,048,576, bytes follow without a line end, so the client must
// stop on size and not wait for the line. The announced 1001 bytes are never sent, yet the
// expected text is the limit's, not that of a cut-off body: the length in the head is enough to
// refuse.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientOversizedAnswer,
    ::testing::Values(
        OversizedAnswerCase{"TrailerFieldOver65533Bytes",
                            test::chunked_head(200, "text/plain") + test::chunk("body") +
                                "0\r\nX-T: " + std::string(70000, 'a') + "\r\n\r\n",
                            trailer_failure},
        OversizedAnswerCase{"TrailerThatNeverEnds",
                            test::chunked_head(200, "text/plain") + test::chunk("body") +
                                "0\r\nX-T: " + std::string(1 << 20, 'a'),
                            trailer_failure},
        OversizedAnswerCase{"ChunkExtensionThatNeverEnds",
                            test::chunked_head(200, "text/plain") + test::chunk("body") +
                                "4;e=" + std::string(1 << 20, 'e'),
                            trailer_failure},
        OversizedAnswerCase{"AnnouncedBodyOverTheLimit",
                            "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n",
                            "response body larger than 1000 bytes"},
        OversizedAnswerCase{"ChunkedBodyOverTheLimit",
                            test::chunked_head(200, "text/plain") +
                                test::chunk(std::string(1001, 'b')) + test::last_chunk(),
                            "response body larger than 1000 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// The bytes arrive but never form a response head, so the call has not reached the body and fails
// in the Send phase.
TEST_F(HttpClientTest, GarbageInsteadOfAResponseIsASendError) {
  FakeHttpServer server([](const RecordedRequest&, FakeConnection& conn) {
    conn.write("hello there\r\n\r\n");
    conn.close();
  });
  auto client = make_client();
  auto result = post(*client, server.base_url());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().phase, ClientError::Phase::Send);
  EXPECT_NE(result.error().message.find("invalid response head"), std::string::npos)
      << result.error().message;
}

TEST_F(HttpClientTest, StreamYieldsChunksAsTheyArrive) {
  // Declared before the server whose handler uses it, so it is destroyed after the server.
  Signal taken;
  FakeHttpServer server([&](const RecordedRequest&, FakeConnection& conn) {
    conn.write(test::chunked_head(200, "text/event-stream", {{"X-Stream", "yes"}}) +
               test::chunk("data: 1\n\n"));
    // Each chunk is written after the test has taken the one before. They therefore cannot merge
    // into a single read, which is what allows the exact comparison of the chunk list below.
    taken.wait(1);
    conn.write(test::chunk("data: 2\n\n"));
    taken.wait(2);
    conn.write(test::chunk("data: 3\n\n") + test::last_chunk());
  });
  auto client = make_client();
  auto result = await(client->post_stream(server.base_url() + "/stream", {}, "{}"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 200u);
  EXPECT_EQ(result->reason, "OK");
  EXPECT_EQ(find_header(result->headers, "x-stream"), "yes");
  EXPECT_EQ(find_header(result->headers, "content-type"), "text/event-stream");

  std::vector<std::string> chunks;
  for (;;) {
    auto chunk = await(result->body->next());
    ASSERT_TRUE(chunk) << chunk.error().message;
    if (!*chunk) break;
    chunks.push_back(**chunk);
    taken.notify();
  }
  EXPECT_EQ(chunks, (std::vector<std::string>{"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}));
  // A body read to its end leaves the connection reusable.
  result->body.reset();
  // This request runs the same handler, but the signal already stands at 3, so both waits return
  // at once.
  ASSERT_TRUE(post(*client, server.base_url()));
  EXPECT_EQ(server.connections_accepted(), 1u);
}

// A 204 has no body. The first read must succeed with an empty optional at once, instead of
// waiting for bytes or reporting a cut-off.
TEST_F(HttpClientTest, StreamOfAnEmptyBodyEndsAtOnce) {
  FakeHttpServer server([](const RecordedRequest&, FakeConnection& conn) {
    conn.write(test::http_response(204, "", ""));
  });
  auto client = make_client();
  auto result = await(client->post_stream(server.base_url(), {}, "{}"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 204u);
  auto chunk = await(result->body->next());
  ASSERT_TRUE(chunk);
  EXPECT_FALSE(chunk->has_value());
}

// The close comes after a complete chunk but before the final zero chunk. Only the framing tells
// this apart from a normal end, so it must surface as an error.
TEST_F(HttpClientTest, StreamThatIsCutOffEndsWithAnError) {
  FakeHttpServer server([](const RecordedRequest&, FakeConnection& conn) {
    conn.write(test::chunked_head(200, "text/event-stream") + test::chunk("data: 1\n\n"));
    conn.close();
  });
  auto client = make_client();
  auto result = await(client->post_stream(server.base_url(), {}, "{}"));
  ASSERT_TRUE(result) << result.error().message;
  std::string error;
  EXPECT_EQ(drain(*result->body, &error), "data: 1\n\n");
  EXPECT_EQ(error,
            "error reading a body from connection: connection closed before the body "
            "was complete");
  // The error stays: the stream does not pretend to end cleanly afterwards.
  EXPECT_FALSE(await(result->body->next()));
}

// The limit does not start anew with each chunk. The first one arrives in time, then the server
// goes quiet and the second read ends when the deadline for the whole request passes.
TEST_F(HttpClientTest, StreamDeadlineCoversTheWholeBody) {
  FakeHttpServer server([](const RecordedRequest&, FakeConnection& conn) {
    conn.write(test::chunked_head(200, "text/event-stream") + test::chunk("data: 1\n\n"));
    conn.wait_peer_closed(20s);
  });
  auto client = make_client({.request_timeout = 1s});
  auto result = await(client->post_stream(server.base_url(), {}, "{}"));
  ASSERT_TRUE(result) << result.error().message;
  // The first dereference unwraps the result, the second the optional inside it.
  EXPECT_EQ(**await(result->body->next()), "data: 1\n\n");
  auto chunk = await(result->body->next());
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().kind, Error::Kind::Timeout);
  EXPECT_EQ(chunk.error().message, "request timed out after 1s");
}

// The server tries to push 64 MiB while the test reads about 1 MiB and then pauses. If the client
// kept reading on its own, the writer would run to the end and the data would pile up in memory.
TEST_F(HttpClientTest, SlowConsumerPausesTheUpstreamReads) {
  constexpr std::size_t total_bytes = 64 * 1024 * 1024;
  constexpr std::size_t piece_bytes = 64 * 1024;
  // Atomic because the server's handler advances it while the test thread samples it.
  std::atomic<std::size_t> written{0};
  FakeHttpServer server([&](const RecordedRequest&, FakeConnection& conn) {
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total_bytes) + "\r\n\r\n");
    std::string piece(piece_bytes, 'x');
    while (written < total_bytes && conn.write(piece)) written += piece.size();
  });
  auto client = make_client();
  auto result = await(client->post_stream(server.base_url(), {}, "{}"));
  ASSERT_TRUE(result) << result.error().message;

  std::size_t consumed = 0;
  std::size_t largest_chunk = 0;
  // Reads until the running total reaches the given number of bytes, so the argument is an
  // absolute position in the body and not an amount to add. It may overshoot by part of a chunk.
  auto consume = [&](std::size_t bytes) {
    while (consumed < bytes) {
      auto chunk = await(result->body->next());
      // Demands a chunk that is neither an error nor the end. A failed ASSERT leaves only this
      // lambda, not the whole test.
      ASSERT_TRUE(chunk && *chunk);
      consumed += (*chunk)->size();
      largest_chunk = std::max(largest_chunk, (*chunk)->size());
    }
  };
  // Waits until the writer has stopped making progress (its socket buffers are full).
  auto writer_stalled = [&] {
    std::size_t last = written;
    // The writer counts as stalled after 4 equal samples in a row, about 200 ms without progress.
    // The loop gives up after 200 rounds, about 10 s, and returns 0. The test thread does not run
    // ioc_ during the sleeps, so no read is driven from there.
    for (int stable = 0, rounds = 0; rounds < 200; ++rounds) {
      std::this_thread::sleep_for(50ms);
      std::size_t now = written;
      stable = now == last ? stable + 1 : 0;
      last = now;
      if (stable >= 4) return now;
    }
    return std::size_t{0};
  };

  consume(1024 * 1024);
  std::size_t stalled_at = writer_stalled();
  ASSERT_GT(stalled_at, 0u) << "the server never stopped writing";
  EXPECT_LT(stalled_at, total_bytes);
  // What the writer got rid of sits in kernel socket buffers, not in the client.
  EXPECT_LT(stalled_at - consumed, 48u * 1024 * 1024);
  // One read takes what arrived, up to the 16 KiB read buffer, not a fixed small slice.
  EXPECT_LE(largest_chunk, 16u * 1024);
  // The lower bound catches a client that cuts the data into small slices, the upper one a client
  // that lets its buffer grow.
  EXPECT_GT(largest_chunk, 8u * 1024);

  // Reading again lets the writer go on.
  consume(stalled_at + 1024 * 1024);
  // The read above went 1 MiB past the point where the writer had stalled, so those bytes can only
  // have been written after reading resumed.
  EXPECT_GT(written.load(), stalled_at);
  result->body.reset();  // the writer's next write fails and its handler returns
}

TEST_F(HttpClientTest, DroppingTheStreamClosesTheUpstreamConnection) {
  // Brings the handler's finding back to the test. A promise can be set only once, so the handler
  // must serve a single request here.
  std::promise<bool> saw_close;
  auto future = saw_close.get_future();
  FakeHttpServer server([&](const RecordedRequest&, FakeConnection& conn) {
    conn.write(test::chunked_head(200, "text/event-stream") + test::chunk("data: 1\n\n"));
    saw_close.set_value(conn.wait_peer_closed(10s));
  });
  auto client = make_client();
  auto result = await(client->post_stream(server.base_url(), {}, "{}"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(**await(result->body->next()), "data: 1\n\n");
  // Nothing runs ioc_ after this line, so destroying the body has to close the connection by
  // itself, without help from a coroutine.
  result->body.reset();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(future.get());
}

TEST_F(HttpClientTest, CancelEndsAPendingReadAndClosesTheUpstreamConnection) {
  std::promise<bool> saw_close;
  auto future = saw_close.get_future();
  FakeHttpServer server([&](const RecordedRequest&, FakeConnection& conn) {
    conn.write(test::chunked_head(200, "text/event-stream") + test::chunk("data: 1\n\n"));
    saw_close.set_value(conn.wait_peer_closed(10s));
  });
  auto client = make_client();
  auto result = await(client->post_stream(server.base_url(), {}, "{}"));
  ASSERT_TRUE(result) << result.error().message;
  auto& body = *result->body;
  EXPECT_EQ(**await(body.next()), "data: 1\n\n");

  // Filled by a read that is started without await(), which would block until the read finished
  // and leave no moment to cancel it.
  std::optional<ChunkResult> pending;
  asio::co_spawn(
      ioc_, [&]() -> asio::awaitable<void> { pending.emplace(co_await body.next()); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // Runs after the read above has started and is waiting for bytes that never come.
  asio::post(ioc_, [&] { body.cancel(); });
  // Drives both the waiting read and the posted cancel. The loop ends when the cancelled read has
  // delivered its result.
  run_until([&] { return pending.has_value(); });

  ASSERT_TRUE(pending.has_value());
  // A cancelled read is a failure with its own text, so it cannot be mistaken for the end of the
  // body.
  ASSERT_FALSE(*pending);
  EXPECT_EQ(pending->error().message, "the response body was cancelled");
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(future.get());
  // Cancelling is final: later reads fail too.
  EXPECT_FALSE(await(body.next()));
}

TEST_F(HttpClientTest, CancelBetweenReadsClosesAtOnce) {
  std::promise<bool> saw_close;
  auto future = saw_close.get_future();
  FakeHttpServer server([&](const RecordedRequest&, FakeConnection& conn) {
    conn.write(test::chunked_head(200, "text/event-stream") + test::chunk("data: 1\n\n"));
    saw_close.set_value(conn.wait_peer_closed(10s));
  });
  auto client = make_client();
  auto result = await(client->post_stream(server.base_url(), {}, "{}"));
  ASSERT_TRUE(result) << result.error().message;
  // No read is pending and ioc_ is not run until the close has been seen, so cancel() cannot leave
  // the closing to a later read.
  result->body->cancel();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(future.get());
  EXPECT_FALSE(await(result->body->next()));
}

// The bodies 0, 1 and 2 come back in the answers, which shows that each call on the shared
// connection gets its own response and no leftover from an earlier one.
TEST_F(HttpClientTest, SequentialCallsShareOneConnection) {
  FakeHttpServer server(answer_ok);
  auto client = make_client();
  for (int i = 0; i < 3; ++i) {
    auto result = post(*client, server.base_url() + "/call", std::to_string(i));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->body, "{\"echo\":" + std::to_string(i) + "}");
  }
  EXPECT_EQ(server.connections_accepted(), 1u);
  EXPECT_EQ(server.requests().size(), 3u);
}

// The body is complete, so by its framing the connection could be reused. The Connection: close
// header forbids it, and the second call must open a new one.
TEST_F(HttpClientTest, ConnectionCloseAnswerIsNotPooled) {
  FakeHttpServer server([](const RecordedRequest&, FakeConnection& conn) {
    conn.write(test::http_response(200, "text/plain", "bye", {{"Connection", "close"}}));
  });
  auto client = make_client();
  ASSERT_TRUE(post(*client, server.base_url()));
  ASSERT_TRUE(post(*client, server.base_url()));
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_F(HttpClientTest, PooledConnectionClosedByTheServerIsReplaced) {
  FakeHttpServer server(answer_ok);
  auto client = make_client();
  ASSERT_TRUE(post(*client, server.base_url(), "1"));
  // Leaves the client's pool holding a connection that the server has already closed. The next
  // call must succeed without the caller noticing.
  server.close_idle_connections();
  auto result = post(*client, server.base_url(), "2");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->body, "{\"echo\":2}");
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_F(HttpClientTest, PooledConnectionThatClosesWithoutAnswerIsRetriedOnce) {
  // Counts requests over all connections, since the same handler serves every one of them. The
  // retry is therefore number 3 and gets a normal answer.
  std::atomic<int> seen{0};
  FakeHttpServer server([&](const RecordedRequest& req, FakeConnection& conn) {
    // The second request arrives on the pooled connection, which then closes unanswered,
    // as a server does when its keep-alive timer fires just as a request comes in.
    if (++seen == 2) {
      conn.close();
      return;
    }
    answer_ok(req, conn);
  });
  auto client = make_client();
  ASSERT_TRUE(post(*client, server.base_url(), "1"));
  auto result = post(*client, server.base_url(), "2");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->body, "{\"echo\":2}");
  EXPECT_EQ(server.connections_accepted(), 2u);
  // The first call, the unanswered attempt and its retry. The close came without a single response
  // byte on a reused connection, which is the condition for sending again.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(HttpClientTest, BytesSentOnAnIdleConnectionAreNotTakenForTheNextAnswer) {
  std::atomic<int> seen{0};
  // Holds the 408 back until the first call has returned. Sent earlier, it could arrive together
  // with the first answer instead of on the idle connection.
  Signal answered;
  Signal stale_sent;
  FakeHttpServer server([&](const RecordedRequest& req, FakeConnection& conn) {
    answer_ok(req, conn);
    if (++seen == 1) {
      // Some servers say goodbye on a keep-alive connection before closing it.
      answered.wait(1);
      conn.write(
          test::http_response(408, "text/plain", "idle too long", {{"Connection", "close"}}));
      conn.close();
      // Comes after the close, so when the test goes on, both the stray answer and the end of the
      // connection are on their way to the client.
      stale_sent.notify();
    }
  });
  auto client = make_client();
  ASSERT_TRUE(post(*client, server.base_url(), "1"));
  answered.notify();
  ASSERT_TRUE(stale_sent.wait(1));
  std::this_thread::sleep_for(50ms);  // lets the bytes reach the client's socket
  auto result = post(*client, server.base_url(), "2");
  ASSERT_TRUE(result) << result.error().message;
  // A 408 here would mean that the stray bytes were read as the answer to the second request.
  EXPECT_EQ(result->status, 200u);
  EXPECT_EQ(result->body, "{\"echo\":2}");
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_F(HttpClientTest, NoRetryOnceAnyResponseByteArrived) {
  std::atomic<int> seen{0};
  FakeHttpServer server([&](const RecordedRequest& req, FakeConnection& conn) {
    if (++seen == 2) {
      // The head breaks off inside a header name. Some of the answer has arrived, so the server
      // has evidently acted on the request, and sending it again could make it act twice.
      conn.write("HTTP/1.1 200 OK\r\nContent-Le");
      conn.close();
      return;
    }
    answer_ok(req, conn);
  });
  auto client = make_client();
  ASSERT_TRUE(post(*client, server.base_url(), "1"));
  auto result = post(*client, server.base_url(), "2");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().phase, ClientError::Phase::Send);
  EXPECT_NE(result.error().message.find("connection closed before the response head was complete"),
            std::string::npos)
      << result.error().message;
  // A retry would have shown up as a third request.
  EXPECT_EQ(server.requests().size(), 2u);
}

// The same silent close as in the retry test, but on a connection opened for this call. It cannot
// be explained by an expired keep-alive, so the error goes to the caller and the server sees one
// request.
TEST_F(HttpClientTest, NoRetryOnAFreshConnection) {
  FakeHttpServer server([](const RecordedRequest&, FakeConnection& conn) { conn.close(); });
  auto client = make_client();
  auto result = post(*client, server.base_url());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().phase, ClientError::Phase::Send);
  EXPECT_NE(result.error().message.find("connection closed before a response was received"),
            std::string::npos)
      << result.error().message;
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, IdleConnectionsAreClosedAfterTheIdleTimeout) {
  std::promise<bool> saw_close;
  auto future = saw_close.get_future();
  FakeHttpServer server([&](const RecordedRequest& req, FakeConnection& conn) {
    answer_ok(req, conn);
    // The handler stays on the connection after answering and reports whether the client closed it
    // within 10 s, well over the 200 ms idle limit.
    saw_close.set_value(conn.wait_peer_closed(10s));
  });
  auto client = make_client({.pool_idle_timeout = 200ms});
  ASSERT_TRUE(post(*client, server.base_url()));
  // Nothing runs the io_context now: the pool closes the idle connection by itself.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(future.get());
}

// The client is shared by 4 threads with 5 coroutines each, making 10 calls apiece: 200 calls that
// all must return their own body.
TEST_F(HttpClientTest, ManyConcurrentCallsFromSeveralThreadsShareOneClient) {
  FakeHttpServer server(answer_ok);
  auto client = make_client();
  constexpr int threads = 4;
  constexpr int calls_per_coroutine = 10;
  constexpr int coroutines_per_thread = 5;
  std::atomic<int> ok{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      asio::io_context ioc;  // one context per thread, as the server runs them
      for (int c = 0; c < coroutines_per_thread; ++c) {
        // t and c are captured by value because the coroutine runs later, inside ioc.run(), when
        // the loop variable c no longer exists.
        asio::co_spawn(
            ioc,
            [&, t, c]() -> asio::awaitable<void> {
              for (int i = 0; i < calls_per_coroutine; ++i) {
                // Unique for every call: c * 100 + i is at most 409, so threads cannot overlap.
                // The last call of the last thread sends 3409. An answer delivered to the wrong
                // caller would not match.
                std::string body = std::to_string(t * 1000 + c * 100 + i);
                auto result = co_await client->post(server.base_url(), {}, body);
                // Counted instead of asserted, so the workers finish in any case and the total is
                // judged once, after they have been joined.
                if (result && result->body == "{\"echo\":" + body + "}") ++ok;
              }
            },
            [](std::exception_ptr e) {
              if (e) std::rethrow_exception(e);
            });
      }
      ioc.run();
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(ok.load(), threads * coroutines_per_thread * calls_per_coroutine);
  // Connections were reused: at most one per concurrently running coroutine.
  EXPECT_LE(server.connections_accepted(),
            static_cast<std::size_t>(threads * coroutines_per_thread));
}

TEST_F(HttpClientTest, ClientDestroyedWhileAStreamIsOpen) {
  FakeHttpServer server([](const RecordedRequest&, FakeConnection& conn) {
    conn.write(test::chunked_head(200, "text/plain") + test::chunk("a"));
    conn.write(test::chunk("b") + test::last_chunk());
  });
  auto client = make_client();
  auto result = await(client->post_stream(server.base_url(), {}, "{}"));
  ASSERT_TRUE(result) << result.error().message;
  // Gives up the test's only reference to the client while the body is unread. The stream must
  // hold on to what it still needs, and both chunks must come through.
  client.reset();
  EXPECT_EQ(drain(*result->body), "ab");
}

class HttpClientTlsTest : public HttpClientTest {
 protected:
  test::TempDir dir_;
};

TEST_F(HttpClientTlsTest, TrustedCertificateWorksByNameAndByAddress) {
  auto cert = test::make_test_certificate(dir_.path());
  FakeHttpServer server(answer_ok, {cert.cert_file.string(), cert.key_file.string()});
  // Set before the client is created and kept until the test ends, so the trust store finds this
  // certificate whenever it is loaded.
  ScopedEnv trust("SSL_CERT_FILE", cert.cert_file.string());
  auto client = make_client();
  for (std::string base :
       {"https://localhost:" + std::to_string(server.port()), server.base_url()}) {
    auto result = post(*client, base + "/v1/chat/completions", "7");
    ASSERT_TRUE(result) << base << ": " << result.error().message;
    EXPECT_EQ(result->status, 200u);
    EXPECT_EQ(result->body, "{\"echo\":7}");
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("host"), "localhost:" + std::to_string(server.port()));
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  // Pooled by host: each form of the address got its own connection, reused afterwards.
  ASSERT_TRUE(post(*client, server.base_url() + "/again"));
  // Three calls under two host names: the third finds the connection of the second. The name is
  // part of the pool key although both lead to the same server.
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST_F(HttpClientTlsTest, StreamsOverTls) {
  auto cert = test::make_test_certificate(dir_.path());
  FakeHttpServer server(
      [](const RecordedRequest&, FakeConnection& conn) {
        conn.write(test::chunked_head(200, "text/event-stream") + test::chunk("data: 1\n\n"));
        conn.write(test::chunk("data: 2\n\n") + test::last_chunk());
      },
      {cert.cert_file.string(), cert.key_file.string()});
  ScopedEnv trust("SSL_CERT_FILE", cert.cert_file.string());
  auto client = make_client();
  auto result = await(client->post_stream(server.base_url(), {}, "{}"));
  ASSERT_TRUE(result) << result.error().message;
  // Compares the joined text, because the division into chunks may differ with how the TLS records
  // arrive.
  EXPECT_EQ(drain(*result->body), "data: 1\n\ndata: 2\n\n");
}

// Each row breaks one thing: either the names fit and the trust is missing, or the certificate is
// trusted and does not cover the host in the URL.
struct TlsFailureCase {
  const char* name;
  std::string served_alt_names;  // names in the server's certificate
  bool trust_served;             // SSL_CERT_FILE names the served certificate
  std::string host;              // how the URL names the server
  std::string expected_text;
};

class HttpClientTlsFailure : public HttpClientTlsTest,
                             public ::testing::WithParamInterface<TlsFailureCase> {};

TEST_P(HttpClientTlsFailure, HandshakeFailsInTheSendPhase) {
  const auto& param = GetParam();
  auto served = test::make_test_certificate(dir_.path(), "served", param.served_alt_names);
  // A valid certificate unrelated to the server's. Pointing the trust store at it makes the
  // untrusted case fail on verification and not on a missing file.
  auto other = test::make_test_certificate(dir_.path(), "other");
  FakeHttpServer server(answer_ok, {served.cert_file.string(), served.key_file.string()});
  ScopedEnv trust("SSL_CERT_FILE",
                  (param.trust_served ? served.cert_file : other.cert_file).string());
  auto client = make_client();
  auto result = post(*client, "https://" + param.host + ":" + std::to_string(server.port()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().phase, ClientError::Phase::Send);
  EXPECT_FALSE(result.error().timed_out);
  EXPECT_NE(result.error().message.find("TLS handshake with " + param.host), std::string::npos)
      << result.error().message;
  EXPECT_NE(result.error().message.find(param.expected_text), std::string::npos)
      << result.error().message;
  // The handshake fails before any HTTP is written, so headers and body never reach a server that
  // could not prove its identity.
  EXPECT_TRUE(server.requests().empty());
}

// In the last row the certificate names localhost and the URL uses the loopback address. They lead
// to the same server, but a DNS entry does not vouch for an IP address.
INSTANTIATE_TEST_SUITE_P(Cases, HttpClientTlsFailure,
                         ::testing::Values(TlsFailureCase{"Untrusted", "DNS:localhost,IP:127.0.0.1",
                                                          false, "localhost",
                                                          "certificate verify failed"},
                                           TlsFailureCase{"NameMismatch", "DNS:other.example", true,
                                                          "localhost", "hostname mismatch"},
                                           TlsFailureCase{"AddressMismatch", "DNS:localhost", true,
                                                          "127.0.0.1", "IP address mismatch"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReasonCase {
  unsigned status;
  std::string_view reason;
};

// 299 lies in a valid class but has no standard phrase, while 0 and 1000 are not three-digit
// statuses at all. Each must give an empty text.
TEST(ReasonPhrase, StandardPhrasesAndUnknownStatuses) {
  for (auto [status, reason] :
       {ReasonCase{200, "OK"}, ReasonCase{201, "Created"}, ReasonCase{404, "Not Found"},
        ReasonCase{429, "Too Many Requests"}, ReasonCase{500, "Internal Server Error"},
        ReasonCase{503, "Service Unavailable"}, ReasonCase{299, ""}, ReasonCase{0, ""},
        ReasonCase{1000, ""}}) {
    EXPECT_EQ(reason_phrase(status), reason) << status;
  }
}

}  // namespace
}  // namespace quillfen::http
