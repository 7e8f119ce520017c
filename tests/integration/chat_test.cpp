// /v1/chat/completions end to end: the body reader, the bypass passthrough and the
// non-streaming path, with a fake upstream and a fake local LLM on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chat_support.hpp"
#include "support/raw_socket.hpp"
#include "support/synthetic_secrets.hpp"

namespace quillfen::test {
namespace {

// The tests drive a running server over loopback and judge it from the outside: by the answer the
// client gets, the requests the fake upstream and fake LLM recorded, the stats counters and the
// server's stdout. The usual order is to start the fakes, build the config from them, start the
// server and only then send. The fakes are declared first, so they are destroyed after the server
// that calls them. This shared answer reports 10 prompt and 5 completion tokens, and those are the
// numbers the counter checks look for later.
const std::string upstream_ok_body =
    R"({"id":"u1","object":"chat.completion","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})";

// The cases share one server, and the counters are read once after the loop. A single rejected
// request that was counted, logged or forwarded would therefore fail the checks at the end.
TEST(ChatBodyReader, RejectionsAreNeitherCountedNorForwarded) {
  FakeHttpServer upstream(answering(200, "application/json", upstream_ok_body));
  QuillfenServer server(config_for(upstream, nullptr));
  const std::string url = server.url("/v1/chat/completions");
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> headers;
    // No value means that no body is sent at all, which differs from an empty string.
    std::optional<std::string> body;
    long status;
    std::string text;  // expected body, or its start when it ends with "..."
  };
  // The body is acceptable in itself, so the content type cases can only fail because of their
  // header.
  const std::string valid = R"({"model":"m","messages":[]})";
  // The statuses show which check stopped the request: 415 for the content type, 413 for the size,
  // 400 for broken JSON and 422 for valid JSON of the wrong shape. The oversized body is 2 MiB
  // plus one byte, 2097153 in all. Columns count from 1 and point at the last byte of the refused
  // value: in the null content case 50 bytes come before `null`, so it ends at column 54, and
  // `"User"` ends at column 39.
  const Case cases[] = {
      {"no content type", "POST", {}, valid, 415,
       "Expected request with `Content-Type: application/json`"},
      {"text/plain", "POST", {"Content-Type: text/plain"}, valid, 415,
       "Expected request with `Content-Type: application/json`"},
      {"GET without body", "GET", {}, std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {"too large", "POST", {"Content-Type: application/json"},
       std::string(2 * 1024 * 1024 + 1, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"syntax", "POST", {"Content-Type: application/json"}, std::string(R"({"model":)"), 400,
       "Failed to parse the request body as JSON: ..."},
      {"empty object", "POST", {"Content-Type: application/json"}, std::string("{}"), 422,
       "Failed to deserialize the JSON body into the target type: missing field `model` at line 1 "
       "column 2"},
      {"stream as string", "POST", {"Content-Type: application/json"},
       std::string(R"({"model":"m","messages":[],"stream":"yes"})"), 422,
       "Failed to deserialize the JSON body into the target type: stream: ..."},
      {"null content", "POST", {"Content-Type: application/json"},
       std::string(R"({"model":"m","messages":[{"role":"user","content":null}]})"), 422,
       "Failed to deserialize the JSON body into the target type: messages[0].content: data did "
       "not match any variant of untagged enum MessageContent at line 1 column 54"},
      // What the API rejects too: role names match exactly, and there is no video part.
      {"capitalised role", "POST", {"Content-Type: application/json"},
       std::string(R"({"model":"m","messages":[{"role":"User","content":"x"}]})"), 422,
       "Failed to deserialize the JSON body into the target type: messages[0].role: unknown "
       "variant `User`, expected one of `system`, `user`, `assistant`, `tool`, `developer`, "
       "`function` at line 1 column 39"},
      {"video part", "POST", {"Content-Type: application/json"},
       std::string(
           R"({"model":"m","messages":[{"role":"user","content":[{"type":"video","video":{"url":"u"}}]}]})"),
       422,
       "Failed to deserialize the JSON body into the target type: messages[0].content: data did "
       "not match any variant of untagged enum MessageContent at line 1 column 88"},
  };
  for (const auto& c : cases) {
    RequestOptions options;
    options.method = c.method;
    options.headers = c.headers;
    options.body = c.body;
    auto r = http_request(url, options);
    EXPECT_EQ(r.status, c.status) << c.name;
    // These rejections are plain text, unlike the JSON error object that an upstream failure
    // produces.
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.name;
    // Texts ending in "..." are compared as a prefix: the three dots are cut off, and rfind with
    // position 0 returns 0 only when the body starts with what is left. The other texts must match
    // in full.
    if (c.text.size() > 3 && c.text.substr(c.text.size() - 3) == "...") {
      EXPECT_EQ(r.body.rfind(c.text.substr(0, c.text.size() - 3), 0), 0u) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.text) << c.name;
    }
  }
  // Read after all the cases, so zero here covers the whole table.
  auto stats = get_stats(server);
  EXPECT_EQ(stat(stats, {"requests_processed"}), 0u);
  EXPECT_TRUE(upstream.requests().empty());
  // The log line for a chat request is written for accepted requests, as the passthrough test
  // checks, so it must be absent after nothing but rejections.
  EXPECT_EQ(server.process().stdout_text().find("Chat completion request"), std::string::npos);
}

