// Original values written back into a streamed answer: placeholders split across events,
// what is held back and for how long, tool-call arguments, finishing choices and the end of
// the stream, and a stream without placeholders passing byte for byte, whatever the byte
// positions its chunks are split at; the same for the events of every protocol (chat
// completions, Messages, Responses, full-response events included), placeholders written with
// JSON escapes, lines ended by a lone "\r", and a line too long to examine.
#include "redaction/event_stream_restorer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "support/log_capture.hpp"
#include "support/sse_events.hpp"

namespace quillfen::redaction {
namespace {

namespace json = boost::json;

// Needs escaping in JSON: a quote, a backslash and a line break.
const std::string secret = "Zq\"8\\rT\n2wL";

// The table knows a single value, so "[REDACTED:password#1]" stands for the secret, while a number
// such as #2 or another kind has no value behind it. The tests below count on both.
PlaceholderTable table() {
  PlaceholderTable t;
  t.placeholder("password", secret);
  return t;
}

// The text is serialized as a JSON string, so quotes and line breaks in it arrive escaped. The
// rest is a fixed literal: key order and spacing matter, because several tests compare the
// restorer's output with these events byte for byte.
std::string content_event(const std::string& text, int choice = 0) {
  return R"(data: {"id":"s","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":)" +
         std::to_string(choice) + R"(,"delta":{"content":)" + json::serialize(json::value(text)) +
         R"(},"finish_reason":null}]})"
         "\n\n";
}

// The arguments are JSON text carried inside a JSON string, so they are escaped once more here:
// {"k":[1,2]} goes on the wire as "{\"k\":[1,2]}". A piece need not be valid JSON by itself. The
// choice is fixed at 0; only the tool call's index varies.
std::string arguments_event(const std::string& text, int tool) {
  return R"(data: {"id":"s","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":)" +
         std::to_string(tool) + R"(,"function":{"arguments":)" +
         json::serialize(json::value(text)) +
         R"(}}]},"finish_reason":null}]})"
         "\n\n";
}

// An empty delta with a finish_reason: it ends choice 0 without adding text, which is the moment
// text held for that choice has to go out.
const std::string finish_event =
    R"(data: {"id":"s","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
    "\n\n";
// Not JSON, so decode() has to pass over it.
const std::string done_event = "data: [DONE]\n\n";

// What a client makes of the events: each choice's content and each tool call's arguments.
struct Decoded {
  std::map<long long, std::string> content;
  std::map<long long, std::string> arguments;
  int events = 0;
};

// Reads chat chunks line by line and joins the pieces under their index, so a text cut over many
// events comes out whole. It splits at "\n" only, and at() throws when a chunk lacks "choices",
// "delta" or "index", which fails the test.
Decoded decode(const std::string& stream) {
  Decoded d;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    const std::size_t end = stream.find('\n', pos);
    // Without a final "\n", `end` is npos and the count is huge; substr() cuts it at the end of
    // the string, so an unfinished last line is still read.
    const std::string line = stream.substr(pos, end - pos);
    pos = end == std::string::npos ? stream.size() : end + 1;
    // Blank lines, ": keep-alive" comments and "data: [DONE]" are all dropped by this one test,
    // since only a JSON object begins with "data: {".
    if (!line.starts_with("data: {")) continue;
    ++d.events;
    // Six characters are the length of "data: ", so parsing begins at the brace.
    const auto chunk = json::parse(line.substr(6));
    for (const auto& choice : chunk.at("choices").as_array()) {
      const auto& delta = choice.at("delta").as_object();
      const long long index = choice.at("index").to_number<long long>();
      // A delta may have content, tool calls or neither, as in the finish event, so both are
      // looked up without throwing.
      if (const auto* c = delta.if_contains("content")) d.content[index] += c->as_string();
      if (const auto* calls = delta.if_contains("tool_calls")) {
        for (const auto& call : calls->as_array()) {
          // Keyed by the tool call's index alone, not by choice. That is enough because
          // arguments_event() writes choice 0 only; the same call index in two choices would be
          // joined into one text.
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
  // A split of 0 or of the full length makes one of the two chunks empty, so an empty feed is
  // exercised too. finish() has to come last: it gives out what is still held when no more input
  // can complete it.
  std::string out = restorer.feed(stream.substr(0, split));
  out += restorer.feed(stream.substr(split));
  out += restorer.finish();
  return out;
}

// Each stream is cut at every byte position, on top of the cuts between its events. A placeholder
// can thus be broken in two ways at once: its text over several deltas, and the bytes of one event
// over two chunks.
TEST(EventStreamRestorer, PlaceholdersSplitAcrossEventsAreRestoredAtEveryChunkSplit) {
  struct Case {
    const char* name;
    std::string stream;
    std::string content;    // what the client reads
    std::string arguments;  // of tool call 1
    // Counts placeholders, not events: "split byte by byte" spreads one placeholder over six
    // deltas and still expects 1.
    std::size_t restored;
  };
  const std::string p = "[REDACTED:password#1]";
  // The cases expecting 0 hold text that looks like the start of a placeholder, or like a whole
  // one, but never names the table's entry. The client must then read exactly what was sent, with
  // nothing lost from the held part.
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
      // A new restorer for each split, since held text and the count live in it and would run on
      // into the next round.
      const PlaceholderTable t = table();
      EventStreamRestorer restorer(t);
      const std::string out = through(restorer, c.stream, split);
      Decoded d = decode(out);
      // Indexing a map creates an empty string for a missing key, so a case with no content, or
      // with no arguments, compares as "".
      EXPECT_EQ(d.content[0], c.content) << c.name << " split at " << split;
      EXPECT_EQ(d.arguments[1], c.arguments) << c.name << " split at " << split;
      EXPECT_EQ(restorer.restored(), c.restored) << c.name << " split at " << split;
      if (c.arguments.empty()) continue;
      // The secret has a quote, a backslash and a line break. Put into the arguments unescaped,
      // its quote would end the inner string early and this parse would throw; reading back the
      // same value shows it was escaped for the inner JSON as well as for the event.
      EXPECT_EQ(json::parse(d.arguments[1]).at("pw").as_string(), secret) << c.name;
    }
  }
}

TEST(EventStreamRestorer, OnlyWhatCouldStillStartAPlaceholderIsHeldBack) {
  const PlaceholderTable t = table();
  EventStreamRestorer restorer(t);
  // "Use " can be no part of a placeholder and goes out at once. "[REDAC" may still become one, so
  // it stays behind until the next delta decides.
  const std::string first = restorer.feed(content_event("Use [REDAC"));
  EXPECT_EQ(first, content_event("Use "));
  // The held "[REDAC" and this event's "TED:password#1]" make up the placeholder, so the value
  // appears in the second event, ahead of its own " now".
  const std::string second = restorer.feed(content_event("TED:password#1] now"));
  EXPECT_EQ(decode(second).content[0], secret + " now");
  // Held text whose choice finishes goes out in an event of its own, just before.
  std::string third = restorer.feed(content_event("and [RED"));
  third += restorer.feed(finish_event);
  // The extra event keeps the id, model and choice index but has no finish_reason. It must come
  // before the finish event, or a client that stops reading the choice there would lose "[RED".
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
  // Only the joined output is compared, so bytes may come out of a later call than the one that
  // brought them, but none may change, move or go missing. "[REDACTED:password]" has no number and
  // so matches no entry.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    const PlaceholderTable t = table();
    EventStreamRestorer restorer(t);
    EXPECT_EQ(through(restorer, stream, split), stream) << "split at " << split;
  }
}

// ---- Every protocol's events ----

const std::string placeholder = "[REDACTED:password#1]";

// One event: an "event:" line when it has a name, its data, a blank line.
std::string sse(const std::string& name, const json::object& data) {
  // Boost.JSON objects keep their insertion order when serialized, so the same fields in the same
  // order always give the same bytes. The exact comparisons further down rest on that.
  return (name.empty() ? "" : "event: " + name + "\n") + "data: " + json::serialize(data) + "\n\n";
}

using test::sse_events;
using Event = test::SseEvent;

std::string text_of(const json::value& v) { return std::string(v.as_string()); }
// Parsing is part of the check: if the restored value were not escaped for the inner JSON, this
// would throw or give another value.
std::string pw_of(const std::string& arguments) { return text_of(json::parse(arguments).at("pw")); }

// Messages events.
json::object block_delta(int index, const char* type, const char* field, const std::string& text) {
  // The piece's key differs with the kind of delta: "text", "partial_json" or "thinking". The
  // caller passes type and key together, and they must belong to each other.
  return {{"type", "content_block_delta"},
          {"index", index},
          {"delta", json::object{{"type", type}, {field, text}}}};
}
std::string text_delta(int index, const std::string& text) {
  return sse("content_block_delta", block_delta(index, "text_delta", "text", text));
}
// `partial` is a fragment of JSON text, such as {"pw":"[REDACTED:pa, and becomes valid only when
// joined with the block's other fragments.
std::string json_delta(int index, const std::string& partial) {
  return sse("content_block_delta",
             block_delta(index, "input_json_delta", "partial_json", partial));
}
std::string thinking_delta(int index, const std::string& text) {
  return sse("content_block_delta", block_delta(index, "thinking_delta", "thinking", text));
}
std::string block_start(int index, const json::object& block) {
  return sse("content_block_start",
             {{"type", "content_block_start"}, {"index", index}, {"content_block", block}});
}
std::string block_stop(int index) {
  return sse("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
}
// Has no index and belongs to no block, so tests can put it between the two halves of a
// placeholder.
const std::string ping = sse("ping", {{"type", "ping"}});

// Joins the pieces of one block only, so text that came out under the wrong index shows up as
// missing here.
std::string messages_text(const std::vector<Event>& events, int index, const char* field) {
  std::string out;
  for (const Event& e : events) {
    // The name is tested first: a ping has no "index", and at() would throw on it.
    if (e.name != "content_block_delta" || e.data.at("index").to_number<int>() != index) continue;
    if (const auto* piece = e.data.at("delta").as_object().if_contains(field))
      out += text_of(*piece);
  }
  return out;
}

// Responses events, numbered as they are made.
struct ResponsesEvents {
  int sequence = 0;
  // Each call takes the next sequence number, so the order of calls is part of what is built.
  // "type" and "sequence_number" come first in the object, then the given fields in their order.
  std::string operator()(const std::string& type, json::object fields) {
    json::object data{{"type", type}, {"sequence_number", sequence++}};
    for (auto& [k, v] : fields) data[k] = v;
    return sse(type, data);
  }
};

// Joins by event type alone and ignores the item, which is enough as long as a stream uses a delta
// type for one item only, as the streams here do.
std::string responses_deltas(const std::vector<Event>& events, const std::string& type) {
  std::string out;
  for (const Event& e : events) {
    if (e.name == type) out += text_of(e.data.at("delta"));
  }
  return out;
}

// Returns a reference into `events`, so the vector must outlive it. The first event of that name
// wins; a missing one throws, and the test fails with the name in the message.
const json::value& responses_event(const std::vector<Event>& events, const std::string& type) {
  for (const Event& e : events) {
    if (e.name == type) return e.data;
  }
  throw std::runtime_error("no " + type + " event");
}

struct ProtocolCase {
  const char* name;
  std::string stream;
  // What a client makes of the events: each text it reads, in order.
  std::function<std::vector<std::string>(const std::vector<Event>&)> read;
  // In the same order as the texts `read` returns. Empty marks the chat case, which is checked
  // another way.
  std::vector<std::string> expected;
  std::size_t restored;
};

std::vector<ProtocolCase> protocol_cases() {
  // `said` is what the provider sends, placeholder included, and `read_key` what the client should
  // read in its place. Both serve more than one protocol.
  const std::string said = "Key: " + placeholder + " ok";
  const std::string read_key = "Key: " + secret + " ok";
  const std::string arguments = "{\"pw\":\"" + placeholder + "\"}";
  std::vector<ProtocolCase> cases;

  // Two placeholders, one in the content and one in the arguments, each cut between two deltas.
  // Nothing separates the content from the arguments, so the restorer has to keep track of the two
  // texts apart.
  cases.push_back({"chat completions",
                   content_event("Key: [REDAC") + content_event("TED:password#1] ok") +
                       arguments_event("{\"pw\":\"[REDACTED:pass", 0) +
                       arguments_event("word#1]\"}", 0) + finish_event + done_event,
                   [](const std::vector<Event>&) { return std::vector<std::string>{}; },
                   {},
                   2});
  // (Chat is read with decode() below: its events carry no names.)

  cases.push_back(
      {"messages",
       sse("message_start",
           {{"type", "message_start"},
            {"message", json::object{{"id", "msg_1"}, {"content", json::array{}}}}}) +
           block_start(0, {{"type", "text"}, {"text", ""}}) + text_delta(0, "Key: [REDAC") + ping +
           text_delta(0, "TED:password#1] ok") + block_stop(0) +
           block_start(1, {{"type", "tool_use"},
                           {"id", "toolu_1"},
                           {"name", "login"},
                           {"input", json::object{}}}) +
           json_delta(1, "{\"pw\":\"[REDACTED:pa") + json_delta(1, "ssword#1]\"}") + block_stop(1) +
           block_start(2, {{"type", "thinking"}, {"thinking", ""}}) +
           thinking_delta(2, "mind [RED") + thinking_delta(2, "ACTED:password#1]") + block_stop(2) +
           sse("message_delta",
               {{"type", "message_delta"},
                {"delta", json::object{{"stop_reason", "tool_use"}, {"stop_sequence", nullptr}}}}) +
           sse("message_stop", {{"type", "message_stop"}}),
       [](const std::vector<Event>& events) {
         // The three blocks carry their text under three keys. Block 1 is parsed as well, since
         // its value sits in JSON inside JSON. The ping between the halves of block 0's
         // placeholder must not end the held text.
         return std::vector<std::string>{messages_text(events, 0, "text"),
                                         pw_of(messages_text(events, 1, "partial_json")),
                                         messages_text(events, 2, "thinking")};
       },
       {read_key, secret, "mind " + secret},
       3});

  ResponsesEvents r;
  // The finished item repeats the whole text that came in pieces before, so its placeholder is
  // unbroken. It is sent twice: in its own output_item.done and inside response.completed.
  const json::object message_item{
      {"type", "message"},
      {"id", "msg_1"},
      {"content", json::array{json::object{{"type", "output_text"}, {"text", said}}}}};
  const json::object call_item{{"type", "function_call"},
                               {"id", "fc_1"},
                               {"call_id", "call_1"},
                               {"name", "login"},
                               {"arguments", arguments}};
  // This protocol says the same text several times: in deltas, in the matching "done" event, in
  // the finished item and in the full response at the end. A client may read any of them, so each
  // copy has to be restored.
  std::string responses =
      r("response.created",
        {{"response", json::object{{"id", "resp_1"}, {"output", json::array{}}}}}) +
      r("response.output_text.delta", {{"item_id", "msg_1"},
                                       {"output_index", 0},
                                       {"content_index", 0},
                                       {"delta", "Key: [REDAC"},
                                       {"logprobs", json::array{}}}) +
      r("response.output_text.delta", {{"item_id", "msg_1"},
                                       {"output_index", 0},
                                       {"content_index", 0},
                                       {"delta", "TED:password#1] ok"},
                                       {"logprobs", json::array{}}}) +
      r("response.output_text.done",
        {{"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0}, {"text", said}}) +
      r("response.output_item.done", {{"output_index", 0}, {"item", message_item}}) +
      r("response.function_call_arguments.delta",
        {{"item_id", "fc_1"}, {"output_index", 1}, {"delta", "{\"pw\":\"[REDACTED:pass"}}) +
      r("response.function_call_arguments.delta",
        {{"item_id", "fc_1"}, {"output_index", 1}, {"delta", "word#1]\"}"}}) +
      r("response.function_call_arguments.done",
        {{"item_id", "fc_1"}, {"output_index", 1}, {"arguments", arguments}}) +
      r("response.output_item.done", {{"output_index", 1}, {"item", call_item}}) +
      r("response.reasoning_summary_text.delta",
        {{"item_id", "rs_1"}, {"output_index", 2}, {"summary_index", 0}, {"delta", "why [RED"}}) +
      r("response.reasoning_summary_text.delta", {{"item_id", "rs_1"},
                                                  {"output_index", 2},
                                                  {"summary_index", 0},
                                                  {"delta", "ACTED:password#1]"}}) +
      r("response.completed",
        {{"response", json::object{{"id", "resp_1"},
                                   {"status", "completed"},
                                   {"output", json::array{message_item, call_item}}}}});
  // The count of 9 is made up of three copies of the message before the end (deltas, done, item),
  // three of the arguments, one reasoning summary, and two more in response.completed.
  cases.push_back(
      {"responses",
       responses,
       [](const std::vector<Event>& events) {
         const auto& completed = responses_event(events, "response.completed").at("response");
         const auto& items = completed.at("output").as_array();
         // Pointers into `events`, used only within this call. They are in stream order: 0 is the
         // message, 1 the function call.
         std::vector<const json::value*> done_items;
         for (const Event& e : events) {
           if (e.name == "response.output_item.done") done_items.push_back(&e.data.at("item"));
         }
         return std::vector<std::string>{
             responses_deltas(events, "response.output_text.delta"),
             text_of(responses_event(events, "response.output_text.done").at("text")),
             text_of(done_items.at(0)->at("content").at(0).at("text")),
             pw_of(responses_deltas(events, "response.function_call_arguments.delta")),
             pw_of(text_of(
                 responses_event(events, "response.function_call_arguments.done").at("arguments"))),
             pw_of(text_of(done_items.at(1)->at("arguments"))),
             responses_deltas(events, "response.reasoning_summary_text.delta"),
             text_of(items.at(0).at("content").at(0).at("text")),
             pw_of(text_of(items.at(1).at("arguments")))};
       },
       {read_key, read_key, read_key, secret, secret, secret, "why " + secret, read_key, secret},
       9});
  return cases;
}

TEST(EventStreamRestorer, EveryProtocolsTextsAreRestoredAtEveryChunkSplit) {
  for (const ProtocolCase& c : protocol_cases()) {
    for (std::size_t split = 0; split <= c.stream.size(); ++split) {
      const PlaceholderTable t = table();
      EventStreamRestorer restorer(t);
      const std::string out = through(restorer, c.stream, split);
      // Searches the raw output, so a placeholder left in a field that `read` does not look at
      // fails as well. ASSERT ends the test at the first such split instead of repeating the whole
      // stream for every later one.
      ASSERT_EQ(out.find("REDACTED"), std::string::npos) << c.name << " split at " << split << "\n"
                                                         << out;
      EXPECT_EQ(restorer.restored(), c.restored) << c.name << " split at " << split;
      if (c.expected.empty()) {  // chat
        Decoded d = decode(out);
        EXPECT_EQ(d.content[0], "Key: " + secret + " ok") << split;
        // Tool call 0 here, unlike the earlier chat test, which uses 1.
        EXPECT_EQ(pw_of(d.arguments[0]), secret) << split;
        continue;
      }
      EXPECT_EQ(c.read(sse_events(out)), c.expected) << c.name << " split at " << split;
    }
  }
}

TEST(EventStreamRestorer, HeldTextGoesOutBeforeTheEventThatEndsItInTheSameShape) {
  ResponsesEvents r;
  // Starting at 5 instead of 0 shows that the number in a released event is taken from the stream
  // and is not a default.
  r.sequence = 5;
  // Holds `r` by reference, so each call moves the shared sequence on: the delta gets 5 and the
  // done event after it 6.
  auto output_delta = [&](const std::string& text) {
    return r("response.output_text.delta", {{"item_id", "msg_1"},
                                            {"output_index", 0},
                                            {"content_index", 0},
                                            {"delta", text},
                                            {"logprobs", json::array{}}});
  };
  struct Case {
    const char* name;
    std::vector<std::string> events;  // fed one by one
    std::string expected;
  };
  // The text ends inside a possible placeholder that never gets its end. Only "see " may go out at
  // first; the rest has to follow unchanged.
  const std::string said = "see [REDACTED:pass";
  const std::string responses_first = output_delta(said);
  const std::string responses_done =
      r("response.output_text.done",
        {{"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0}, {"text", said}});
  // Expected values are whole byte strings, so they fix the order of the events as well as the
  // shape of the added one. In the second case another block starts while block 0's text is held,
  // and that start passes first.
  const Case cases[] = {
      {"messages: content_block_stop",
       {text_delta(0, said), ping, block_stop(0)},
       // A ping is about no block: the text waits on; the block's stop ends it.
       text_delta(0, "see ") + ping + text_delta(0, "[REDACTED:pass") + block_stop(0)},
      {"messages: the next block's start does not end it, its stop does",
       {text_delta(0, said), block_start(1, {{"type", "text"}, {"text", ""}}), block_stop(0)},
       text_delta(0, "see ") + block_start(1, {{"type", "text"}, {"text", ""}}) +
           text_delta(0, "[REDACTED:pass") + block_stop(0)},
      {"responses: output_text.done",
       {responses_first, responses_done},
       // The event as it came, but for the value; its other texts left out.
       [&] {
         std::string first = responses_first;
         // Finding `said` in the serialized event works because it has no character that JSON
         // escapes.
         first.replace(first.find(said), said.size(), "see ");
         ResponsesEvents same;
         // The added event repeats number 5, that of the delta its text was held from, so a second
         // builder is set back to it. "logprobs" is missing from the fields below because the
         // added event leaves it out.
         same.sequence = 5;
         json::object alone{{"item_id", "msg_1"},
                            {"output_index", 0},
                            {"content_index", 0},
                            {"delta", "[REDACTED:pass"}};
         return first + same("response.output_text.delta", alone) + responses_done;
       }()},
      {"messages: the end of the stream",
       {text_delta(0, said)},
       text_delta(0, "see ") + text_delta(0, "[REDACTED:pass")},
  };
  for (const Case& c : cases) {
    const PlaceholderTable t = table();
    EventStreamRestorer restorer(t);
    std::string out;
    for (const std::string& e : c.events) out += restorer.feed(e);
    out += restorer.finish();
    EXPECT_EQ(out, c.expected) << c.name;
    // Held text given out as it came is no restoration, so the count stays at 0.
    EXPECT_EQ(restorer.restored(), 0u) << c.name;
  }
}

// `text` with each of its characters written as a \u escape.
std::string all_escaped(std::string_view text) {
  std::string out;
  for (char c : text) out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
  return out;
}

// JSON allows any character to be written as an escape, so a placeholder can be spelled in ways
// that a search of the raw bytes would miss. The streams are written by hand because serialize()
// would write the brackets plainly.
TEST(EventStreamRestorer, PlaceholdersWrittenWithEscapesAreRestoredEvenWhenSplit) {
  const std::string head =
      "event: content_block_delta\n"
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")";
  const std::string json_head =
      "event: content_block_delta\n"
      R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":")";
  const std::string tail = "\"}}\n\n";
  // `raw` goes in as it is, so it must already be valid inside a JSON string; the escapes under
  // test would not survive text_delta().
  auto text = [&](const std::string& raw) { return head + raw + tail; };
  auto partial = [&](const std::string& raw) { return json_head + raw + tail; };
  struct Case {
    const char* name;
    std::string stream;
    std::string text;      // of block 0
    std::string password;  // in block 1's JSON
  };
  // 21 characters give 126. The case below cuts it at 60, after ten whole escapes, so its first
  // event ends with the escaped "[REDACTED:".
  const std::string escaped_all = all_escaped(placeholder);
  const Case cases[] = {
      {"brackets escaped", text(R"(Use \u005bREDACTED:password#1\u005d now)"),
       "Use " + secret + " now", ""},
      {"upper-case hex, split after the escaped bracket",
       text(R"(Use \u005B)") + text(R"(REDACTED:password#1\u005D now)"), "Use " + secret + " now",
       ""},
      {"every character escaped, split in the middle",
       text("Use " + escaped_all.substr(0, 60)) + text(escaped_all.substr(60) + " now"),
       "Use " + secret + " now", ""},
      {"in JSON text: escaped in the inner string, split",
       partial(R"({\"pw\":\"\\u005bREDACTED:pass)") + partial(R"(word#1\\u005d\"})"), "", secret},
      {"in JSON text: escaped in the outer string",
       partial(R"({\"pw\":\"\u005bREDACTED:password#1\u005d\"})"), "", secret},
  };
  for (const Case& c : cases) {
    for (std::size_t split = 0; split <= c.stream.size(); ++split) {
      const PlaceholderTable t = table();
      EventStreamRestorer restorer(t);
      const auto events = sse_events(through(restorer, c.stream, split));
      EXPECT_EQ(restorer.restored(), 1u) << c.name << " split at " << split;
      EXPECT_EQ(messages_text(events, 0, "text"), c.text) << c.name << " split at " << split;
      // The cases for block 0 send nothing to block 1, and parsing an empty text would throw.
      if (!c.password.empty()) {
        EXPECT_EQ(pw_of(messages_text(events, 1, "partial_json")), c.password) << c.name;
      }
    }
  }
}

TEST(EventStreamRestorer, LinesEndedByALoneCarriageReturnAreRestoredLikeTheOthers) {
  const std::string lf =
      text_delta(0, "Key: [REDAC") + ping + text_delta(0, "TED:password#1] ok") + block_stop(0);
  // Only real line ends are replaced: a line break within a JSON text is written there as a
  // backslash and an "n", which this loop leaves alone.
  auto with_line_end = [&](const std::string& end) {
    std::string out;
    for (char c : lf) out += c == '\n' ? end : std::string(1, c);
    return out;
  };
  for (const std::string end : {"\r", "\r\n", "\n"}) {
    const std::string stream = with_line_end(end);
    // With "\r\n" one split falls between the two bytes. The first chunk then ends in a "\r" that
    // could be a whole line end or half of one, and the "\n" that follows must not count as
    // another, blank line.
    for (std::size_t split = 0; split <= stream.size(); ++split) {
      const PlaceholderTable t = table();
      EventStreamRestorer restorer(t);
      const std::string out = through(restorer, stream, split);
      EXPECT_EQ(restorer.restored(), 1u) << "split at " << split;
      EXPECT_EQ(messages_text(sse_events(out), 0, "text"), "Key: " + secret + " ok")
          << "split at " << split;
      // The line ends stay as they came.
      std::string expected =
          text_delta(0, "Key: ") + ping + text_delta(0, secret + " ok") + block_stop(0);
      // The secret's own line break is escaped in `expected`, so here too only the line ends
      // change.
      std::string expected_ends;
      for (char c : expected) expected_ends += c == '\n' ? end : std::string(1, c);
      EXPECT_EQ(out, expected_ends) << "split at " << split;
    }
  }
}

TEST(EventStreamRestorer, ALineTooLongToExaminePassesAsItCameWithOneWarning) {
  // The padding alone is as long as the bound, so with the JSON around it the line is certain to
  // be over it.
  const std::string padding(EventStreamRestorer::max_line_bytes, 'x');
  // Has a placeholder the table knows, at the far end of the line. It must come out unrestored,
  // which shows that the line was really not examined.
  const std::string long_event = content_event(padding + " " + placeholder);
  const std::string stream = content_event("held [REDAC") + long_event +
                             content_event("after " + placeholder) + done_event;
  const std::size_t long_begin = stream.find(padding);
  // A few telling positions instead of every byte, as the stream is longer than max_line_bytes and
  // would be run through once for each. They put the long line wholly in the second chunk, cut it
  // where the padding starts, just inside it and halfway, and hold back the last byte of the
  // stream.
  for (std::size_t split : {std::size_t{0}, long_begin, long_begin + 10,
                            long_begin + padding.size() / 2, stream.size() - 1}) {
    // Captured anew for each split, so the count of warnings below is that of one run.
    test::LogCapture logs("warn");
    const PlaceholderTable t = table();
    EventStreamRestorer restorer(t);
    const std::string out = through(restorer, stream, split);
    // What was held goes out before it; the long line as it came; the rest restored.
    EXPECT_EQ(out,
              content_event("held ") +
                  R"(data: {"id":"s","object":"chat.completion.chunk","created":1,"model":"m",)"
                  R"("choices":[{"index":0,"delta":{"content":"[REDAC"}}]})"
                  "\n\n" +
                  long_event + content_event("after " + secret) + done_event)
        << "split at " << split;
    // The placeholder after the long line. Neither the "[REDAC" given out early nor the one inside
    // the long line counts.
    EXPECT_EQ(restorer.restored(), 1u);
    const auto warnings = logs.lines_of("quillfen::redaction");
    // One warning for the line, even when it comes in two chunks and each brings a part of it.
    ASSERT_EQ(warnings.size(), 1u) << "split at " << split;
    EXPECT_TRUE(warnings[0].starts_with("warning ")) << warnings[0];
    // The warning must not quote the line, which may carry what a user wrote: neither its
    // placeholder nor its padding may show up in the log.
    EXPECT_EQ(warnings[0].find("REDACTED"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].find("xxxx"), std::string::npos) << warnings[0];
  }
}

TEST(EventStreamRestorer, EveryProtocolsStreamWithoutPlaceholdersPassesByteForByte) {
  ResponsesEvents r;
  const std::string stream =
      text_delta(0, "a[0] = b[1];") + ping + json_delta(1, "{\"k\":[1,2]}") + block_stop(0) +
      r("response.output_text.delta",
        {{"item_id", "m"}, {"output_index", 0}, {"content_index", 0}, {"delta", "x[i] \\u005b"}}) +
      r("response.output_text.done", {{"item_id", "m"},
                                      {"output_index", 0},
                                      {"content_index", 0},
                                      {"text", "[REDACTED:other#1]"}}) +
      content_event("[REDACTED:password#2] and [x]") + done_event;
  // Covers the three line ends, so a restorer that wrote "\n" for each of them would fail on two.
  for (const std::string end : {"\n", "\r", "\r\n"}) {
    std::string with_ends;
    for (char c : stream) with_ends += c == '\n' ? end : std::string(1, c);
    for (std::size_t split = 0; split <= with_ends.size(); ++split) {
      const PlaceholderTable t = table();
      EventStreamRestorer restorer(t);
      EXPECT_EQ(through(restorer, with_ends, split), with_ends) << "split at " << split;
    }
  }
}

TEST(EventStreamRestorer, AnEventsOtherLinesWaitForItsDataOnlyUpToTheBound) {
  const PlaceholderTable t = table();
  EventStreamRestorer restorer(t);
  // 1005 bytes, far below the bound by itself. No single line is too long here; it is the sum of
  // the waiting lines that passes the bound.
  const std::string field = "id: " + std::string(1000, '7') + "\n";
  std::string fed;
  std::string out;
  // Stops with the first line that takes the total over max_line_bytes. No blank line is fed, so
  // all of them belong to one event whose data has not come yet.
  while (fed.size() <= EventStreamRestorer::max_line_bytes) {
    fed += field;
    out += restorer.feed(field);
  }
  EXPECT_FALSE(out.empty());  // not kept for ever
  // The data arrives after the event's first lines have already gone out. It still has to follow
  // them, with nothing repeated or dropped.
  out += restorer.feed(content_event("a"));
  out += restorer.finish();
  EXPECT_EQ(out, fed + content_event("a"));
}

}  // namespace
}  // namespace quillfen::redaction
