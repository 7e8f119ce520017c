// Original values written back into a streamed answer: placeholders split across events,
// what is held back and for how long, tool-call arguments, finishing choices and the end of
// the stream, and a stream without placeholders passing byte for byte, whatever the byte
// positions its chunks are split at.
#include "redaction/event_stream_restorer.hpp"

#include <gtest/gtest.h>

#include <map>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace quillfen::redaction {
namespace {

namespace json = boost::json;

// Needs escaping in JSON: a quote, a backslash and a line break.
const std::string secret = "Zq\"8\\rT\n2wL";

PlaceholderTable table() {
  PlaceholderTable t;
  t.placeholder("password", secret);
  return t;
}

std::string content_event(const std::string& text, int choice = 0) {
  return R"(data: {"id":"s","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":)" +
         std::to_string(choice) + R"(,"delta":{"content":)" + json::serialize(json::value(text)) +
         R"(},"finish_reason":null}]})"
         "\n\n";
}

std::string arguments_event(const std::string& text, int tool) {
  return R"(data: {"id":"s","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":)" +
         std::to_string(tool) + R"(,"function":{"arguments":)" +
         json::serialize(json::value(text)) +
         R"(}}]},"finish_reason":null}]})"
         "\n\n";
}

const std::string finish_event =
    R"(data: {"id":"s","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
    "\n\n";
const std::string done_event = "data: [DONE]\n\n";

// What a client makes of the events: each choice's content and each tool call's arguments.
struct Decoded {
  std::map<long long, std::string> content;
  std::map<long long, std::string> arguments;
  int events = 0;
};

Decoded decode(const std::string& stream) {
  Decoded d;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    const std::size_t end = stream.find('\n', pos);
    const std::string line = stream.substr(pos, end - pos);
    pos = end == std::string::npos ? stream.size() : end + 1;
    if (!line.starts_with("data: {")) continue;
    ++d.events;
    const auto chunk = json::parse(line.substr(6));
    for (const auto& choice : chunk.at("choices").as_array()) {
      const auto& delta = choice.at("delta").as_object();
      const long long index = choice.at("index").to_number<long long>();
      if (const auto* c = delta.if_contains("content")) d.content[index] += c->as_string();
      if (const auto* calls = delta.if_contains("tool_calls")) {
        for (const auto& call : calls->as_array()) {
          d.arguments[call.at("index").to_number<long long>()] +=
              call.at("function").at("arguments").as_string();
        }
      }
    }
  }
  return d;
}

// Feeds the stream in two chunks split at `split` and ends it.
std::string through(EventStreamRestorer& restorer, const std::string& stream, std::size_t split) {
  std::string out = restorer.feed(stream.substr(0, split));
  out += restorer.feed(stream.substr(split));
  out += restorer.finish();
  return out;
}

TEST(EventStreamRestorer, PlaceholdersSplitAcrossEventsAreRestoredAtEveryChunkSplit) {
  struct Case {
    const char* name;
    std::string stream;
    std::string content;    // what the client reads
    std::string arguments;  // of tool call 1
    std::size_t restored;
  };
  const std::string p = "[REDACTED:password#1]";
  const Case cases[] = {
      {"whole in one event", content_event("Use " + p + " now") + done_event,
       "Use " + secret + " now", "", 1},
      {"split inside",
       content_event("Use [REDAC") + content_event("TED:password#1] now") + done_event,
       "Use " + secret + " now", "", 1},
      {"split byte by byte",
       content_event("a[") + content_event("R") + content_event("EDACTED:pass") +
           content_event("word#") + content_event("1") + content_event("]b") + done_event,
       "a" + secret + "b", "", 1},
      {"a bracket that is no placeholder",
       content_event("array[") + content_event("0] and [REDACTED:x]") + done_event,
       "array[0] and [REDACTED:x]", "", 0},
      {"unknown number", content_event("[REDACTED:password#2]") + done_event,
       "[REDACTED:password#2]", "", 0},
      {"held when the choice finishes",
       content_event("see [REDACTED:pass") + finish_event + done_event, "see [REDACTED:pass", "",
       0},
      {"held when the stream ends", content_event("see [REDACTED:pass"), "see [REDACTED:pass", "",
       0},
      {"tool-call arguments",
       arguments_event("{\"pw\":\"[REDACTED:pass", 1) + arguments_event("word#1]\"}", 1) +
           finish_event + done_event,
       "", "{\"pw\":" + json::serialize(json::value(secret)) + "}", 1},
  };
  for (const auto& c : cases) {
    for (std::size_t split = 0; split <= c.stream.size(); ++split) {
      const PlaceholderTable t = table();
      EventStreamRestorer restorer(t);
      const std::string out = through(restorer, c.stream, split);
      Decoded d = decode(out);
      EXPECT_EQ(d.content[0], c.content) << c.name << " split at " << split;
      EXPECT_EQ(d.arguments[1], c.arguments) << c.name << " split at " << split;
      EXPECT_EQ(restorer.restored(), c.restored) << c.name << " split at " << split;
      if (c.arguments.empty()) continue;
      EXPECT_EQ(json::parse(d.arguments[1]).at("pw").as_string(), secret) << c.name;
    }
  }
}

TEST(EventStreamRestorer, OnlyWhatCouldStillStartAPlaceholderIsHeldBack) {
  const PlaceholderTable t = table();
  EventStreamRestorer restorer(t);
  const std::string first = restorer.feed(content_event("Use [REDAC"));
  EXPECT_EQ(first, content_event("Use "));
  const std::string second = restorer.feed(content_event("TED:password#1] now"));
  EXPECT_EQ(decode(second).content[0], secret + " now");
  // Held text whose choice finishes goes out in an event of its own, just before.
  std::string third = restorer.feed(content_event("and [RED"));
  third += restorer.feed(finish_event);
  EXPECT_EQ(third,
            content_event("and ") +
                R"(data: {"id":"s","object":"chat.completion.chunk","created":1,"model":"m",)"
                R"("choices":[{"index":0,"delta":{"content":"[RED"}}]})"
                "\n\n" +
                finish_event);
}

TEST(EventStreamRestorer, AStreamWithoutPlaceholdersPassesByteForByte) {
  // No delta ends in what could start a placeholder ("[" at the end would be held back).
  const std::string stream = ": keep-alive\n\n" + content_event("a[0] = \"x\";") +
                             content_event("second choice [REDACTED:password]", 1) +
                             arguments_event("{\"k\":[1,2]}", 0) + finish_event + done_event;
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    const PlaceholderTable t = table();
    EventStreamRestorer restorer(t);
    EXPECT_EQ(through(restorer, stream, split), stream) << "split at " << split;
  }
}

}  // namespace
}  // namespace quillfen::redaction
