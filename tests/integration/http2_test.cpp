// The real binary over cleartext HTTP/2 (prior knowledge) on its one port: every endpoint, the
// cross-origin policy, the 404 and the body reader's answers give the same status, headers and
// bytes as over HTTP/1.1; plain and streamed chat completions relay the same bytes; many
// streams share a connection; RST_STREAM and upstream failures reach the other side.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "chat_support.hpp"
#include "support/h2_client.hpp"
#include "support/process.hpp"

namespace quillfen::test {
namespace {

using namespace std::chrono_literals;

// That is 2,097,152 bytes. The cases that must be refused send exactly one byte more, 2,097,153,
// so an off-by-one in the limit would show up as something other than 413.
constexpr std::size_t body_limit_bytes = 2 * 1024 * 1024;
const std::string stream_request =
    R"({"model":"gpt-s","messages":[{"role":"user","content":"hi"}],"stream":true})";
const std::string plain_request =
    R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}]})";
const std::string upstream_json =
    R"({"id":"cmpl-1","object":"chat.completion","created":1,"model":"gpt-x","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})";

// A file that can't be opened yields an empty string, because the stream iterator is at its end
// from the start. Binary mode keeps the bytes as curl wrote them, which the byte-for-byte body
// comparisons depend on.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One exchange made with the curl command-line tool.
struct Exchange {
  // An empty optional compares unequal to 0, so expect_same_answer stops on a run that has no exit
  // status just as it does on a failed one.
  std::optional<int> exit_status;
  std::string status_and_version;              // "200 2", "404 1.1"
  std::map<std::string, std::string> headers;  // the last response head, lower-case names
  std::string body;

