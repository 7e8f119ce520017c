// What the cache reads from an answer before keeping it: a stream is complete only when it
// reached its protocol's end with no error event, and the usage it reports is counted once.
#include "cache/answer_facts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillfen::cache {
namespace {

using metrics::Protocol;

const std::string chat_events =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n\n";
const std::string messages_events =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":"
    "{\"input_tokens\":10,\"cache_read_input_tokens\":20,\"output_tokens\":1}}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":"
    "\"text_delta\",\"text\":\"hi\"}}\n\n"
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":42}}"
    "\n\n";
const std::string message_stop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
const std::string responses_events =
    "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
    "\"delta\":\"hi\"}\n\n";
const std::string response_completed =
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"status\":"
    "\"completed\",\"usage\":{\"input_tokens\":25,\"output_tokens\":9}}}\n\n";

std::string with_crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(AnswerFacts, StreamCompleteness) {
  struct Case {
    const char* what;
    Protocol protocol;
    std::string events;
    bool complete;
  };
  const Case cases[] = {
      {"chat ended by [DONE]", Protocol::Chat, chat_events + "data: [DONE]\n\n", true},
      {"chat without [DONE]", Protocol::Chat, chat_events, false},
      {"chat whose [DONE] line was cut", Protocol::Chat, chat_events + "data: [DONE]", false},
      {"chat whose [DONE] event was not ended", Protocol::Chat, chat_events + "data: [DONE]\n",
       false},
      {"chat with an error chunk", Protocol::Chat,
       chat_events + "data: {\"error\":{\"message\":\"overloaded\"}}\n\ndata: [DONE]\n\n", false},
      {"chat with CRLF line ends", Protocol::Chat, with_crlf(chat_events + "data: [DONE]\n\n"),
       true},
      {"chat written without the space", Protocol::Chat, "data:[DONE]\n\n", true},
      {"messages ended by message_stop", Protocol::Messages, messages_events + message_stop, true},
      {"messages without message_stop", Protocol::Messages, messages_events, false},
      {"messages with an error event", Protocol::Messages,
       messages_events +
           "event: error\ndata: "
           "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\"}}\n\n" +
           message_stop,
       false},
      {"messages with [DONE] only", Protocol::Messages, messages_events + "data: [DONE]\n\n",
       false},
      {"responses ended by response.completed", Protocol::Responses,
       responses_events + response_completed, true},
      {"responses without response.completed", Protocol::Responses, responses_events, false},
      {"responses that failed", Protocol::Responses,
       responses_events +
           "event: response.failed\ndata: {\"type\":\"response.failed\",\"response\":{}}\n\n",
       false},
      {"responses left incomplete", Protocol::Responses,
       responses_events +
           "event: response.incomplete\ndata: {\"type\":\"response.incomplete\"}\n\n",
       false},
      {"responses with an error event before completion", Protocol::Responses,
       responses_events + "event: error\ndata: {\"type\":\"error\",\"message\":\"x\"}\n\n" +
           response_completed,
       false},
      {"an empty stream", Protocol::Chat, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inspect_stream(c.protocol, c.events).complete, c.complete) << c.what;
  }
}

TEST(AnswerFacts, StreamUsageIsCountedOnce) {
  EXPECT_EQ(inspect_stream(Protocol::Chat, chat_events + "data: [DONE]\n\n").tokens, 10u);
  // input 10 + 20 read from the prompt cache; output cumulative: 42, not 1 + 42.
  EXPECT_EQ(inspect_stream(Protocol::Messages, messages_events + message_stop).tokens, 72u);
  EXPECT_EQ(inspect_stream(Protocol::Responses, responses_events + response_completed).tokens, 34u);
}

TEST(AnswerFacts, WholeAnswers) {
  struct Case {
    const char* what;
    std::string body;
    std::uint64_t tokens;
  };
  const Case cases[] = {
      {"chat", R"({"usage":{"prompt_tokens":11,"completion_tokens":5}})", 16},
      {"messages",
       R"({"usage":{"input_tokens":12,"cache_creation_input_tokens":3,"output_tokens":7}})", 22},
      {"responses", R"({"usage":{"input_tokens":40,"output_tokens":6,"total_tokens":46}})", 46},
      {"no usage", R"({"id":"x"})", 0},
      {"negative and fractional counts",
       R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.5}})", 0},
      {"not JSON", "<html>", 0},
  };
  for (const Case& c : cases) {
    const AnswerFacts facts = inspect_whole(c.body);
    EXPECT_TRUE(facts.complete) << c.what;
    EXPECT_EQ(facts.tokens, c.tokens) << c.what;
  }
}

}  // namespace
}  // namespace quillfen::cache
