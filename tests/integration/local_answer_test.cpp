// Answers by route with routing.local-answers (fixed or llm) and routing.process-streams: who
// answers each route, streamed and not, what the local LLM and the upstream receive, how local
// failures end, the headers that tell the client what happened, and the counters.
#include <gtest/gtest.h>

#include "chat_support.hpp"

namespace quillfen::test {
namespace {

using namespace std::chrono_literals;

// The event stream test spells this sentence out again and expects 8 completion tokens for it (33
// bytes / 4), so a change here needs both adapted.
const std::string fixed_text = "Task handled locally by QUILLFEN.";

// The fake LLM's verdict follows the user's words, so one configuration sees every route:
// "list the" is SHELL (local only), "see attached" VISION (local then remote), anything else
// ARCHITECTURE (remote only). The keyword classifier finds the same intents, so the routes
// stay the same when the local LLM is down. (The classifier's own prompt names neither.)
std::string classify_by_words(const RecordedRequest& r) {
  // The checks run in order and a later match overwrites an earlier one: a body with both phrases
  // becomes VISION.
  std::string intent = "ARCHITECTURE";
  if (r.body.find("list the") != std::string::npos) intent = "SHELL";
  if (r.body.find("see attached") != std::string::npos) intent = "VISION";
  return R"({"intent":")" + intent + R"(","confidence":0.95,"reasoning":"test"})";
}

// VISION is in neither list, and an intent in neither list takes the local_then_remote route. The
// values are written into the YAML unquoted, so local_answers has to be a plain word such as fixed
// or llm.
std::string routing_yaml(const std::string& local_answers, bool process_streams) {
  return "routing:\n"
         "  local-only-intents: [SHELL, META]\n"
         "  remote-only-intents: [ARCHITECTURE, EXPLORATION]\n"
         "  local-answers: " + local_answers + "\n"
         "  process-streams: " + (process_streams ? "true" : "false") + "\n";
}

// A user message of the client's words and a 24-line listing: the remote routes cut the
// listing to 20 entries behind a marker line and keep the words; the local LLM gets it whole.
std::string long_message(const std::string& words) {
  // The loop from 2 to 25 adds 24 lines behind the words, 25 in all. Every line ends in a newline,
  // which compressed() relies on when it cuts.
  std::string text = words + "\n";
  for (int i = 2; i <= 25; ++i) text += "src/file_" + std::to_string(i) + ".cpp\n";
  return text;
}

// Builds the expected text without help from the server. It needs a first line and at least 20
// more that end in newlines, as long_message makes them; with fewer, find() would return npos and
// the cuts would be wrong.
std::string compressed(const std::string& text) {
  const std::size_t first_line_end = text.find('\n') + 1;
  std::string out = text.substr(0, first_line_end);
  out += "[Output truncated: 24 lines -> showing first 20]\n";
  std::size_t pos = first_line_end;
  // Copies src/file_2.cpp to src/file_21.cpp and drops the last four lines. The + 1 in the length
  // takes each line's newline along.
  for (int i = 0; i < 20; ++i) {
    const std::size_t lf = text.find('\n', pos);
    out += text.substr(pos, lf - pos + 1);
    pos = lf + 1;
  }
  return out;
}

// A client request in the order the fields are written back, so that what the local LLM
// receives is this text with the model replaced.
std::string client_request(const std::string& text, bool stream) {
  // The text is serialized as a JSON value because it contains newlines, which must be escaped
  // inside a JSON string.
  return R"({"model":"gpt-x","messages":[{"role":"user","content":)" +
         boost::json::serialize(boost::json::value(text)) + R"(}],"temperature":0.5)" +
         (stream ? R"(,"stream":true})" : "}");
}

std::string with_local_model(std::string body) {
  // The 7 characters are gpt-x with its two quotes. The first match is the model field, as it
  // opens the request. A body without it makes replace() throw, because find() then returns npos.
  body.replace(body.find("\"gpt-x\""), 7, "\"local-test-model\"");
  return body;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// The fake LLM receives the classification and the answering on one endpoint. Leaving out the
// former keeps the requests for an answer, so a count of zero means the LLM was not asked to
// answer, though it may have classified.
std::vector<RecordedRequest> answer_requests(const FakeHttpServer& llm) {
  std::vector<RecordedRequest> out;
  for (auto& r : llm.requests()) {
    if (!is_classification_request(r)) out.push_back(std::move(r));
  }
  return out;
}

// Always sends a credential, so that the tests can check that it reaches the upstream and never
// the local LLM.
HttpResult post_chat(const QuillfenServer& server, const std::string& body, bool http2 = false) {
  return post_json(server.url("/v1/chat/completions"), body, {"Authorization: Bearer k"}, http2);
}

// Every row starts its own upstream, LLM and server, then checks one request from all sides: the
// client's answer and headers, what either backend received, the counters and the log. Exactly one
// side may have answered.
TEST(LocalAnswers, EachRouteIsAnsweredByTheSideItNames) {
  enum class Source { Fixed, LocalLlm, Upstream };
  struct Case {
    const char* name;
    const char* local_answers;
    const char* words;
    bool stream;
    const char* route;
    const char* intent;
    Source source;
    bool http2 = false;
  };
  // The two settings differ in the VISION rows: with fixed the request goes upstream, since a
  // fixed text is no real answer to it, and with llm the local LLM answers. SHELL stays local and
  // ARCHITECTURE goes upstream under both.
  const Case cases[] = {
      {"fixed local only", "fixed", "list the files", false, "local_only", "SHELL", Source::Fixed},
      {"fixed local only, streamed", "fixed", "list the files", true, "local_only", "SHELL",
       Source::Fixed},
      {"fixed local then remote", "fixed", "see attached", false, "local_then_remote", "VISION",
       Source::Upstream},
      {"fixed local then remote, streamed", "fixed", "see attached", true, "local_then_remote",
       "VISION", Source::Upstream},
      {"fixed remote only", "fixed", "plan it", false, "remote_only", "ARCHITECTURE",
       Source::Upstream},
      {"fixed remote only, streamed", "fixed", "plan it", true, "remote_only", "ARCHITECTURE",
       Source::Upstream},
      {"llm local only", "llm", "list the files", false, "local_only", "SHELL", Source::LocalLlm},
      {"llm local only, streamed", "llm", "list the files", true, "local_only", "SHELL",
       Source::LocalLlm},
      {"llm local only, streamed over HTTP/2", "llm", "list the files", true, "local_only",
       "SHELL", Source::LocalLlm, true},
      {"llm local then remote", "llm", "see attached", false, "local_then_remote", "VISION",
       Source::LocalLlm},
      {"llm local then remote, streamed", "llm", "see attached", true, "local_then_remote",
       "VISION", Source::LocalLlm},
      {"llm remote only", "llm", "plan it", false, "remote_only", "ARCHITECTURE", Source::Upstream},
      {"llm remote only, streamed", "llm", "plan it", true, "remote_only", "ARCHITECTURE",
       Source::Upstream},
  };
  // The two sides say different things, so the body alone shows who answered.
  const std::vector<std::string> local_pieces = {"local ", "answer"};
  const std::vector<std::string> remote_pieces = {"remote ", "answer"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer upstream(completion_answer(remote_pieces));
    FakeHttpServer llm(local_llm(classify_by_words, completion_answer(local_pieces)));
    QuillfenConfig config = config_for(upstream, &llm);
    // process-streams is on, as the streamed rows would otherwise be passed on without
    // classification or routing headers.
    config.extra_yaml = routing_yaml(c.local_answers, true);
    QuillfenServer server(config);

    const std::string text = long_message(c.words);
    const std::string request = client_request(text, c.stream);
    auto r = post_chat(server, request, c.http2);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200) << r.body;
    // The version is a number: 11 stands for HTTP/1.1 and 2 for HTTP/2.
    EXPECT_EQ(r.http_version, c.http2 ? 2 : 11);
    EXPECT_EQ(r.header("x-quillfen-route"), c.route);
    EXPECT_EQ(r.header("x-quillfen-intent"), c.intent);
    EXPECT_EQ(r.header("x-quillfen-answered-by"), c.source == Source::Upstream ? "remote" : "local");
    EXPECT_EQ(r.header("content-type"), c.stream ? "text/event-stream" : "application/json");

    // The body, byte for byte from whoever answered.
    const auto& pieces = c.source == Source::Upstream ? remote_pieces : local_pieces;
    // The fixed answer is searched for its sentence only, because the server builds the JSON
    // around it. What a backend answered has to arrive unchanged and is compared as a whole.
    switch (c.source) {
      case Source::Fixed:
        EXPECT_NE(r.body.find(fixed_text), std::string::npos) << r.body;
        break;
      case Source::LocalLlm:
      case Source::Upstream:
        EXPECT_EQ(r.body, c.stream ? joined(completion_events(pieces))
                                   : completion_saying(joined(pieces)));
        break;
    }

    // The local LLM gets the request as the client wrote it, without the client's credential;
    // the upstream gets the compressed messages with it.
    auto local = answer_requests(llm);
    // A fixed answer must not cost a second LLM call, so even there zero answer requests are
    // expected. Having at most one here also makes local[0] below the request in question.
    ASSERT_EQ(local.size(), c.source == Source::LocalLlm ? 1u : 0u);
    if (!local.empty()) {
      EXPECT_EQ(local[0].body, with_local_model(request));
      EXPECT_FALSE(local[0].header("authorization").has_value());
    }
    auto remote = upstream.requests();
    ASSERT_EQ(remote.size(), c.source == Source::Upstream ? 1u : 0u);
    if (!remote.empty()) {
      auto sent = boost::json::parse(remote[0].body).as_object();
      EXPECT_EQ(sent.at("messages").at(0).at("content").as_string(), compressed(text));
      EXPECT_EQ(sent.at("model"), "gpt-x");
      // The client never sends stream_options, so its presence shows that the server adds it to
      // streamed upstream requests, and to no others.
      EXPECT_EQ(sent.contains("stream_options"), c.stream);
      EXPECT_EQ(remote[0].header("authorization"), "Bearer k");
    }

    // Four bytes count as one token, rounded down. "list the files" and its listing make 15 + 8 *
    // 15 + 16 * 16 = 391 bytes, so the estimate is 97. It covers the whole text, not the shortened
    // one.
    const std::uint64_t estimate = text.size() / 4;
    auto stats = get_stats(server);
    const bool local_side = c.source != Source::Upstream;
    EXPECT_EQ(stat(stats, {"local", "requests"}), local_side ? 1u : 0u);
    EXPECT_EQ(stat(stats, {"local", "input_tokens_estimated"}), local_side ? estimate : 0u);
    // Streamed and plain requests have separate counters, so a streamed one must leave requests at
    // 0.
    EXPECT_EQ(stat(stats, {"remote", "requests"}), !local_side && !c.stream ? 1u : 0u);
    EXPECT_EQ(stat(stats, {"remote", "stream_requests"}), !local_side && c.stream ? 1u : 0u);
    EXPECT_EQ(stat(stats, {"remote", "stream_input_tokens"}), !local_side && c.stream ? 4u : 0u);
    EXPECT_EQ(stat(stats, {"remote", "total_tokens"}),
              local_side ? 0u : (c.stream ? 6u : 2u));  // a local answer's usage is not remote
    const std::string out = server.process().stdout_text();
    EXPECT_NE(out.find(std::string("Intent: ") + c.intent + ", Route: " + c.route), std::string::npos);
  }
}

// Four kinds of failure meet two routes. On local_only the client gets the error, on
// local_then_remote the upstream steps in. The stream flag alternates so that each failure occurs
// once streamed and once plain without doubling the table.
TEST(LocalAnswers, LocalLlmFailures) {
  struct Case {
    const char* name;
    const char* words;  // "list the" routes local only, "see attached" local then remote
    bool stream;
    FakeHandler answer;  // the local LLM's answer to a client request; empty: nothing listens
    std::string message;  // start of the failure's text
  };
  const FakeHandler status_500 = answering(500, "text/plain", "oops");
  // Keeps the connection open without a word for up to 10 seconds, well past the answer timeout of
  // 1 second set below, so the server is the one to give up.
  const FakeHandler silent = [](const RecordedRequest&, FakeConnection& c) {
    c.wait_peer_closed(10s);
  };
  // The head promises 100 bytes and none follow. The call itself thus succeeds and reading the
  // body fails, which has to give a different message than an LLM that is down.
  const FakeHandler head_then_close = [](const RecordedRequest&, FakeConnection& c) {
    c.write("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 100\r\n\r\n");
    c.close();
  };
  const std::string status_text = "Request failed with status 500 Internal Server Error: oops";
  const std::string silent_text = "No answer from the local LLM within 1s";
  // This text and the next end where the system's own error description begins. That part varies,
  // so the checks compare only the beginning.
  const std::string cut_text = "Failed to read local LLM answer: ";
  const std::string down_text = "Failed to call local LLM: ";
  const Case cases[] = {
      {"local only, LLM down", "list the files", false, nullptr, down_text},
      {"local only, LLM answers 500, streamed", "list the files", true, status_500, status_text},
      {"local only, LLM silent", "list the files", false, silent, silent_text},
      {"local only, LLM cut off after the head, streamed", "list the files", true,
       head_then_close, cut_text},
      {"local then remote, LLM down, streamed", "see attached", true, nullptr, down_text},
      {"local then remote, LLM answers 500", "see attached", false, status_500, status_text},
      {"local then remote, LLM silent, streamed", "see attached", true, silent, silent_text},
      {"local then remote, LLM cut off after the head", "see attached", false, head_then_close,
       cut_text},
  };
  const std::vector<std::string> remote_pieces = {"remote ", "answer"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool local_only = std::string(c.words) == "list the files";
    FakeHttpServer upstream(completion_answer(remote_pieces));
    // Declared outside the branch, because the fake LLM has to live as long as the server uses it,
    // and empty when the case wants nothing to listen.
    std::unique_ptr<FakeHttpServer> llm;
    QuillfenConfig config = config_for(upstream, nullptr);
    if (c.answer) {
      llm = std::make_unique<FakeHttpServer>(local_llm(classify_by_words, c.answer));
      config.llm_endpoint = llm->base_url() + "/v1/chat/completions";
    } else {
      // Nothing listens on a port just found free, so connecting fails. The classification fails
      // too, and the keyword classifier then has to find the same route.
      config.llm_endpoint = "http://127.0.0.1:" + std::to_string(free_port()) + "/v1";
    }
    // Keeps the silent cases short, and is the 1s that silent_text expects in the message.
    config.llm_extra_yaml = "  answer-timeout-secs: 1\n";
    config.extra_yaml = routing_yaml("llm", true);
    QuillfenServer server(config);

    const std::string text = long_message(c.words);
    auto r = post_chat(server, client_request(text, c.stream));
    ASSERT_TRUE(r.ok()) << r.error;
    const std::string out = server.process().stdout_text();
    const std::string failure = "Local answer failed: LLM inference error: " + c.message;
    auto stats = get_stats(server);
    if (local_only) {
      // Nothing goes to the remote side: the failure is the answer.
      EXPECT_EQ(r.status, 502);
      EXPECT_EQ(r.header("content-type"), "application/json");
      auto body = boost::json::parse(r.body);
      EXPECT_EQ(body.at("error").at("code"), "LLM_ERROR");
      // rfind with position 0 can match at the very start only, so the comparison with 0 tests for
      // a prefix.
      EXPECT_EQ(std::string(body.at("error").at("message").as_string())
                    .rfind("LLM inference error: " + c.message, 0),
                0u)
          << r.body;
      EXPECT_TRUE(upstream.requests().empty());
      EXPECT_EQ(r.header("x-quillfen-answered-by"), "local");
      EXPECT_EQ(r.header("x-quillfen-route"), "local_only");
      EXPECT_NE(out.find(failure), std::string::npos) << out;
      EXPECT_EQ(out.find("forwarding to remote"), std::string::npos);
      // With no other side to turn to, the failed attempt still counts as a local request. Further
      // down, where the upstream takes over, the local counter stays at 0 and the request counts
      // as remote.
      EXPECT_EQ(stat(stats, {"local", "requests"}), 1u);
    } else {
      // The remote side answers the compressed request instead.
      EXPECT_EQ(r.status, 200);
      // The fallback keeps the form the client asked for: events for a streamed request, one JSON
      // body otherwise.
      EXPECT_EQ(r.body, c.stream ? joined(completion_events(remote_pieces))
                                 : completion_saying(joined(remote_pieces)));
      ASSERT_EQ(upstream.requests().size(), 1u);
      auto sent = boost::json::parse(upstream.requests()[0].body);
      // The local LLM was offered the full text, but the fallback sends the shortened one, just as
      // a remote_only route does.
      EXPECT_EQ(sent.at("messages").at(0).at("content").as_string(), compressed(text));
      EXPECT_EQ(r.header("x-quillfen-answered-by"), "remote");
      EXPECT_EQ(r.header("x-quillfen-route"), "local_then_remote");
      EXPECT_NE(out.find(failure), std::string::npos) << out;
      EXPECT_NE(out.find(", forwarding to remote"), std::string::npos) << out;
      EXPECT_EQ(stat(stats, {"local", "requests"}), 0u);
      EXPECT_EQ(stat(stats, {"remote", c.stream ? "stream_requests" : "requests"}), 1u);
    }
  }
}

// Compares the stream as a whole, so the order of events, the order of members and the blank lines
// between events all count. Nothing but the creation time may vary.
TEST(LocalAnswers, FixedAnswerAsAnEventStream) {
  struct Case {
    const char* name;
    const char* stream_options;  // JSON member text, or empty
    bool usage_chunk;
  };
  const Case cases[] = {
      {"without stream_options", "", false},
      {"include_usage true", R"(,"stream_options":{"include_usage":true})", true},
      {"include_usage false", R"(,"stream_options":{"include_usage":false})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer upstream(answering(200, "application/json", "{}"));
    // The fake LLM gets no handler for answers, since with fixed answers it is asked to classify
    // and nothing more.
    FakeHttpServer llm(local_llm(classify_by_words, nullptr));
    QuillfenConfig config = config_for(upstream, &llm);
    config.extra_yaml = routing_yaml("fixed", true);
    QuillfenServer server(config);
    // 10 and 14 bytes of text: 2 + 3 estimated tokens.
    auto r = post_chat(server, std::string(R"({"model":"gpt-x","messages":[)"
                                           R"({"role":"system","content":"0123456789"},)"
                                           R"({"role":"user","content":"list the files"}],)"
                                           R"("stream":true)") +
                                   c.stream_options + "}");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    // The creation time cannot be known beforehand, so it is cut out of the answer and put into
    // the expected text. The 10 is the length of the member name with its quotes and colon. A
    // check below keeps the time within 60 seconds of now.
    const auto created_at = r.body.find("\"created\":") + 10;
    const std::string created = r.body.substr(created_at, r.body.find(',', created_at) - created_at);
    // The members are in alphabetical order, with choices before these and usage after them. Using
    // one created value for every event also requires that the time does not change within a
    // stream.
    const std::string common = R"("created":)" + created +
                               R"(,"id":"quillfen-local","model":"local-test-model",)"
                               R"("object":"chat.completion.chunk")";
    // The first event carries the whole sentence with finish_reason null; the second has an empty
    // delta and says stop.
    std::string expected =
        R"(data: {"choices":[{"delta":{"content":"Task handled locally by QUILLFEN.",)"
        R"("role":"assistant"},"finish_reason":null,"index":0}],)" +
        common + "}\n\n" +
        R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}],)" + common + "}\n\n";
    // Sent only on request, after the stop event, with an empty choices array. The 8 is 33 bytes
    // of answer / 4, the 5 is the prompt estimate, and 13 is their sum.
    if (c.usage_chunk) {
      expected += R"(data: {"choices":[],)" + common +
                  R"(,"usage":{"completion_tokens":8,"prompt_tokens":5,"total_tokens":13}})" +
                  "\n\n";
    }
    expected += "data: [DONE]\n\n";
    EXPECT_EQ(r.body, expected);
    EXPECT_NEAR(std::stod(created), static_cast<double>(std::time(nullptr)), 60);
    EXPECT_TRUE(upstream.requests().empty());
    auto stats = get_stats(server);
    EXPECT_EQ(stat(stats, {"local", "requests"}), 1u);
    // Each message is rounded down by itself: 10 / 4 = 2 and 14 / 4 = 3. Dividing the 24 bytes
    // together would give 6.
    EXPECT_EQ(stat(stats, {"local", "input_tokens_estimated"}), 5u);
    EXPECT_EQ(stat(stats, {"remote", "stream_requests"}), 0u);
  }
}

