// Whole pipeline runs against a fake local LLM on loopback: classification answers, fallback
// on garbage and on an unreachable model, the route-dependent stages, and the exact log lines.
#include "pipeline/pipeline.hpp"

#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/fake_llm.hpp"
#include "support/run_awaitable.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"

namespace quillfen::pipeline {
namespace {

using test::FakeConnection;
using test::FakeHttpServer;
using test::RecordedRequest;
using types::ChatMessage;
using types::ContentPart;
using types::ImageInput;
using types::ImageUrl;
using types::ImageUrlPart;
using types::Intent;
using types::MessageContent;
using types::MessageRole;
using types::ProcessRequest;
using types::Route;
using types::TextPart;

// Drives a coroutine to its end and hands back its value, so that the tests can read as plain
// synchronous code.
template <typename T>
T run(asio::awaitable<T> awaitable) {
  return test::run_awaitable(std::move(awaitable));
}

// The last two optional fields of the message stay empty; the tests vary role, content and name.
ChatMessage message(MessageRole role, MessageContent content,
                    std::optional<std::string> name = std::nullopt) {
  return ChatMessage{role, std::move(content), std::move(name), std::nullopt, std::nullopt};
}
ChatMessage user(MessageContent content) { return message(MessageRole::User, std::move(content)); }
ContentPart image(const std::string& url) { return ImageUrlPart{ImageUrl{url, std::nullopt}}; }

// Lines "1".."n", each followed by a line feed: prose, never compressed.
std::string numbered(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\n";
  return out;
}

// A listing of n paths, one a line: compressed beyond max-files-in-listing entries.
std::string paths(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "src/file_" + std::to_string(i) + ".cpp\n";
  return out;
}

// A fake local LLM that classifies every request with the same answer text.
std::unique_ptr<FakeHttpServer> fake_llm(const std::string& answer) {
  // Built once and copied into the handler, because the server goes on calling the handler after
  // this function and its argument are gone.
  const std::string response =
      test::http_response(200, "application/json", test::completion_saying(answer));
  return std::make_unique<FakeHttpServer>(
      [response](const RecordedRequest&, FakeConnection& conn) { conn.write(response); });
}

// Port 0 lets the system choose a free port. The acceptor is closed before the number is returned,
// so a client that connects there finds no listener of this test.
int freed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

config::Config config_for(const std::string& llm_base_url) {
  config::Config config;
  config.llm.endpoint = llm_base_url + "/v1/chat/completions";
  // Five seconds bound a run whose fake model does not answer.
  config.llm.timeout_secs = 5;
  return config;
}

// Unwraps the result of Pipeline::create, recording a test failure if the configuration was
// refused.
Pipeline make_pipeline(const config::Config& config) {
  auto pipeline = Pipeline::create(config);
  EXPECT_TRUE(pipeline.has_value());
  return std::move(pipeline).value();
}

// The pipeline's own lines with the elapsed milliseconds replaced by N.
std::vector<std::string> pipeline_lines(const test::LogCapture& capture) {
  // Static, so the pattern is compiled on the first call and reused afterwards.
  static const std::regex elapsed("completed in [0-9]+ms");
  std::vector<std::string> out;
  // The lines of the LLM client and of the intent routing have their own targets and are checked
  // separately where a test needs them.
  for (const auto& line : capture.lines_of("quillfen::pipeline")) {
    out.push_back(std::regex_replace(line, elapsed, "completed in Nms"));
  }
  return out;
}

ProcessRequest request_of(std::vector<ChatMessage> messages, std::vector<ImageInput> images = {}) {
  return ProcessRequest{std::move(messages), std::move(images), std::nullopt};
}

// A local_only run proposes commands and leaves the messages as they came. The model's intent,
// reasoning and route are carried through to the result.
TEST(PipelineTest, ShellRoutedLocallyProposesCommandsAndKeepsMessages) {
  auto llm = fake_llm(R"({"intent":"SHELL","confidence":0.9,"reasoning":"listing"})");
  const auto pipeline = make_pipeline(config_for(llm->base_url()));
  const std::vector<ChatMessage> messages = {message(MessageRole::System, numbered(30)),
                                             user("list src and count the files"),
                                             message(MessageRole::Assistant, numbered(30))};
  test::LogCapture capture;

  auto result = run(pipeline.process(request_of(messages)));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->classification.intent, Intent::Shell);
  EXPECT_EQ(result->classification.reasoning, "listing");
  EXPECT_EQ(result->route, Route::LocalOnly);
  EXPECT_TRUE(result->is_local);
  EXPECT_EQ(result->processed_messages, messages);
  ASSERT_EQ(result->local_commands.size(), 2u);
  EXPECT_EQ(result->local_commands[0].command, "ls");
  EXPECT_EQ(result->local_commands[1].command, "find");
  EXPECT_TRUE(result->image_results.empty());
  // The missing "Stage 2-4" line shows that the compression stage is not entered on this route.
  EXPECT_EQ(
      pipeline_lines(capture),
      (std::vector<std::string>{"info Stage 1: Intent Classification",
                                "info Pipeline completed in Nms, intent=SHELL, route=local_only"}));
  EXPECT_EQ(capture.lines_of("quillfen::intent"),
            std::vector<std::string>{"debug Routing: SHELL -> LOCAL_ONLY (explicit)"});
}

// All three messages hold listings above the limit of 20, yet only the user's is cut. Its 21
// paths, one too many, become the marker line and the first 20, and the name "dev" survives the
// rewriting.
TEST(PipelineTest, RemoteRouteCompressesUserMessagesOnlyAndLogsThreeLines) {
  auto llm = fake_llm(R"({"intent":"ARCHITECTURE","confidence":0.9})");
  auto config = config_for(llm->base_url());
  // The image stage is on but gets no images, so it must leave neither results nor a log line.
  config.image_pipeline.enabled = true;
  const auto pipeline = make_pipeline(config);
  const std::vector<ChatMessage> messages = {message(MessageRole::System, paths(30)),
                                             message(MessageRole::User, paths(21), "dev"),
                                             message(MessageRole::Assistant, paths(30))};
  // Capturing from info upward leaves out the debug line about compressed bytes, so the exact list
  // below holds three lines.
  test::LogCapture capture("info");

  auto result = run(pipeline.process(request_of(messages)));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->route, Route::RemoteOnly);
  EXPECT_FALSE(result->is_local);
  EXPECT_TRUE(result->local_commands.empty());
  ASSERT_EQ(result->processed_messages.size(), 3u);
  EXPECT_EQ(result->processed_messages[0], messages[0]);
  EXPECT_EQ(result->processed_messages[1],
            message(MessageRole::User,
                    "[Output truncated: 21 lines -> showing first 20]\n" + paths(20), "dev"));
  EXPECT_EQ(result->processed_messages[2], messages[2]);
  EXPECT_TRUE(result->image_results.empty());
  EXPECT_EQ(pipeline_lines(capture),
            (std::vector<std::string>{
                "info Stage 1: Intent Classification",
                "info Stage 2-4: Context Compression & Prompt Engineering",
                "info Pipeline completed in Nms, intent=ARCHITECTURE, route=remote_only"}));
}

