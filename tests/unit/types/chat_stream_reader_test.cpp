// The chat stream reader shared by the converters: what it reports for a stream fed whole,
// split at every byte position and byte by byte, with the rules that assign tool call pieces
// to calls, and the counts it keeps.
#include "types/chat_stream_reader.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillfen::types {
namespace {

// Writes down every report as one short line.
class Recorder final : public ChatStreamEvents {
 public:
  // Holds owned strings, because the events hand over string_views. Two logs are then equal only
  // if the same events came in the same order with the same text.
  std::vector<std::string> log;

  // An empty id leaves the line as "start " with its trailing blank, which is what the cases whose
  // data carries no id expect.
  void on_start(std::string_view id) override { log.push_back("start " + std::string(id)); }
  void on_text(std::string_view text) override { log.push_back("text " + std::string(text)); }
  void on_tool_call(std::string_view id, std::string_view name) override {
    log.push_back("call " + std::string(id) + " " + std::string(name));
  }
  void on_tool_arguments(std::string_view text) override {
    log.push_back("args " + std::string(text));
  }
  void on_error(std::string_view message) override {
    log.push_back("error " + std::string(message));
  }
  void on_end() override { log.push_back("end"); }
};

// Feeds the pieces in order to one fresh reader, so state carries over between pieces but not
// between two calls of this helper. Neighbouring text or argument events are not merged in the
// log, so a reader that reported a half-received string would give a different result.
std::vector<std::string> read(const std::vector<std::string>& pieces) {
  ChatStreamReader reader;
  Recorder recorder;
  for (const auto& piece : pieces) reader.feed(piece, recorder);
  reader.finish(recorder);
  reader.finish(recorder);  // the end is reported once
  return recorder.log;
}

// The log must not depend on where the input was cut. An ASSERT that fails returns from this
// function only, so the caller goes on with its next case; this also requires the return type to
// be void.
void expect_at_every_split(const std::string& stream, const std::vector<std::string>& expected) {
  ASSERT_EQ(read({stream}), expected) << "whole";
  // The bound is inclusive: with i at 0 or at the full size one of the two pieces is empty, so
  // feeding an empty piece must change nothing.
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    ASSERT_EQ(read({stream.substr(0, i), stream.substr(i)}), expected) << "split at " << i;
  }
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  ASSERT_EQ(read(bytes), expected) << "byte by byte";
}

// The delta is pasted in as raw JSON, so the caller supplies its braces and quotes. The id is
// fixed at "c", hence "start c" in the logs, and the blank line at the end closes the event.
std::string chunk(std::string_view delta) {
  return "data: {\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":" + std::string(delta) +
         "}]}\n\n";
}

// Takes the members of one tool call object without the outer braces, so a case can leave out
// index or id. Two calls in one chunk need chunk() directly.
std::string call(std::string_view fields) {
  return chunk("{\"tool_calls\":[{" + std::string(fields) + "}]}");
}

TEST(ChatStreamReader, Reports) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> expected;
  };
  // Arguments are compared as raw fragments, so "{" or "1" is fine on its own. In the last case
  // substr(0, 65) cuts just the two newlines off a 67-byte chunk: the JSON is complete, but only
  // finish() can tell that the line is over.
  const Case cases[] = {
      {"text; empty pieces are no text",
       chunk(R"({"role":"assistant","content":""})") + chunk(R"({"content":"Hi"})") +
           chunk(R"({"content":" there"})") + "data: [DONE]\n\n",
       {"start c", "text Hi", "text  there", "end"}},
      {"calls by index, their first piece with the name",
       call(R"("index":0,"id":"a","function":{"name":"ls","arguments":""})") +
           call(R"("index":0,"function":{"arguments":"{}"})") +
           call(R"("index":1,"id":"b","function":{"name":"cat","arguments":"{\"f\":1}"})"),
       {"start c", "call a ls", "args {}", "call b cat", "args {\"f\":1}", "end"}},
      {"without index, a new id starts a call and a piece without one continues",
       call(R"("id":"a","function":{"name":"ls"})") + call(R"("function":{"arguments":"{"})") +
           call(R"("id":"b","function":{"name":"pwd","arguments":"}"})"),
       {"start c", "call a ls", "args {", "call b pwd", "args }", "end"}},
      {"a call that text or another call followed takes no more arguments",
       call(R"("index":0,"id":"a","function":{"name":"ls"})") + chunk(R"({"content":"so"})") +
           call(R"("index":0,"function":{"arguments":"late"})") +
           call(R"("index":1,"id":"b","function":{"name":"x"})") +
           call(R"("index":0,"function":{"arguments":"later"})"),
       {"start c", "call a ls", "text so", "call b x", "end"}},
      {"several calls in one chunk",
       chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"1"}},)"
             R"({"index":1,"id":"b","function":{"name":"g","arguments":"2"}}]})"),
       {"start c", "call a f", "args 1", "call b g", "args 2", "end"}},
      {"an error ends the stream; nothing before it started the answer",
       "data: {\"error\":{\"message\":\"busy\"}}\n\n" + chunk(R"({"content":"Hi"})"),
       {"error busy"}},
      {"an error null is no error", "data: {\"error\":null,\"choices\":[]}\n\n", {"start ", "end"}},
      {"only the first choice is read",
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}},"
       "{\"index\":1,\"delta\":{\"content\":\"b\"}}]}\n\n",
       {"start ", "text a", "end"}},
      {"what is not a chunk is passed over; an unfinished last line still counts",
       "event: x\n: c\ndata: nope\ndata: []\n\n" + chunk(R"({"content":"Hi"})").substr(0, 65),
       {"start c", "text Hi", "end"}},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure raised inside the helper, whose own message gives just the
    // kind of split.
    SCOPED_TRACE(c.name);
    expect_at_every_split(c.stream, c.expected);
  }
}

TEST(ChatStreamReader, KeepsCountsAndFinishReason) {
  ChatStreamReader reader;
  Recorder recorder;
  // Checked before the first feed, since the usage data below would hide a count that starts out
  // set.
  EXPECT_FALSE(reader.prompt_tokens());
  reader.feed(call(R"("index":0,"id":"a","function":{"name":"f"})"), recorder);
  // Three events in one piece. The last usage has completion_tokens alone, so 40 and 16 must
  // survive it, while 22 must be the result despite the earlier -1. These choices carry no index,
  // and the finish reason is still read.
  reader.feed(
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":40,\"completion_tokens\":-1,"
      "\"prompt_tokens_details\":{\"cached_tokens\":16}}}\n\n"
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":null}],\"usage\":"
      "{\"completion_tokens\":22}}\n\n",
      recorder);
  reader.finish(recorder);
  EXPECT_EQ(reader.prompt_tokens(), 40u);
  EXPECT_EQ(reader.cached_prompt_tokens(), 16u);
  EXPECT_EQ(reader.completion_tokens(), 22u);
  EXPECT_EQ(reader.finish_reason(), "tool_calls");  // a later null does not clear it
  EXPECT_TRUE(reader.any_tool_call());
}

}  // namespace
}  // namespace quillfen::types