// The request holds members that a careless rewrite would lose or alter: an unknown x_note, a null
// content, tool calls whose arguments are JSON inside a string, and content given as parts.
TEST(LocalAnswers, TheLocalLlmGetsTheRequestAsTheClientWroteIt) {
  FakeHttpServer upstream(answering(200, "application/json", "{}"));
  FakeHttpServer llm(local_llm(classify_by_words, completion_answer({"ok"})));
  QuillfenConfig config = config_for(upstream, &llm);
  // process-streams is off here and the request is still answered locally, because the setting
  // concerns streamed requests and this one is plain.
  config.extra_yaml = routing_yaml("llm", false);
  QuillfenServer server(config);
  // Fields in the order they are written back, members no field models last in each object.
  const std::string request =
      R"({"model":"gpt-x","messages":[{"role":"system","content":"be brief"},)"
      R"({"role":"user","content":[{"type":"text","text":"list the files"}],"name":"me",)"
      R"("x_note":1},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"t1","type":"function",)"
      R"("function":{"name":"ls","arguments":"{\"path\":\".\"}"}}]},)"
      R"({"role":"tool","content":"a.txt","tool_call_id":"t1"}],)"
      R"("temperature":0.3,"top_p":0.5,"max_tokens":64,)"
      R"("tools":[{"type":"function","function":{"name":"ls","description":"list",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string"}}},"strict":true}}],)"
      R"("tool_choice":"auto","stop":["\n\n"],"response_format":{"type":"json_object"},)"
      R"("seed":7})";
  auto r = post_chat(server, request);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, completion_saying("ok"));
  auto local = answer_requests(llm);
  ASSERT_EQ(local.size(), 1u);
  // Compares bytes, not parsed JSON. That works because the request is written in the order the
  // server uses when writing it back; a new field in the request has to be put in its place in
  // that order.
  EXPECT_EQ(local[0].body, with_local_model(request));
  EXPECT_EQ(local[0].header("content-type"), "application/json");
  EXPECT_FALSE(local[0].header("authorization").has_value());
}