// The words "list src" would earn a command on the local_only route; here the message is
// compressed and no command is proposed.
TEST(PipelineTest, LocalThenRemoteRouteIsCompressedToo) {
  auto llm = fake_llm(R"({"intent":"DEBUG","confidence":0.95})");
  const auto pipeline = make_pipeline(config_for(llm->base_url()));
  test::LogCapture capture;

  auto result = run(pipeline.process(request_of({user("list src\n" + paths(25))})));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->route, Route::LocalThenRemote);
  EXPECT_FALSE(result->is_local);
  EXPECT_TRUE(result->local_commands.empty());
  ASSERT_EQ(result->processed_messages.size(), 1u);
  // The marker counts the 25 paths and not the line above them, which stays in place before the
  // marker.
  EXPECT_TRUE(result->processed_messages[0].content.text().starts_with(
      "list src\n[Output truncated: 25 lines -> showing first 20]\nsrc/file_1.cpp\n"));
  // Compares the last line alone, since this capture is not limited to info and the compression
  // may log at debug before it.
  EXPECT_EQ(pipeline_lines(capture).back(),
            "info Pipeline completed in Nms, intent=DEBUG, route=local_then_remote");
}

// The server answers properly at HTTP level, but its text is no JSON. The run still succeeds: the
// keyword classifier takes over, and its own confidence and reasoning replace the model's.
TEST(PipelineTest, GarbageAnswerFallsBackToKeywords) {
  auto llm = fake_llm("I think this is about shells.");
  const auto pipeline = make_pipeline(config_for(llm->base_url()));
  test::LogCapture capture;

  auto result = run(pipeline.process(request_of({user("Please fix the failing test")})));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->classification.intent, Intent::Shell);
  EXPECT_EQ(result->classification.confidence, 0.8f);
  EXPECT_EQ(result->classification.reasoning, "Matched shell-related keywords");
  EXPECT_EQ(result->route, Route::LocalOnly);

  const auto lines = pipeline_lines(capture);
  // Asserted first, because the lines are indexed below.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "info Stage 1: Intent Classification");
  // The parser's own message stands between the checked beginning and end, so its wording may
  // change without breaking the test.
  EXPECT_TRUE(
      lines[1].starts_with("warning LLM classification failed: Intent classification "
                           "error: Failed to parse intent classification: "))
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with(", falling back to fast classifier")) << lines[1];
  EXPECT_EQ(lines[2], "info Pipeline completed in Nms, intent=SHELL, route=local_only");
}