// A charset parameter, a `+json` suffix and different letter case must all pass the content type
// check that answers 415 above.
TEST(ChatBodyReader, JsonSubtypesAndParametersAreAccepted) {
  FakeHttpServer upstream(answering(200, "application/json", upstream_ok_body));
  QuillfenServer server(config_for(upstream, nullptr));
  for (const char* type : {"application/json; charset=utf-8", "application/vnd.api+json",
                           "Application/JSON"}) {
    RequestOptions options;
    options.method = "POST";
    // The bypass needs no local LLM, and none is configured here, so a 200 depends only on the
    // body reader and the upstream.
    options.headers = {std::string("Content-Type: ") + type, "x-quillfen-bypass: true"};
    options.body = R"({"model":"m","messages":[]})";
    EXPECT_EQ(http_request(server.url("/v1/chat/completions"), options).status, 200) << type;
  }
}

TEST(Passthrough, ForwardsTheReserialisedRequestAndRelaysTheAnswer) {
  // The upstream labels its JSON as text/plain and adds a request id. Both are there to show what
  // the bypass does not hand on to the client.
  FakeHttpServer upstream(answering(200, "text/plain", upstream_ok_body, {{"x-request-id", "req-9"}}));
  QuillfenServer server(config_for(upstream, nullptr));
  // The body is not forwarded byte for byte. `unknown` stands second here but leaves last, `top_p`
  // disappears because it is null, and `extra` keeps its place inside the message.
  const std::string body =
      R"({"model":"gpt-x","unknown":{"a":1},"messages":[{"role":"user","content":"hi","extra":1}],)"
      R"("temperature":0.7,"top_p":null})";
  // The bypass value is written in capitals because its letter case must not matter. X-Custom
  // stands for a client header that has no business upstream.
  auto r = post_json(server.url("/v1/chat/completions"), body,
                     {"x-quillfen-bypass: TRUE", "Authorization: Bearer sk-test", "X-Custom: 1"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, upstream_ok_body);
  // The client is told application/json although the upstream said text/plain.
  EXPECT_EQ(r.header("content-type"), "application/json");
  // On the bypass the upstream's x-request-id is not passed on; the routed path does return it
  // under this name.
  EXPECT_FALSE(r.header("x-quillfen-request-id").has_value());
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");

  auto received = upstream.requests();
  // This has to be fatal, because the checks below index the first element.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/v1/chat/completions");
  // Members the schema does not model travel too, after the modelled fields.
  EXPECT_EQ(received[0].body,
            R"({"model":"gpt-x","messages":[{"role":"user","content":"hi","extra":1}],)"
            R"("temperature":0.7,"unknown":{"a":1}})");
  // Authorization is the client header that must survive, since the upstream needs it to accept
  // the call.
  EXPECT_EQ(received[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(received[0].header("content-type"), "application/json");
  EXPECT_FALSE(received[0].header("x-custom").has_value());
  EXPECT_FALSE(received[0].header("x-quillfen-bypass").has_value());
  // The upstream is not invited to compress its answer, whose usage numbers the server reads for
  // the counters.
  EXPECT_FALSE(received[0].header("accept-encoding").has_value());

  auto stats = get_stats(server);
  EXPECT_EQ(stat(stats, {"requests_processed"}), 1u);
  // A bypassed call has its own counter and leaves the routed one at 0, but its tokens go into the
  // same remote totals.
  EXPECT_EQ(stat(stats, {"remote", "bypass_requests"}), 1u);
  EXPECT_EQ(stat(stats, {"remote", "requests"}), 0u);
  EXPECT_EQ(stat(stats, {"remote", "input_tokens"}), 10u);
  EXPECT_EQ(stat(stats, {"remote", "output_tokens"}), 5u);
  EXPECT_EQ(stat(stats, {"per_model", "gpt-x", "requests"}), 1u);
  // The total is the 10 prompt and 5 completion tokens of the fake answer.
  EXPECT_EQ(stat(stats, {"per_model", "gpt-x", "total_tokens"}), 15u);
  EXPECT_NE(server.process().stdout_text().find(
                "Chat completion request: model=gpt-x, messages=1, stream=false, bypass=true"),
            std::string::npos);
}

// Shapes the openai SDKs send that were once answered with 422: a stop sequence given as one
// string, a developer message (what the SDKs send to reasoning models), a legacy function
// message, and file and input_audio parts. Each goes upstream as the client wrote it, on the
// routed path and on the bypass alike; the developer message is context like a system prompt:
// not classified, never compressed (the same listing in a user message would be).
TEST(SdkShapes, StopStringDeveloperFunctionFileAndAudioAreForwardedAsWritten) {
  std::string listing;
  // The doubled backslash puts the two characters `\n` into the string, because the listing is
  // pasted into JSON text where a real line break would be invalid. With 25 lines it is longer
  // than the 20 that compression keeps, so compressing it would show.
  for (int i = 1; i <= 25; ++i) listing += "src/module_" + std::to_string(i) + ".py\\n";
  // The fields are written in the order in which the server serialises them, with no null
  // top-level member and nothing outside the schema, so the forwarded body can be compared byte
  // for byte. A null content is accepted here on an assistant message that carries a function
  // call, while the same null on a plain user message is a 422.
  const std::string body =
      R"({"model":"gpt-x","messages":[{"role":"developer","content":"Project files:\n)" + listing +
      R"("},{"role":"user","content":[{"type":"text","text":"Summarise the report and the recording."},)"
      R"({"type":"file","file":{"file_data":"data:application/pdf;base64,JVBERi0xLjQKJcOkw7zDtsOfCjIgMCBvYmoK","filename":"report.pdf"}},)"
      R"({"type":"file","file":{"file_id":"file-6F2ksmvXxt4VdoqmHRw6kL"}},)"
      R"({"type":"input_audio","input_audio":{"data":"UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAEAfAAABAAgAZGF0YQAAAAA=","format":"wav"}}]},)"
      R"({"role":"assistant","content":null,"function_call":{"name":"lookup","arguments":"{\"q\":\"x\"}"}},)"
      R"({"role":"function","content":"{\"rows\":3}","name":"lookup"}],"stop":"END","max_completion_tokens":100})";
  // Each mode gets new fakes and a new server, so the request counts below belong to that mode
  // alone.
  for (const bool bypass : {false, true}) {
    SCOPED_TRACE(bypass ? "bypass" : "routed");
    FakeHttpServer upstream(answering(200, "application/json", upstream_ok_body));
    // This intent at this confidence leads to the remote route, which the log check below
    // confirms. A local route would never reach the upstream.
    FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
    QuillfenServer server(config_for(upstream, &llm));
    std::vector<std::string> headers = {"Authorization: Bearer k"};
    if (bypass) headers.push_back("x-quillfen-bypass: true");
    auto r = post_json(server.url("/v1/chat/completions"), body, headers);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, upstream_ok_body);
    auto received = upstream.requests();
    ASSERT_EQ(received.size(), 1u);
    // Equality with the client's own text covers everything at once: the parts, their order, the
    // null content and the uncompressed listing.
    EXPECT_EQ(received[0].body, body);
    if (!bypass) {
      // Only the user's text is classified; the developer's listing is context.
      ASSERT_EQ(llm.requests().size(), 1u);
      const std::string classified = llm.requests()[0].body;
      // The closing quote is part of the search text, so the user's words must be the end of the
      // prompt string and nothing from the later messages may follow them.
      EXPECT_NE(classified.find("User request:\\nSummarise the report and the recording.\""),
                std::string::npos)
          << classified;
      EXPECT_EQ(classified.find("module_1"), std::string::npos) << classified;
      EXPECT_NE(server.process().stdout_text().find(
                    "Intent: ARCHITECTURE, Route: remote_only, Local: false"),
                std::string::npos);
    }
  }
}