  // The lookup is exact, so name must be given in lower case, the form curl_exchange stores. A
  // missing header and an empty one both come back as an empty string; where absence itself
  // matters, look in headers instead.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Runs curl to completion, then rebuilds the answer from three places: the head file, the body
// file and curl's stdout. The file names in dir are fixed, so calls sharing a TempDir must run one
// after the other.
Exchange curl_exchange(const TempDir& dir, bool http2, const std::string& method,
                       const std::string& url, const std::vector<std::string>& headers,
                       const std::optional<std::string>& body) {
  const auto head_file = dir.path() / "head.txt";
  const auto body_file = dir.path() / "body.bin";
  // Without the removal, a run that writes no head or body would be judged by the files left from
  // the previous exchange.
  std::filesystem::remove(head_file);
  std::filesystem::remove(body_file);
  ProcessOptions options;
  // The body goes to a file through -o, which leaves stdout holding only the -w text, such as "200
  // 2". The -X option sets the method even when a body is attached.
  options.args = {"-sS", http2 ? "--http2-prior-knowledge" : "--http1.1",
                  "-X",  method,
                  "-D",  head_file.string(),
                  "-o",  body_file.string(),
                  "-w",  "%{http_code} %{http_version}"};
  for (const auto& h : headers) options.args.insert(options.args.end(), {"-H", h});
  if (body) {
    const auto in = dir.write("request.bin", *body);
    // The body is passed by file name because the over-the-limit case is larger than a single
    // command-line argument may be on Linux. --data-binary also sends it unaltered, where plain
    // --data would strip line breaks.
    options.args.insert(options.args.end(), {"--data-binary", std::string("@").append(in.string())});
  }
  options.args.push_back(url);
  Process curl("/usr/bin/curl", std::move(options));
  Exchange e;
  e.exit_status = curl.wait(60s);
  e.status_and_version = curl.stdout_text();
  e.body = read_text(body_file);
  std::istringstream head(read_text(head_file));
  for (std::string line; std::getline(head, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      e.headers.clear();  // an interim head (100 Continue) is followed by the real one
      continue;
    }
    // The blank line that ends a head has no colon and is skipped here.
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // HTTP/2 header names are lower case on the wire but HTTP/1.1 names may not be, so both are
    // folded to share one set of keys. The cast to unsigned char is needed because std::tolower is
    // undefined for negative values.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The spaces after the colon are dropped, so "x-request-id: req-7" is stored as "req-7". If a
    // name is repeated, the last value replaces the earlier ones.
    e.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return e;
}

// Headers whose value must not depend on the protocol.
const char* const compared_headers[] = {
    "content-type",
    "content-length",
    "access-control-allow-origin",
    "access-control-allow-methods",
    "access-control-allow-headers",
    "cache-control",
    "x-accel-buffering",
    "x-quillfen-request-id",
};

// A failed ASSERT here returns from this helper only; the calling test carries on with its own
// checks.
void expect_same_answer(const Exchange& h1, const Exchange& h2) {
  ASSERT_EQ(h1.exit_status, 0);
  ASSERT_EQ(h2.exit_status, 0);
  // The first four characters are the status and a space, so "404 1.1" becomes "404 " and then
  // "404 2", which is what the HTTP/2 run must report.
  EXPECT_EQ(h1.status_and_version.substr(0, 4) + "2", h2.status_and_version);
  EXPECT_EQ(h1.body, h2.body);
  for (const char* name : compared_headers) {
    auto a = h1.headers.find(name);
    auto b = h2.headers.find(name);
    const bool in1 = a != h1.headers.end();
    const bool in2 = b != h2.headers.end();
    // Presence is compared before value, so a header missing from both answers passes and one
    // missing from a single answer fails. The test below then keeps an end iterator from being
    // dereferenced.
    EXPECT_EQ(in1, in2) << name;
    if (in1 && in2) {
      EXPECT_EQ(a->second, b->second) << name;
    }
  }
}

// A body of nullopt sends no data at all. The want_status applies to both protocols: it is checked
// on the HTTP/2 answer, which must match the HTTP/1.1 one.
struct EndpointCase {
  const char* name;
  const char* method;
  const char* path;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  int want_status;
};

TEST(Http2, EveryEndpointAnswersAsOverHttp11) {
  QuillfenServer server;
  TempDir dir;
  const std::string json = "Content-Type: application/json";
  const EndpointCase cases[] = {
      {"health", "GET", "/health", {}, std::nullopt, 200},
      {"health by POST", "POST", "/health", {}, "x", 200},
      {"health by DELETE", "DELETE", "/health", {}, std::nullopt, 200},
      {"plain OPTIONS reaches the route", "OPTIONS", "/health", {}, std::nullopt, 200},
      {"models", "GET", "/v1/models", {}, std::nullopt, 200},
      {"stats", "GET", "/stats", {}, std::nullopt, 200},
      {"unknown path", "GET", "/nowhere", {}, std::nullopt, 404},
      {"no trailing-slash folding", "POST", "/health/", {}, "x", 404},
      {"preflight",
       "OPTIONS",
       "/v1/chat/completions",
       {"Origin: http://example.com", "Access-Control-Request-Method: POST",
        "Access-Control-Request-Headers: content-type, authorization"},
       std::nullopt,
       200},
      {"chat without a body", "GET", "/v1/chat/completions", {}, std::nullopt, 415},
      {"chat as text/plain",
       "POST",
       "/v1/chat/completions",
       {"Content-Type: text/plain"},
       plain_request,
       415},
      {"chat with broken JSON", "POST", "/v1/chat/completions", {json}, "{\"model\":", 400},
      {"chat with an empty object", "POST", "/v1/chat/completions", {json}, "{}", 422},
      {"chat with stream as text",
       "POST",
       "/v1/chat/completions",
       {json},
       R"({"model":"m","messages":[],"stream":"yes"})",
       422},
      {"chat body over the limit",
       "POST",
       "/v1/chat/completions",
       {json},
       std::string(body_limit_bytes + 1, ' '),
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h1 = curl_exchange(dir, false, c.method, server.url(c.path), c.headers, c.body);
    const auto h2 = curl_exchange(dir, true, c.method, server.url(c.path), c.headers, c.body);
    expect_same_answer(h1, h2);
    // Comparing the two answers would also pass if both were wrong in the same way, so the status
    // is pinned to a fixed value too.
    EXPECT_EQ(h2.status_and_version, std::to_string(c.want_status) + " 2");
    // This holds for the error cases as well: a 404 or 413 must still carry the cross-origin
    // header.
    EXPECT_EQ(h2.header("access-control-allow-origin"), "*");
  }
  // Rejected bodies were neither counted nor forwarded, on either protocol.
  EXPECT_EQ(stat(get_stats(server), {"requests_processed"}), 0u);
}

// In the endpoint table curl reads the oversized body from a file and knows its size beforehand.
// Here the header list holds only a content type, so the refusal has to come from the bytes
// received.
TEST(Http2, BodyOverTheLimitWithoutAnnouncedLength) {
  QuillfenServer server;
  H2Client client(server.port());
  const auto id =
      client.request("POST", "/v1/chat/completions", {{"content-type", "application/json"}},
                     std::string(body_limit_bytes + 1, ' '));
  // Status and body are read only after the stream has closed, when nothing more can be added to
  // them.
  ASSERT_TRUE(client.run_until([&] { return client.stream(id).closed; }));
  EXPECT_EQ(client.stream(id).status, 413);
  EXPECT_EQ(client.stream(id).body, "Failed to buffer the request body: length limit exceeded");
}

TEST(Http2, PlainCompletionsRelayTheSameBytes) {
  FakeHttpServer upstream(
      answering(200, "application/json", upstream_json, {{"x-request-id", "req-7"}}));
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenServer server(config_for(upstream, &llm));
  TempDir dir;
  const std::string url = server.url("/v1/chat/completions");
  struct PathCase {
    const char* name;
    std::vector<std::string> headers;
  };
  const PathCase paths[] = {
      {"passthrough",
       {"Content-Type: application/json", "x-quillfen-bypass: true", "Authorization: Bearer sk-1"}},
      {"routed to the upstream", {"Content-Type: application/json", "Authorization: Bearer sk-1"}},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.name);
    // One upstream serves both paths and its record keeps growing, so each round starts from the
    // current count: 0 for the first path, 2 for the second. The HTTP/1.1 request is then at
    // before and the HTTP/2 one at before + 1.
    const std::size_t before = upstream.requests().size();
    const auto h1 = curl_exchange(dir, false, "POST", url, p.headers, plain_request);
    const auto h2 = curl_exchange(dir, true, "POST", url, p.headers, plain_request);
    expect_same_answer(h1, h2);
    EXPECT_EQ(h2.status_and_version, "200 2");
    EXPECT_EQ(h2.body, upstream_json);
    auto sent = upstream.requests();
    // This must be an ASSERT, since the lines below index into sent and would run past its end if
    // a request were missing.
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before].body, sent[before + 1].body);
    EXPECT_EQ(sent[before + 1].header("authorization"), "Bearer sk-1");
  }
  auto stats = get_stats(server);
  // Two paths over two protocols make four exchanges, split evenly between the bypass counter and
  // the ordinary request counter.
  EXPECT_EQ(stat(stats, {"requests_processed"}), 4u);
  EXPECT_EQ(stat(stats, {"remote", "bypass_requests"}), 2u);
  EXPECT_EQ(stat(stats, {"remote", "requests"}), 2u);
  // Each of the four answers reports 10 prompt tokens, so 40 shows that bypassed exchanges are
  // counted here along with routed ones.
  EXPECT_EQ(stat(stats, {"remote", "input_tokens"}), 40u);
}