// A failed connection is no failure of the run either. The capitals in "CRASH" do not hinder the
// keyword match, and the resulting DEBUG at 0.75 goes to the remote model.
TEST(PipelineTest, UnreachableModelFallsBackToKeywords) {
  const auto pipeline =
      make_pipeline(config_for("http://127.0.0.1:" + std::to_string(freed_port())));
  test::LogCapture capture;

  auto result = run(pipeline.process(request_of({user("Why does this CRASH")})));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->classification.intent, Intent::Debug);
  EXPECT_EQ(result->classification.confidence, 0.75f);
  EXPECT_EQ(result->route, Route::RemoteOnly);  // 0.75 is below the default threshold

  // The wording of a connection error depends on the platform, so it is taken from the client's
  // log line and then expected, unchanged, inside the pipeline's warning. The client must log the
  // error exactly once.
  const auto llm_lines = capture.lines_of("quillfen::llm");
  ASSERT_EQ(llm_lines.size(), 1u);
  // Must be an ASSERT: the substr below relies on the prefix being there and would throw on a
  // shorter line.
  ASSERT_TRUE(llm_lines[0].starts_with("error LLM request error: ")) << llm_lines[0];
  const std::string client_error =
      llm_lines[0].substr(std::string("error LLM request error: ").size());
  EXPECT_EQ(pipeline_lines(capture),
            (std::vector<std::string>{
                "info Stage 1: Intent Classification",
                "warning LLM classification failed: HTTP request error: " + client_error +
                    ", falling back to fast classifier",
                "info Stage 2-4: Context Compression & Prompt Engineering",
                "info Pipeline completed in Nms, intent=DEBUG, route=remote_only"}));
  EXPECT_EQ(capture.lines_of("quillfen::intent"),
            std::vector<std::string>{
                "debug Routing: DEBUG (0.75) -> REMOTE_ONLY (low confidence fallback)"});
}