// Regression: a message's name and a stop sequence went upstream unscanned. A secret there, or
// in a file's name, is replaced like one in a message's text; the file's base64 data, which
// holds a key-shaped run, is left alone.
TEST(SdkShapes, SecretsInAFileNameAMessageNameAndAStopStringAreRedacted) {
  // The secrets are generated when the test runs, so no key-shaped literal has to stand in the
  // source.
  SecretMaker make(7);
  const std::string key = make.aws_access_key_id();
  const std::string token = make.github_classic();
  const std::string npm = make.npm();
  // The same access key appears here and in the file name. It must be replaced in the name and
  // stay untouched in the data, so the rule has to depend on the field and not on the value.
  const std::string file_data = "data:text/plain;base64,QUtJQQ/" + key + "/AAAA";
  // One builder makes both the request and the expected body. They can then differ only in the
  // three fields that are passed in, and any other change the server made would break the
  // comparison.
  const auto request = [&](std::string_view filename, std::string_view name,
                           std::string_view stop) {
    return R"({"model":"gpt-x","messages":[{"role":"developer","content":"Be brief."},)"
           R"({"role":"user","content":[{"type":"text","text":"What is in this file?"},)"
           R"({"type":"file","file":{"file_data":")" +
           file_data + R"(","filename":")" + std::string(filename) +
           R"("}}],"name":")" + std::string(name) + R"("}],"stop":")" + std::string(stop) +
           R"("})";
  };
  FakeHttpServer upstream(answering(200, "application/json", upstream_ok_body));
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenServer server(config_for(upstream, &llm));
  // In the file name and the stop string the secret sits inside other text, while the message name
  // is nothing but the token. Only the secret itself may be replaced, so "creds ", ".txt" and "END
  // " must remain.
  auto r = post_json(server.url("/v1/chat/completions"),
                     request("creds " + key + ".txt", token, "END " + npm));
  EXPECT_EQ(r.status, 200) << r.body;
  auto received = upstream.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body,
            request("creds [REDACTED:aws-access-key-id].txt", "[REDACTED:github-token]",
                    "END [REDACTED:npm-token]"));
  // The access key is left out of this list on purpose, because it is still present in the
  // forwarded file data.
  for (const std::string& secret : {token, npm}) {
    EXPECT_EQ(received[0].body.find(secret), std::string::npos);
  }
  EXPECT_NE(received[0].body.find(file_data), std::string::npos);
}