// The second and third pieces are a single event cut in the middle of the word "choices". The
// relay must pass the bytes on unchanged, and the usage event after the cut must still be counted.
const std::vector<std::string> stream_pieces = {
    "data: {\"id\":\"c\",\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
    "data: {\"id\":\"c\",\"choi",
    "ces\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n",
    "data: "
    "{\"id\":\"c\",\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n\n",
    "data: [DONE]\n\n",
};

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

// Each piece is written as its own chunk after a pause, so the answer arrives gradually. A failed
// write ends the handler early, without the last chunk.
FakeHandler streaming_upstream(std::chrono::milliseconds pause = 10ms) {
  return [pause](const RecordedRequest&, FakeConnection& c) {
    c.write(chunked_head(200, "text/event-stream"));
    for (const auto& p : stream_pieces) {
      std::this_thread::sleep_for(pause);
      if (!c.write(chunk(p))) return;
    }
    c.write(last_chunk());
  };
}

TEST(Http2, StreamedCompletionsRelayTheSameBytes) {
  FakeHttpServer upstream(streaming_upstream());
  QuillfenServer server(config_for(upstream, nullptr));
  TempDir dir;
  const std::vector<std::string> headers = {"Content-Type: application/json"};
  const auto h1 = curl_exchange(dir, false, "POST", server.url("/v1/chat/completions"), headers,
                                stream_request);
  const auto h2 =
      curl_exchange(dir, true, "POST", server.url("/v1/chat/completions"), headers, stream_request);
  expect_same_answer(h1, h2);
  EXPECT_EQ(h2.status_and_version, "200 2");
  EXPECT_EQ(h2.body, joined(stream_pieces));
  EXPECT_EQ(h2.header("content-type"), "text/event-stream");
  EXPECT_EQ(h2.header("cache-control"), "no-cache");
  EXPECT_EQ(h2.header("x-accel-buffering"), "no");
  // The map is queried directly because header() can't tell a missing header from an empty one.
  EXPECT_EQ(h2.headers.count("content-length"), 0u);
  auto stats = get_stats(server);
  EXPECT_EQ(stat(stats, {"remote", "stream_requests"}), 2u);
  // Two streams of 7 prompt tokens give 14, and their 3 completion tokens each give the 6 below.
  EXPECT_EQ(stat(stats, {"remote", "stream_input_tokens"}), 14u);
  EXPECT_EQ(stat(stats, {"remote", "stream_output_tokens"}), 6u);
}