// Either the setting or the header is enough to keep a stream away from classification, routing
// and compression. In both cases local-answers is llm, so the local LLM would answer if the stream
// were processed.
TEST(LocalAnswers, StreamsStayUnprocessedWithoutTheSettingOrWithTheBypassHeader) {
  struct Case {
    const char* name;
    bool process_streams;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"process-streams false", false, {"Authorization: Bearer k"}},
      {"bypassed", true, {"Authorization: Bearer k", "x-quillfen-bypass: true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two sides again give different answers, so the body check below shows that the stream
    // came from the upstream.
    FakeHttpServer upstream(completion_answer({"remote"}));
    FakeHttpServer llm(local_llm(classify_by_words, completion_answer({"local"})));
    QuillfenConfig config = config_for(upstream, &llm);
    config.extra_yaml = routing_yaml("llm", c.process_streams);
    QuillfenServer server(config);
    // These words would be routed local_only, and the listing would be cut on a remote route. The
    // full text arriving upstream therefore rules out both.
    const std::string text = long_message("list the files");
    // Calls post_json directly, because post_chat has fixed headers and one of the cases needs the
    // bypass header.
    auto r = post_json(server.url("/v1/chat/completions"), client_request(text, true), c.headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, joined(completion_events({"remote"})));
    // Without a routing decision there is nothing to report, so the headers are absent and not
    // merely empty.
    EXPECT_FALSE(r.header("x-quillfen-route").has_value());
    EXPECT_FALSE(r.header("x-quillfen-answered-by").has_value());
    EXPECT_TRUE(llm.requests().empty());  // not even classified
    ASSERT_EQ(upstream.requests().size(), 1u);
    auto sent = boost::json::parse(upstream.requests()[0].body);
    EXPECT_EQ(sent.at("messages").at(0).at("content").as_string(), text);
    // Leaving the stream unprocessed does not leave it uncounted: it still appears among the
    // remote stream requests.
    EXPECT_EQ(stat(get_stats(server), {"remote", "stream_requests"}), 1u);
  }
}

}  // namespace
}  // namespace quillfen::test