// Without a user message there is nothing to classify. The result is UNKNOWN with confidence 0,
// which goes remote, and the compression stage runs over an empty list.
TEST(PipelineTest, EmptyMessageListAsksNoModel) {
  // This answer would turn the intent into SHELL, so a model asked by mistake shows in the result
  // as well as in the recorded requests.
  auto llm = fake_llm(R"({"intent":"SHELL","confidence":0.9})");
  const auto pipeline = make_pipeline(config_for(llm->base_url()));
  test::LogCapture capture;

  auto result = run(pipeline.process(request_of({})));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->classification.intent, Intent::Unknown);
  EXPECT_EQ(result->classification.confidence, 0.0f);
  EXPECT_EQ(result->classification.reasoning, "No user message found");
  EXPECT_EQ(result->route, Route::RemoteOnly);
  EXPECT_TRUE(result->processed_messages.empty());
  EXPECT_TRUE(llm->requests().empty());
  EXPECT_EQ(pipeline_lines(capture),
            (std::vector<std::string>{
                "info Stage 1: Intent Classification",
                "info Stage 2-4: Context Compression & Prompt Engineering",
                "info Pipeline completed in Nms, intent=UNKNOWN, route=remote_only"}));
}

// The texts are too short to be shortened, so three messages must come out in the same order with
// the same roles, whichever intent the model names.
TEST(PipelineTest, ThreeMessagesKeepOrderAndRolesOnEveryRoute) {
  for (const char* answer :
       {R"({"intent":"SHELL","confidence":0.9})", R"({"intent":"DEBUG","confidence":0.9})",
        R"({"intent":"EXPLORATION","confidence":0.9})"}) {
    // The fake model has one fixed answer, hence a new server and a new pipeline for each intent.
    auto llm = fake_llm(answer);
    const auto pipeline = make_pipeline(config_for(llm->base_url()));
    auto result = run(pipeline.process(request_of(
        {message(MessageRole::System, "s"), user("u"), message(MessageRole::Assistant, "a")})));
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->processed_messages.size(), 3u) << answer;
    EXPECT_EQ(result->processed_messages[0].role, MessageRole::System);
    EXPECT_EQ(result->processed_messages[1].role, MessageRole::User);
    EXPECT_EQ(result->processed_messages[2].role, MessageRole::Assistant);
    EXPECT_EQ(result->processed_messages[1].content, MessageContent("u"));
  }
}

// The configuration is left at its default here, which has the image stage switched on. A dropped
// image keeps its entry in the results, so result i belongs to input image i.
TEST(PipelineTest, ImagesAreJudgedInInputOrderWhenTheStageIsEnabled) {
  auto llm = fake_llm(R"({"intent":"VISION","confidence":0.9})");
  const auto pipeline = make_pipeline(config_for(llm->base_url()));
  test::LogCapture capture("info");

  auto result = run(pipeline.process(request_of(
      {user("see the screenshot")}, {ImageInput{"/tmp/Logo.PNG", std::nullopt},
                                     ImageInput{"/home/dev/screens/error.png", std::nullopt}})));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->image_results.size(), 2u);
  EXPECT_EQ(result->image_results[0].path, "/tmp/Logo.PNG");
  EXPECT_EQ(result->image_results[0].transmission, types::ImageTransmission::Dropped);
  EXPECT_EQ(result->image_results[1].path, "/home/dev/screens/error.png");
  EXPECT_EQ(result->image_results[1].transmission, types::ImageTransmission::Compressed);
  EXPECT_EQ(pipeline_lines(capture),
            (std::vector<std::string>{
                "info Stage 1: Intent Classification",
                "info Stage 2-4: Context Compression & Prompt Engineering",
                "info Stage 5-8: Image Processing (2 images)",
                "info Pipeline completed in Nms, intent=VISION, route=local_then_remote"}));
}

// With the stage off, two images yield no results and the log does not mention the stage at all,
// not even with a count of 0.
TEST(PipelineTest, DisabledImageStageIgnoresImages) {
  auto llm = fake_llm(R"({"intent":"SHELL","confidence":0.9})");
  auto config = config_for(llm->base_url());
  config.image_pipeline.enabled = false;
  const auto pipeline = make_pipeline(config);
  test::LogCapture capture("info");

  auto result = run(pipeline.process(request_of(
      {user("ls ")}, {ImageInput{"/a.png", std::nullopt}, ImageInput{"/b.png", std::nullopt}})));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->image_results.empty());
  for (const auto& line : pipeline_lines(capture)) {
    EXPECT_EQ(line.find("Stage 5-8"), std::string::npos) << line;
  }
}