TEST(ChatLogging, ALineBreakInAClientValueCannotForgeALogLine) {
  FakeHttpServer upstream(answering(200, "application/json", upstream_ok_body));
  QuillfenServer server(config_for(upstream, nullptr));
  // In this raw string the escapes are JSON escapes. The server's parser turns them into a real
  // line feed, carriage return and escape character, so the model name holds control characters by
  // the time it is logged.
  const std::string body =
      R"({"model":"m\n2026-01-01T00:00:00.000000Z ERROR forged\r\u001b[31m","messages":[]})";
  EXPECT_EQ(post_json(server.url("/v1/chat/completions"), body, {"x-quillfen-bypass: true"}).status,
            200);
  const std::string out = server.process().stdout_text();
  // The forged text may appear in the log, but not at the start of a line, which is what would
  // make it look like an entry of its own.
  EXPECT_EQ(out.find("\n2026-01-01T00:00:00.000000Z ERROR forged"), std::string::npos);
  // The doubled backslashes stand for single ones in the output: the control characters are logged
  // as the visible text `\n`, `\r` and `\x1b`. The rest of the entry follows on the same line.
  EXPECT_NE(out.find("model=m\\n2026-01-01T00:00:00.000000Z ERROR forged\\r\\x1b[31m, messages=0"),
            std::string::npos)
      << out;
}

// A raw connection is used because the test must hold the body back and see the interim answer
// first, with control over when each byte leaves.
TEST(ChatBodyReader, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  FakeHttpServer upstream(answering(200, "application/json", upstream_ok_body));
  QuillfenServer server(config_for(upstream, nullptr));
  const std::string body = R"({"model":"m","messages":[]})";
  RawConnection conn(server.port());
  // Only the head is sent, with the length of a body that has not been written yet.
  ASSERT_TRUE(conn.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
                        "Content-Type: application/json\r\nx-quillfen-bypass: true\r\n"
                        "Expect: 100-continue\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n"));
  // Nothing has been sent after the head at this point, so a server that waited for the body
  // before answering would never produce this line.
  ASSERT_TRUE(conn.read_until("HTTP/1.1 100 Continue\r\n\r\n")) << conn.received();
  ASSERT_TRUE(conn.send(body));
  ASSERT_TRUE(conn.read_until(upstream_ok_body)) << conn.received();
  // The status line comes before the body on the wire, so it has already been received once the
  // read above succeeds.
  EXPECT_NE(conn.received().find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST(ChatBodyReader, BodyInPiecesWithAPipelinedRequestBehindIt) {
  FakeHttpServer upstream(answering(200, "application/json", upstream_ok_body));
  QuillfenServer server(config_for(upstream, nullptr));
  // The content of 102400 bytes makes a body of 102455, which is sent as 1000, 50000 and 51455
  // bytes. It stays well below the 2 MiB limit.
  std::string content(100 * 1024, 'x');
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":")" + content +
                           R"("}]})";
  RawConnection conn(server.port());
  // Part of the body travels with the head, the rest in pieces; the last piece carries the
  // start of the next request, which must not be taken for body bytes.
  ASSERT_TRUE(conn.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
                        "Content-Type: application/json\r\nx-quillfen-bypass: true\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 1000)));
  // The pauses give the server time to read each piece separately. Without them the pieces could
  // arrive together and the test would no longer exercise a split body.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(conn.send(body.substr(1000, 50000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The body ends in the middle of this write, so the server must stop at Content-Length and keep
  // the remaining bytes as the head of the next request.
  ASSERT_TRUE(conn.send(body.substr(51000) + "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  // HTTP/1.1 answers pipelined requests in order, so once the health answer is here the chat
  // answer must have arrived before it.
  ASSERT_TRUE(conn.read_until("\"status\":\"healthy\"")) << conn.received();
  EXPECT_NE(conn.received().find(upstream_ok_body), std::string::npos);
  ASSERT_EQ(upstream.requests().size(), 1u);
  // Equality shows that the pieces were joined without loss and that no byte of the GET was taken
  // into the body.
  EXPECT_EQ(upstream.requests()[0].body, body);
}

TEST(Passthrough, AuthorizationThatIsNotHeaderTextIsNotForwarded) {
  FakeHttpServer upstream(answering(200, "application/json", upstream_ok_body));
  QuillfenServer server(config_for(upstream, nullptr));
  const std::string body = R"({"model":"m","messages":[]})";
  RawConnection conn(server.port());
  // The token holds the UTF-8 bytes of an accented letter, which lie outside visible ASCII. The
  // `t` between the escapes is not a hex digit, so it ends the escape before it.
  ASSERT_TRUE(conn.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
                        "Content-Type: application/json\r\nx-quillfen-bypass: true\r\n"
                        "Authorization: Bearer \xC3\xA9t\xC3\xA9\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
  // The request itself is not refused: the call goes upstream without the header, and its answer
  // is relayed.
  ASSERT_TRUE(conn.read_until(upstream_ok_body)) << conn.received();
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_FALSE(upstream.requests()[0].header("authorization").has_value());
}

TEST(Passthrough, UpstreamAnswersAreRelayedAsTheyCome) {
  struct Case {
    const char* name;
    FakeHandler upstream;
    long status;
    std::string body;
    // What the counter should hold after the call; 0 for answers without a usable usage object.
    std::uint64_t input_tokens;
  };
  const std::string error_401 = R"({"error":{"message":"bad key"}})";
  // An error status, a body that is not JSON and a redirect must all reach the client unchanged.
  // In the last case the two usage numbers are judged separately: the prompt count of 12 is added,
  // while the completion count of -3 adds nothing.
  const Case cases[] = {
      {"401 JSON", answering(401, "application/json", error_401), 401, error_401, 0},
      {"HTML page", answering(500, "text/html", "<html>oops</html>"), 500, "<html>oops</html>", 0},
      {"redirect not followed", answering(307, "", "", {{"location", "http://127.0.0.1:9/"}}), 307,
       "", 0},
      {"odd usage numbers", answering(200, "application/json",
                                      R"({"usage":{"prompt_tokens":12,"completion_tokens":-3}})"),
       200, R"({"usage":{"prompt_tokens":12,"completion_tokens":-3}})", 12},
  };
  for (const auto& c : cases) {
    // New servers for each case let the counters be compared with absolute values.
    FakeHttpServer upstream(c.upstream);
    QuillfenServer server(config_for(upstream, nullptr));
    auto r = post_json(server.url("/v1/chat/completions"), R"({"model":"m","messages":[]})",
                       {"x-quillfen-bypass: true"});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // The label is fixed on this path, so even the HTML page arrives as application/json.
    EXPECT_EQ(r.header("content-type"), "application/json") << c.name;
    auto stats = get_stats(server);
    // The bypass counts the call even when the answer is an HTML error page, whereas the routed
    // path leaves an answer that is not JSON uncounted.
    EXPECT_EQ(stat(stats, {"remote", "bypass_requests"}), 1u) << c.name;
    EXPECT_EQ(stat(stats, {"remote", "input_tokens"}), c.input_tokens) << c.name;
    EXPECT_EQ(stat(stats, {"remote", "output_tokens"}), 0u) << c.name;
  }
}

TEST(Passthrough, UpstreamFailuresAre502) {
  struct Case {
    const char* name;
    FakeHandler upstream;  // empty: nothing listens
    std::string message_start;
  };
  // The message tells at which stage the call failed. No connection and no answer in time are both
  // failures to call, while an answer that breaks off after its head is a failure to read.
  const Case cases[] = {
      {"unreachable", nullptr, "Upstream error: Failed to call upstream: "},
      {"body cut off",
       [](const RecordedRequest&, FakeConnection& c) {
         // The head promises 100 bytes but only 4 follow before the connection is closed, so the
         // status has already arrived when the error occurs.
         c.write("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 100\r\n\r\n{\"a\"");
         c.close();
       },
       "Upstream error: Failed to read upstream response: "},
      {"too slow",
       [](const RecordedRequest&, FakeConnection& c) { c.wait_peer_closed(std::chrono::seconds(5)); },
       "Upstream error: Failed to call upstream: "},
  };
  for (const auto& c : cases) {
    // It is declared outside the branch and before the server, so the fake lives until the server
    // is gone.
    std::unique_ptr<FakeHttpServer> upstream;
    QuillfenConfig config;
    config.upstream_timeout_secs = 1;
    if (c.upstream) {
      upstream = std::make_unique<FakeHttpServer>(c.upstream);
      config.upstream_url = upstream->base_url() + "/v1";
    } else {
      // The port comes from free_port and no fake is started on it, so the connection attempt has
      // nobody to answer it.
      config.upstream_url = "http://127.0.0.1:" + std::to_string(free_port()) + "/v1";
    }
    QuillfenServer server(config);
    auto r = post_json(server.url("/v1/chat/completions"), R"({"model":"m","messages":[]})",
                       {"x-quillfen-bypass: true"});
    EXPECT_EQ(r.status, 502) << c.name;
    auto body = boost::json::parse(r.body);
    EXPECT_EQ(body.at("error").at("code"), "UPSTREAM_ERROR") << c.name;
    // Only the start is compared, because the rest of the message is detail about the particular
    // failure.
    EXPECT_EQ(std::string(body.at("error").at("message").as_string()).rfind(c.message_start, 0), 0u)
        << c.name << ": " << r.body;
  }
}

TEST(NonStreaming, LocalOnlyIsAnsweredLocally) {
  FakeHttpServer upstream(answering(200, "application/json", upstream_ok_body));
  // SHELL at 0.9 selects the local route, so the upstream exists only to prove that it is not
  // called.
  FakeHttpServer llm(classifying_llm("SHELL", 0.9));
  QuillfenServer server(config_for(upstream, &llm));
  // 10 and 7 bytes of text: 2 + 1 estimated tokens.
  auto r = post_json(server.url("/v1/chat/completions"),
                     R"({"model":"gpt-x","messages":[{"role":"system","content":"0123456789"},)"
                     R"({"role":"user","content":"list it"}]})",
                     {"x-quillfen-bypass: 1"});
  // The request carries the bypass header with the value 1, and the answer is still the local one:
  // unlike `true`, that value does not switch the bypass on.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto body = boost::json::parse(r.body);
  // The creation time is read from the answer and put into the expected text, which allows the
  // rest to be compared byte for byte. Its value is checked separately below.
  const std::string created = std::to_string(body.at("created").as_int64());
  // The prompt estimate rounds down for each message: 10 / 4 gives 2 and 7 / 4 gives 1, so 3,
  // where all 17 bytes together would give 4. With 8 completion tokens the total is 11.
  EXPECT_EQ(r.body,
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Task handled )"
            R"(locally by QUILLFEN.","role":"assistant"}}],"created":)" +
                created +
                R"(,"id":"quillfen-local","model":"local-test-model","object":"chat.completion",)"
                R"("usage":{"completion_tokens":8,"prompt_tokens":3,"total_tokens":11}})");
  // The allowance of 60 seconds covers a slow run while still catching a wrong unit, such as
  // milliseconds.
  EXPECT_NEAR(static_cast<double>(body.at("created").as_int64()),
              static_cast<double>(std::time(nullptr)), 60);
  EXPECT_TRUE(upstream.requests().empty());

  auto stats = get_stats(server);
  EXPECT_EQ(stat(stats, {"local", "requests"}), 1u);
  EXPECT_EQ(stat(stats, {"local", "input_tokens_estimated"}), 3u);
  EXPECT_EQ(stat(stats, {"remote", "requests"}), 0u);
  const std::string out = server.process().stdout_text();
  EXPECT_NE(out.find("Intent: SHELL, Route: local_only, Local: true"), std::string::npos) << out;
  // The classifier's request to the local model: only the last user message, model from config.
  ASSERT_EQ(llm.requests().size(), 1u);
  // The closing quote directly after the text shows that the prompt ends with the user's message.
  EXPECT_NE(llm.requests()[0].body.find("User request:\\nlist it\""), std::string::npos);
}

