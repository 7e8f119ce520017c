// The shared fake server checked against an independent client (libcurl), so the network
// tests built on it can trust what it records and sends.
#include "support/fake_http_server.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/process.hpp"
#include "support/test_certificate.hpp"

namespace quillfen::test {
namespace {

using namespace std::chrono_literals;

// libcurl's write callback. It has to return the full byte count, since anything less makes
// libcurl abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A libcurl handle that keeps its connection between requests.
class Curl {
 public:
  Curl() : curl_(curl_easy_init()) {}
  // The handle goes first because it still points at the header list, which libcurl does not copy.
  ~Curl() {
    curl_easy_cleanup(curl_);
    if (headers_ != nullptr) curl_slist_free_all(headers_);
  }

  // libcurl copies the line, and the returned pointer is the head of the list, so it has to be
  // stored back each time.
  void add_header(const std::string& line) { headers_ = curl_slist_append(headers_, line.c_str()); }
  void trust(const std::string& ca_file) { ca_file_ = ca_file; }

  // Returns the status and fills body; status 0 when the transfer failed.
  long post(const std::string& url, const std::string& payload, std::string& body,
            bool chunked_upload = false) {
    body.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would be unsound in a process with
    // server threads.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    // libcurl does not copy this data. It reads from payload during the transfer, which is fine
    // because the caller's string outlives curl_easy_perform.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                     chunked_upload ? curl_off_t{-1} : static_cast<curl_off_t>(payload.size()));
    curl_slist* headers = headers_;
    curl_slist* extra = nullptr;
    if (chunked_upload) {
      // A chunked upload sends this list in place of headers_, so lines given to add_header are
      // not part of it.
      extra = curl_slist_append(nullptr, "Transfer-Encoding: chunked");
      headers = extra;
      // With no POSTFIELDS, libcurl fetches the body from the read callback. An earlier post on
      // the same handle may have set a pointer, so it has to be cleared here.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(curl_, CURLOPT_READFUNCTION, read_payload);
      upload_ = payload;
      curl_easy_setopt(curl_, CURLOPT_READDATA, this);
    }
    // Set again on each call, because options stick to the handle: after a chunked post it would
    // otherwise still point at the extra list freed below.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body);
    if (!ca_file_.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_file_.c_str());
    CURLcode rc = curl_easy_perform(curl_);
    // Freed only after the transfer, as libcurl reads the list while it runs.
    if (extra != nullptr) curl_slist_free_all(extra);
    if (rc != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  // Hands out the next part of upload_ and removes it. Once the string is empty it returns 0,
  // which tells libcurl that the upload is complete.
  static size_t read_payload(char* out, size_t size, size_t count, void* user) {
    auto* self = static_cast<Curl*>(user);
    size_t n = std::min(size * count, self->upload_.size());
    std::copy_n(self->upload_.data(), n, out);
    self->upload_.erase(0, n);
    return n;
  }

  CURL* curl_;
  curl_slist* headers_ = nullptr;
  // While empty, libcurl's default certificate store stays in use.
  std::string ca_file_;
  std::string upload_;
};

// Echoes the recorded body with a prefix, so a test sees in one answer both what the server
// recorded and that the reply arrived.
void answer_echo(const RecordedRequest& req, FakeConnection& conn) {
  conn.write(http_response(200, "text/plain", "got " + req.body));
}

TEST(FakeHttpServer, RecordsRequestsAndKeepsConnectionsAlive) {
  FakeHttpServer server(answer_echo);
  Curl curl;
  curl.add_header("X-Test: One");
  std::string body;
  ASSERT_EQ(curl.post(server.base_url() + "/a/b?c=d", "first", body), 200);
  EXPECT_EQ(body, "got first");
  ASSERT_EQ(curl.post(server.base_url() + "/second", "second", body), 200);
  EXPECT_EQ(body, "got second");

  // Both posts went over one connection, so the server left it open after answering and found the
  // start of the second request correctly.
  EXPECT_EQ(server.connections_accepted(), 1u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/a/b?c=d");
  EXPECT_EQ(requests[0].body, "first");
  EXPECT_EQ(requests[0].header("x-test"), "One");
  EXPECT_EQ(requests[0].header("X-TEST"), "One");
  EXPECT_FALSE(requests[0].header("x-missing").has_value());
  // Names are stored in lower case, whatever the client sent, and the lookups above ignore the
  // case of the name they are given.
  for (const auto& [name, value] : requests[0].headers) {
    for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
  }
}

TEST(FakeHttpServer, DecodesChunkedRequestBodies) {
  FakeHttpServer server(answer_echo);
  Curl curl;
  std::string body;
  ASSERT_EQ(curl.post(server.base_url() + "/", "chunked payload", body, true), 200);
  EXPECT_EQ(body, "got chunked payload");
  ASSERT_EQ(server.requests().size(), 1u);
  // The recorded body is the bare payload, without the chunk sizes and line ends of the transfer
  // coding.
  EXPECT_EQ(server.requests()[0].body, "chunked payload");
}

TEST(FakeHttpServer, AnswersExpectContinueBeforeTheBody) {
  FakeHttpServer server(answer_echo);
  Curl curl;
  curl.add_header("Expect: 100-continue");
  std::string body;
  // The whole body is compared in the echo, so bytes lost or added around the interim 100 answer
  // would show.
  std::string payload(100000, 'x');
  ASSERT_EQ(curl.post(server.base_url() + "/", payload, body), 200);
  EXPECT_EQ(body, "got " + payload);
}

TEST(FakeHttpServer, SendsChunkedResponses) {
  FakeHttpServer server([](const RecordedRequest&, FakeConnection& conn) {
    conn.write(chunked_head(200, "text/event-stream") + chunk("data: 1\n\n"));
    // In the chunked coding a chunk of size zero ends the body. The second event is still expected
    // to arrive, so chunk("") must write nothing and leave the ending to last_chunk().
    conn.write(chunk("") + chunk("data: 2\n\n") + last_chunk());
  });
  Curl curl;
  std::string body;
  ASSERT_EQ(curl.post(server.base_url() + "/", "{}", body), 200);
  EXPECT_EQ(body, "data: 1\n\ndata: 2\n\n");
}

TEST(FakeHttpServer, ClosingIdleConnectionsForcesANewConnection) {
  FakeHttpServer server(answer_echo);
  Curl curl;
  std::string body;
  ASSERT_EQ(curl.post(server.base_url() + "/", "1", body), 200);
  server.close_idle_connections();
  // Gives the close time to reach the client, so libcurl notices the dead connection before it
  // tries to reuse it.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(curl.post(server.base_url() + "/", "2", body), 200);
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST(FakeHttpServer, SeesThePeerClose) {
  std::promise<bool> saw_close;
  FakeHttpServer server([&](const RecordedRequest&, FakeConnection& conn) {
    // The head and one chunk go out but no last chunk, so the client's transfer cannot complete
    // and ends with its timeout of 300 ms. The handler then has up to five seconds to see the
    // connection close.
    conn.write(chunked_head(200, "text/plain") + chunk("partial"));
    saw_close.set_value(conn.wait_peer_closed(5s));
  });
  auto future = saw_close.get_future();
  std::thread client([&] {
    std::string body;
    // Aborted by the short timeout while the body is still open.
    CURL* raw = curl_easy_init();
    curl_easy_setopt(raw, CURLOPT_URL, server.base_url().c_str());
    curl_easy_setopt(raw, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(raw, CURLOPT_TIMEOUT_MS, 300L);
    curl_easy_setopt(raw, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(raw, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(raw);
    curl_easy_cleanup(raw);
  });
  // Waits longer than the handler's five seconds, so a close that goes unnoticed arrives as false.
  // The time limit itself is for the case that the handler does not run at all.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(future.get());
  client.join();
}

TEST(FakeHttpServer, DestructorDoesNotWaitForAnOpenClient) {
  {
    FakeHttpServer server(answer_echo);
    Curl curl;
    std::string body;
    ASSERT_EQ(curl.post(server.base_url() + "/", "1", body), 200);
    // curl keeps the connection open in its cache while the server goes away.
  }
  SUCCEED();
}

TEST(FakeHttpServer, ServesTls) {
  TempDir dir;
  auto cert = make_test_certificate(dir.path());
  FakeHttpServer server(answer_echo, {cert.cert_file.string(), cert.key_file.string()});
  // rfind with position 0 tests for a prefix. The address matters too: libcurl checks it against
  // the certificate, which therefore has to cover 127.0.0.1.
  EXPECT_EQ(server.base_url().rfind("https://127.0.0.1:", 0), 0u);
  Curl curl;
  // The server's certificate is given as the trusted authority, so verification stays switched on.
  curl.trust(cert.cert_file.string());
  std::string body;
  ASSERT_EQ(curl.post(server.base_url() + "/", "secret", body), 200);
  EXPECT_EQ(body, "got secret");
  ASSERT_EQ(curl.post(server.base_url() + "/", "again", body), 200);
  // The second post reused the TLS connection, so keep-alive works there as it does in plain text.
  EXPECT_EQ(server.connections_accepted(), 1u);

  // A handle with no usable authority file must fail, which post() reports as 0. This shows that
  // the successes above came from a real certificate check.
  Curl untrusting;
  untrusting.trust((dir.path() / "missing.pem").string());
  EXPECT_EQ(untrusting.post(server.base_url() + "/", "x", body), 0);
}

}  // namespace
}  // namespace quillfen::test