// Eight threads call process() on the same const pipeline, each driving its own coroutine. A run
// must not disturb the result of another.
TEST(PipelineTest, ConcurrentRunsShareOnePipeline) {
  auto llm = fake_llm(R"({"intent":"SHELL","confidence":0.9})");
  const auto pipeline = make_pipeline(config_for(llm->base_url()));
  constexpr int runs = 8;
  // Sized beforehand so that each thread writes to its own element and the vector never
  // reallocates. The optional leaves an element empty until its run is done.
  std::vector<std::optional<Result<types::PipelineResult>>> results(runs);
  {
    // The threads live in an inner block because jthread joins in its destructor: at the closing
    // brace the runs are finished and their results may be read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < runs; ++i) {
      // The index is copied, as the loop changes it while the threads are starting.
      threads.emplace_back([&, i] {
        results[i].emplace(
            run(pipeline.process(request_of({user("list src " + std::to_string(i))}))));
      });
    }
  }
  for (const auto& result : results) {
    // Two checks in one: the thread stored a result, and that result is a success rather than an
    // error.
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ((*result)->route, Route::LocalOnly);
    EXPECT_EQ((*result)->local_commands.size(), 1u);
  }
  // One request to the model for each run makes 8; runs do not share an answer.
  EXPECT_EQ(llm->requests().size(), static_cast<std::size_t>(runs));
}