TEST(NonStreaming, RemoteRoutesForwardTheProcessedMessages) {
  FakeHttpServer upstream(answering(200, "application/json", upstream_ok_body, {{"x-request-id", "req-42"}}));
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenServer server(config_for(upstream, &llm));
  // A message that is nothing but a listing keeps the marker and its first entries.
  std::string long_text;
  // These are real line breaks, since the JSON library escapes them when the request is
  // serialised. 25 lines are five more than compression keeps.
  for (int i = 1; i <= 25; ++i) long_text += "src/module_" + std::to_string(i) + ".py\n";
  boost::json::object request{
      {"model", "gpt-x"},
      {"messages", boost::json::array{boost::json::object{{"role", "user"}, {"content", long_text}}}},
      {"max_tokens", 50}};
  auto r = post_json(server.url("/v1/chat/completions"), boost::json::serialize(request),
                     {"Authorization: Bearer k"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, upstream_ok_body);
  // The routed path returns the upstream's x-request-id under the server's own header name.
  EXPECT_EQ(r.header("x-quillfen-request-id"), "req-42");

  auto received = upstream.requests();
  ASSERT_EQ(received.size(), 1u);
  std::string expected_text = "[Output truncated: 25 lines -> showing first 20]\n";
  for (int i = 1; i <= 20; ++i) expected_text += "src/module_" + std::to_string(i) + ".py\n";
  // A boost::json object keeps its insertion order when it is serialised, so the members must be
  // added in the order in which the server writes them.
  boost::json::object expected{
      {"model", "gpt-x"},
      {"messages",
       boost::json::array{boost::json::object{{"role", "user"}, {"content", expected_text}}}},
      {"max_tokens", 50}};
  EXPECT_EQ(received[0].body, boost::json::serialize(expected));
  EXPECT_EQ(received[0].header("authorization"), "Bearer k");

  auto stats = get_stats(server);
  EXPECT_EQ(stat(stats, {"remote", "requests"}), 1u);
  EXPECT_EQ(stat(stats, {"remote", "input_tokens"}), 10u);
  EXPECT_EQ(stat(stats, {"per_model", "gpt-x", "output_tokens"}), 5u);
  EXPECT_NE(server.process().stdout_text().find(
                "Intent: ARCHITECTURE, Route: remote_only, Local: false"),
            std::string::npos);
}

// Compression used to cut every long message to its first 20 lines, so the question after a
// long explanation never reached the model. Prose goes out byte for byte, whatever its length.
TEST(NonStreaming, RegressionLongProseMessageLostItsQuestion) {
  FakeHttpServer upstream(answering(200, "application/json", upstream_ok_body));
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenServer server(config_for(upstream, &llm));
  std::string prose;
  // Forty lines are twice what a listing may keep, so cutting them would lose the question. The
  // CRLF endings would also reveal a step that splits and rejoins the lines.
  for (int i = 1; i <= 40; ++i) {
    prose += "Step " + std::to_string(i) + ": the worker " + (i % 2 ? "reads" : "writes") +
             " the queue\r\n";
  }
  prose += "Which step should hold the lock?";
  boost::json::object request{
      {"model", "gpt-x"},
      {"messages", boost::json::array{boost::json::object{{"role", "user"}, {"content", prose}}}}};
  auto r = post_json(server.url("/v1/chat/completions"), boost::json::serialize(request),
                     {"Authorization: Bearer k"});
  EXPECT_EQ(r.status, 200);
  auto received = upstream.requests();
  ASSERT_EQ(received.size(), 1u);
  // The request is serialised again without changes, so any altered byte in the prose fails here.
  EXPECT_EQ(received[0].body, boost::json::serialize(request));
}

TEST(NonStreaming, LocalLlmDownFallsBackToKeywords) {
  // The upstream refuses the call as well, which shows that its 429 is relayed like any other
  // status after the fallback has chosen the route.
  FakeHttpServer upstream(answering(429, "application/json", R"({"error":{"message":"slow down"}})"));
  QuillfenServer server(config_for(upstream, nullptr));  // the LLM endpoint refuses connections
  // "explain" is an EXPLORATION keyword: routed remote at 0.7 (low confidence fallback).
  auto r = post_json(server.url("/v1/chat/completions"),
                     R"({"model":"m","messages":[{"role":"user","content":"explain this"}]})");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, R"({"error":{"message":"slow down"}})");
  // The fake sent no x-request-id, so there is no value to return and the header is left out.
  EXPECT_FALSE(r.header("x-quillfen-request-id").has_value());
  auto stats = get_stats(server);
  EXPECT_EQ(stat(stats, {"remote", "requests"}), 1u);  // a JSON error body counts, with 0 tokens
  EXPECT_EQ(stat(stats, {"remote", "input_tokens"}), 0u);
  const std::string out = server.process().stdout_text();
  EXPECT_NE(out.find("falling back to fast classifier"), std::string::npos) << out;
  EXPECT_NE(out.find("Intent: EXPLORATION, Route: remote_only, Local: false"), std::string::npos);
}