TEST(Http2, ManyConcurrentStreamsOnOneConnection) {
  FakeHttpServer upstream(streaming_upstream(20ms));
  QuillfenServer server(config_for(upstream, nullptr));

  auto health = [&] {
    ProcessOptions options;
    // The -m option makes nghttp request the URL 20 times and -n discards the downloaded data,
    // leaving the exit status as the result.
    options.args = {"-n", "-m", "20", server.url("/health")};
    Process nghttp("/usr/bin/nghttp", std::move(options));
    return nghttp.wait(60s);
  }();
  EXPECT_EQ(health, 0);

  // Twelve streamed completions at once on one connection, each relayed whole and apart.
  H2Client client(server.port());
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 12; ++i) {
    ids.push_back(client.request("POST", "/v1/chat/completions",
                                 {{"content-type", "application/json"}}, stream_request));
  }
  // The health request goes in last, which is why ids.back() is checked apart from the twelve
  // completions.
  ids.push_back(client.get("/health"));
  ASSERT_TRUE(client.run_until([&] {
    for (auto id : ids) {
      if (!client.stream(id).closed) return false;
    }
    return true;
  }));
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(client.stream(ids[i]).status, 200);
    EXPECT_EQ(client.stream(ids[i]).error_code, 0u);
    EXPECT_EQ(client.stream(ids[i]).body, joined(stream_pieces));
  }
  EXPECT_EQ(client.stream(ids.back()).status, 200);
  // Twelve rather than thirteen, because the server answers the health request itself.
  EXPECT_EQ(upstream.requests().size(), 12u);
  EXPECT_EQ(stat(get_stats(server), {"remote", "stream_requests"}), 12u);
}

// A client's RST_STREAM mid-stream closes that stream's upstream connection, and the client's
// connection carries on.
TEST(Http2, ResetStreamClosesTheUpstreamConnection) {
  // Holds 0 until the handler has finished waiting, then 1 if it saw the close or -1 if 10 seconds
  // passed without one. It is declared before the upstream, whose handler refers to it, so that it
  // is destroyed after it.
  std::atomic<int> upstream_saw_close{0};
  FakeHttpServer upstream([&](const RecordedRequest&, FakeConnection& c) {
    c.write(chunked_head(200, "text/event-stream"));
    c.write(chunk("data: {\"n\":1}\n\n"));
    upstream_saw_close = c.wait_peer_closed(10s) ? 1 : -1;
  });
  QuillfenServer server(config_for(upstream, nullptr));
  H2Client client(server.port());
  const auto id = client.request("POST", "/v1/chat/completions",
                                 {{"content-type", "application/json"}}, stream_request);
  // Waiting for the first event proves that the upstream exchange is under way; a reset sent
  // earlier might not have an upstream connection to close.
  ASSERT_TRUE(client.run_until([&] { return !client.stream(id).body.empty(); }));
  EXPECT_EQ(client.stream(id).body, "data: {\"n\":1}\n\n");
  client.reset(id);
  const auto after = client.get("/health");
  ASSERT_TRUE(client.run_until([&] { return client.stream(after).closed; }));
  EXPECT_EQ(client.stream(after).status, 200);
  // Polls for up to 1000 times 10 ms, about the 10 seconds the handler itself waits, and stops as
  // soon as either result is in.
  for (int i = 0; i < 1000 && upstream_saw_close.load() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(upstream_saw_close.load(), 1);
  EXPECT_FALSE(client.peer_closed);
}

// An upstream that breaks off mid-stream resets the client's stream; what came before stays.
TEST(Http2, UpstreamCutOffResetsTheStream) {
  FakeHttpServer upstream([](const RecordedRequest&, FakeConnection& c) {
    c.write(chunked_head(200, "text/event-stream"));
    c.write(chunk("data: {\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":1}}\n\n"));
    // The pause separates the event from the cut-off, giving the server time to relay it before
    // the connection breaks.
    std::this_thread::sleep_for(50ms);
    c.close();  // no terminating chunk
  });
  QuillfenServer server(config_for(upstream, nullptr));
  H2Client client(server.port());
  const auto id = client.request("POST", "/v1/chat/completions",
                                 {{"content-type", "application/json"}}, stream_request);
  // A second stream on the same connection shows that the failure stays with the first one.
  const auto other = client.get("/v1/models");
  ASSERT_TRUE(
      client.run_until([&] { return client.stream(id).closed && client.stream(other).closed; }));
  EXPECT_EQ(client.stream(id).error_code, 2u);  // INTERNAL_ERROR
  EXPECT_EQ(client.stream(id).body,
            "data: {\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":1}}\n\n");
  EXPECT_EQ(client.stream(other).status, 200);
  // The usage event came before the cut-off, so its 2 prompt tokens count even though the stream
  // never finished.
  EXPECT_EQ(stat(get_stats(server), {"remote", "stream_input_tokens"}), 2u);
}

}  // namespace
}  // namespace quillfen::test