// The division truncates: 1,999,600,000 ns is 1999.6 ms and gives 1999, where rounding to nearest
// would give 2000. Anything under a millisecond, such as 999,999 ns, gives 0.
TEST(PipelineTest, ElapsedTimeIsRoundedDownToWholeMilliseconds) {
  EXPECT_EQ(whole_millis(std::chrono::nanoseconds(1'999'600'000)), 1999u);
  EXPECT_EQ(whole_millis(std::chrono::nanoseconds(812'000'000)), 812u);
  EXPECT_EQ(whole_millis(std::chrono::nanoseconds(999'999)), 0u);
}

// Compression used to flatten every user message to text, which silently dropped the images
// of a parts-form message. A message keeps its form: each text part is compressed in place.
struct CompressionCase {
  std::string name;
  ChatMessage input;
  ChatMessage expected;
  // Does nothing by default, so a row names a change only when it departs from the default
  // settings.
  std::function<void(config::TextCompressionConfig&)> configure = [](auto&) {};
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const CompressionCase& c, std::ostream* os) { *os << c.name; }

class CompressContextTest : public ::testing::TestWithParam<CompressionCase> {};

// Calls compress_context directly, without classification or routing, so no fake model is needed.
// One message goes in and exactly one must come out, equal in role, name and form to the expected
// one.
TEST_P(CompressContextTest, Compresses) {
  const CompressionCase& c = GetParam();
  config::Config config;
  // Has to come before make_pipeline, since the pipeline is created from this configuration.
  c.configure(config.text_compression);
  const auto pipeline = make_pipeline(config);
  auto result = pipeline.compress_context({c.input});
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ((*result)[0], c.expected);
}

// The line that replaces the rest of a listing: it gives the full length and the 20 entries kept
// by default.
const std::string marker25 = "[Output truncated: 25 lines -> showing first 20]\n";
const std::string marker21 = "[Output truncated: 21 lines -> showing first 20]\n";

// A fenced file of 60 lines, and what it becomes with the default 50 lines per file.
std::string fenced_file(int from, int to) {
  // Both ends are included, so the expected texts can be put together from the head and the tail
  // of the same file.
  std::string out;
  for (int i = from; i <= to; ++i) out += "x_" + std::to_string(i) + " = f()\n";
  return out;
}
const std::string long_file = "```\n" + fenced_file(1, 60) + "```\n";
const std::string cut_file = "```\n" + fenced_file(1, 25) +
                             "[Output truncated: lines 26-35 cut]\n" + fenced_file(36, 60) +
                             "```\n";

INSTANTIATE_TEST_SUITE_P(
    Messages, CompressContextTest,
    ::testing::Values(
        CompressionCase{"FittingMessageWithImageUnchanged",
                        user(std::vector<ContentPart>{TextPart{"a"}, image("u1"), TextPart{"b"}}),
                        user(std::vector<ContentPart>{TextPart{"a"}, image("u1"), TextPart{"b"}})},
        CompressionCase{"PartsCompressedInPlaceImagesKept",
                        message(MessageRole::User,
                                std::vector<ContentPart>{image("u1"), TextPart{paths(21)},
                                                         image("u2"), TextPart{"why?"}},
                                "dev"),
                        message(MessageRole::User,
                                std::vector<ContentPart>{image("u1"), TextPart{marker21 + paths(20)},
                                                         image("u2"), TextPart{"why?"}},
                                "dev")},
        CompressionCase{"PartsWithoutImagesKeepTheirForm",
                        user(std::vector<ContentPart>{TextPart{"a"}, TextPart{paths(25)}}),
                        user(std::vector<ContentPart>{TextPart{"a"}, TextPart{marker25 + paths(20)}})},
        CompressionCase{"ReferenceInOnePartKeepsLineInAnother",
                        user(std::vector<ContentPart>{TextPart{long_file}, TextPart{"see line 32"}}),
                        user(std::vector<ContentPart>{
                            TextPart{"```\n" + fenced_file(1, 25) +
                                     "[Output truncated: lines 26-28 cut]\n" + fenced_file(29, 60) +
                                     "```\n"},
                            TextPart{"see line 32"}})},
        CompressionCase{"ProseOfAnyLengthUnchanged", user(numbered(300)), user(numbered(300))},
        CompressionCase{"NameSurvives", message(MessageRole::User, long_file, "dev"),
                        message(MessageRole::User, cut_file, "dev")},
        CompressionCase{"ToolMessageUntouchedByDefault", message(MessageRole::Tool, long_file),
                        message(MessageRole::Tool, long_file)},
        CompressionCase{"ToolMessageCompressedWhenListed", message(MessageRole::Tool, long_file),
                        message(MessageRole::Tool, cut_file),
                        [](auto& c) { c.roles = {"user", "tool"}; }},
        CompressionCase{"DisabledForwardsUnchanged", user(long_file), user(long_file),
                        [](auto& c) { c.enabled = false; }},
        CompressionCase{"SystemNeverCompressed", message(MessageRole::System, long_file),
                        message(MessageRole::System, long_file)},
        CompressionCase{
            "AssistantPartsUntouched",
            message(MessageRole::Assistant, std::vector<ContentPart>{TextPart{paths(30)}, image("u")}),
            message(MessageRole::Assistant, std::vector<ContentPart>{TextPart{paths(30)}, image("u")})}),
    [](const ::testing::TestParamInfo<CompressionCase>& info) { return info.param.name; });

// One DEBUG line per request that had blocks shortened.
TEST(PipelineTest, CompressionLogsBytesAndBlocksAtDebug) {
  // ARCHITECTURE is routed to the remote model, which is what makes the run compress at all.
  auto llm = fake_llm(R"({"intent":"ARCHITECTURE","confidence":0.9})");
  const auto pipeline = make_pipeline(config_for(llm->base_url()));
  // The line under test is logged at debug and would be missing from a capture that starts at
  // info.
  test::LogCapture capture("debug");
  auto result = run(pipeline.process(request_of({user(paths(25) + "\n" + long_file)})));
  ASSERT_TRUE(result.has_value());
  // The 1 is the line feed put between the two blocks. Sizes are in bytes and cover the whole
  // message text, before and after.
  const std::string before = std::to_string(paths(25).size() + 1 + long_file.size());
  const std::string after = std::to_string(result->processed_messages[0].content.text().size());
  const auto lines = pipeline_lines(capture);
  // Searched for among the stage lines, which are captured too. The listing of 25 exceeds its
  // limit of 20 and the file of 60 its limit of 50, so each kind counts one shortened block, and
  // the kinds without one are still logged as 0.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "debug Context compression: " + before + " -> " + after +
                          " bytes, blocks shortened: listing=1, file=1, diff=0, repetition=0"),
            lines.end());
}

}  // namespace
}  // namespace quillfen::pipeline