TEST(NonStreaming, NonJsonUpstreamAnswerIsRelayedButNotCounted) {
  FakeHttpServer upstream(answering(502, "text/html", "<html>bad gateway</html>"));
  FakeHttpServer llm(classifying_llm("ARCHITECTURE", 0.95));
  QuillfenServer server(config_for(upstream, &llm));
  auto r = post_json(server.url("/v1/chat/completions"),
                     R"({"model":"m","messages":[{"role":"user","content":"x"}]})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "<html>bad gateway</html>");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // On the routed path a call is counted when its answer is JSON, which this page is not. The 429
  // with a JSON body in the test above does count.
  EXPECT_EQ(stat(get_stats(server), {"remote", "requests"}), 0u);
}

TEST(NonStreaming, OneSlowUpstreamCallDoesNotHoldUpOthers) {
  std::atomic<int> calls{0};
  // One handler plays both parts: a body that contains "slow" waits for 3 seconds, and other
  // requests are answered at once. The model name in the body makes the choice.
  FakeHttpServer upstream([&](const RecordedRequest& req, FakeConnection& c) {
    if (req.body.find("slow") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    ++calls;
    c.write(http_response(200, "application/json", upstream_ok_body));
  });
  QuillfenServer server(config_for(upstream, nullptr));
  // Written by the client thread and read by the test thread, hence atomic.
  std::atomic<bool> slow_done{false};
  // The slow call needs its own thread because post_json blocks until the answer arrives. The loop
  // after it waits until the upstream has recorded that call, so the fast one is sent while it is
  // in progress.
  std::thread slow([&] {
    post_json(server.url("/v1/chat/completions"),
              R"({"model":"slow","messages":[]})", {"x-quillfen-bypass: true"});
    slow_done = true;
  });
  while (upstream.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto r = post_json(server.url("/v1/chat/completions"), R"({"model":"fast","messages":[]})",
                     {"x-quillfen-bypass: true"});
  EXPECT_EQ(r.status, 200);
  // This must not be a fatal assertion: returning early would destroy a thread that has not been
  // joined, which ends the whole program.
  EXPECT_FALSE(slow_done);  // answered while the slow call is still waiting upstream
  // The thread uses the server and the flag by reference, so it has to finish before they go out
  // of scope.
  slow.join();
}

}  // namespace
}  // namespace quillfen::test
