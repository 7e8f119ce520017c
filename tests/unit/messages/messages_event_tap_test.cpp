// The Messages event tap: its line grammar fed whole, split at every byte position and byte by
// byte; when it reports the counts (once, at the end, failure, cancellation or destruction);
// and that the bytes pass through untouched.
#include "messages/messages_event_tap.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "support/run_awaitable.hpp"

namespace quillfen::messages {

// Found by GoogleTest through the type's namespace, hence outside the anonymous one.
inline void PrintTo(const MessagesUsage& u, std::ostream* os) {
  *os << "{" << u.input << "," << u.cache_creation << "," << u.cache_read << "," << u.output << "}";
}

namespace {

// Reports are kept in a list, not in a single value, so that a second report is noticed even when
// its counts are the same.
struct Observed {
  std::vector<MessagesUsage> usages;  // one entry per report
  int errors = 0;
};

// Feeds `pieces` to a fresh tap, destroys it, and returns what it reported.
Observed tap_pieces(const std::vector<std::string>& pieces) {
  // This must outlive the tap, because the destructor calls back into it. Returning from inside
  // the block would read the result before the report was made.
  Observed seen;
  {
    // The inner stream can be null because the bytes are pushed in through tap() and next() is not
    // used.
    MessagesEventTap tap(
        nullptr, [&](const MessagesUsage& u) { seen.usages.push_back(u); }, [&] { ++seen.errors; });
    for (const auto& p : pieces) tap.tap(p);
  }
  return seen;
}

// Every way of cutting `stream` into two pieces, plus one byte at a time, must report the same:
// the usage at most once, and the expected number of error events.
void expect_at_every_split(const std::string& stream, std::optional<MessagesUsage> usage,
                           int errors) {
  // An empty list stands for no report, which is different from one report whose counts are all
  // zero.
  std::vector<MessagesUsage> expected_usages;
  if (usage) expected_usages.push_back(*usage);
  // A failed ASSERT leaves only this lambda, so the remaining splits are still tried and each
  // failure names its own cut.
  auto check = [&](const std::vector<std::string>& pieces, const std::string& how) {
    const Observed seen = tap_pieces(pieces);
    ASSERT_EQ(seen.usages, expected_usages) << how;
    ASSERT_EQ(seen.errors, errors) << how;
  };
  check({stream}, "whole");
  // Both ends are included, so the tap also gets an empty piece before the whole stream and one
  // after it.
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    check({stream.substr(0, i), stream.substr(i)}, "split at " + std::to_string(i));
  }
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  check(bytes, "byte by byte");
}

// An answer as the Messages API streams it, with the traps a careless tap falls into: a text
// delta and a comment that quote the words it looks for, CRLF line ends, a ping, and two
// message_delta events whose counts are running totals.
const std::string recorded_stream =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"type\":\"message\","
    "\"role\":\"assistant\",\"content\":[],\"model\":\"claude-x\",\"stop_reason\":null,"
    "\"stop_sequence\":null,\"usage\":{\"input_tokens\":25,\"cache_creation_input_tokens\":100,"
    "\"cache_read_input_tokens\":2000,\"output_tokens\":1}}}\n\n"
    "event: content_block_start\r\n"
    "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\","
    "\"text\":\"\"}}\r\n\r\n"
    "event: ping\n"
    "data: {\"type\": \"ping\"}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
    "\"text\":\"{\\\"type\\\":\\\"error\\\"} or a message_delta with \\\"usage\\\":"
    "{\\\"output_tokens\\\":999}\"}}\n\n"
    ": data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":777}}\n\n"
    "event: content_block_stop\n"
    "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: message_delta\r\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":null},\"usage\":"
    "{\"output_tokens\":12}}\r\n\r\n"
    "event: message_delta\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\","
    "\"stop_sequence\":null},\"usage\":{\"output_tokens\":15}}\n\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"}\n\n";

TEST(MessagesEventTap, RecordedStreamReportedOnceAtEverySplit) {
  // The first three counts come from message_start. The output count goes from 1 to 12 to 15 and
  // the last stands: a sum of the two deltas would give 27, and the quoted 999 and the commented
  // 777 must not be picked up.
  expect_at_every_split(recorded_stream, MessagesUsage{25, 100, 2000, 15}, 0);
}

TEST(MessagesEventTap, LineGrammar) {
  // Several rows put this in front of their own events, so they begin from input 7 and output 1
  // and show what a later event changes or leaves alone.
  const std::string start =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":"
      "{\"input_tokens\":7,\"output_tokens\":1}}}\n\n";
  struct Case {
    const char* name;
    std::string stream;
    // No value means the tap must stay silent, while MessagesUsage{} means it must report zeros.
    std::optional<MessagesUsage> usage;
    int errors = 0;
  };
  // An event name outranks the type in the data, and the type is consulted only when no name is in
  // force. So content_block_delta with message_delta data gives nothing, but the same data after
  // "event: ping" and a blank line is counted. Counts are replaced one field at a time: start plus
  // a delta with input 9, cache creation 2 and output 5 gives {9, 2, 0, 5}, and an output of -1
  // leaves the previous 5 standing.
  const Case cases[] = {
      {"no space after the colons",
       "event:message_delta\ndata:{\"type\":\"message_delta\",\"usage\":{\"output_tokens\":4}}\n\n",
       MessagesUsage{0, 0, 0, 4}},
      {"events without names are told by their data's type",
       "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":7,"
       "\"cache_read_input_tokens\":3,\"output_tokens\":1}}}\n\n"
       "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":9}}\n\n",
       MessagesUsage{7, 0, 3, 9}},
      {"type written with escapes",
       "data: {\"type\":\"message_\\u0064elta\",\"usage\":{\"output_tokens\":9}}\n\n",
       MessagesUsage{0, 0, 0, 9}},
      {"message_start alone: its output count stands", start, MessagesUsage{7, 0, 0, 1}},
      {"the last message_delta wins, not the sum",
       start + "event: message_delta\ndata: {\"usage\":{\"output_tokens\":5}}\n\n"
               "event: message_delta\ndata: {\"usage\":{\"output_tokens\":11}}\n\n",
       MessagesUsage{7, 0, 0, 11}},
      {"input counts repeated by message_delta replace the first ones",
       start + "event: message_delta\ndata: {\"usage\":{\"input_tokens\":9,"
               "\"cache_creation_input_tokens\":2,\"output_tokens\":5}}\n\n",
       MessagesUsage{9, 2, 0, 5}},
      {"a bad count keeps the one before",
       start + "event: message_delta\ndata: {\"usage\":{\"output_tokens\":5}}\n\n"
               "event: message_delta\ndata: {\"usage\":{\"output_tokens\":-1}}\n\n",
       MessagesUsage{7, 0, 0, 5}},
      {"the event name decides, not a type inside another event's data",
       "event: content_block_delta\ndata: {\"type\":\"message_delta\",\"usage\":"
       "{\"output_tokens\":9}}\n\n",
       std::nullopt},
      {"a blank line ends the event name",
       "event: ping\n\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":9}}\n\n",
       MessagesUsage{0, 0, 0, 9}},
      {"a bare event line names nothing",
       "event: ping\nevent\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":9}}\n",
       MessagesUsage{0, 0, 0, 9}},
      {"other fields and comments change nothing",
       "event: message_delta\nid: 4\nretry: 10\n: note\n"
       "data: {\"usage\":{\"output_tokens\":9}}\n\n",
       MessagesUsage{0, 0, 0, 9}},
      {"two spaces after the colon make another name",
       "event:  message_delta\ndata: {\"usage\":{\"output_tokens\":9}}\n\n", std::nullopt},
      {"upper-case field names are other fields",
       "EVENT: message_delta\nDATA: "
       "{\"type\":\"message_delta\",\"usage\":{\"output_tokens\":9}}\n\n",
       std::nullopt},
      {"unfinished last line", "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":9}}",
       std::nullopt},
      {"a lone CR does not end a line",
       "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":9}}\rdata: x\n",
       std::nullopt},
      {"a data line stands alone",
       "event: message_delta\ndata: {\"usage\":\ndata: {\"output_tokens\":9}}\n\n", std::nullopt},
      {"zero counts are counts",
       "event: message_delta\ndata: {\"usage\":{\"output_tokens\":0}}\n\n", MessagesUsage{}},
      {"no counts at all", "event: ping\ndata: {\"type\":\"ping\"}\n\n", std::nullopt},
      {"not JSON", "event: message_delta\ndata: {usage}\n\n", std::nullopt},
      {"error event after the start",
       start + "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
               "\"message\":\"Overloaded\"}}\n\n",
       MessagesUsage{7, 0, 0, 1}, 1},
      {"error event by its name alone", "event:error\ndata: oops\n\n", std::nullopt, 1},
      {"error event by its data alone",
       "data: {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"x\"}}\r\n\r\n",
       std::nullopt, 1},
      {"each error event counts",
       "event: error\ndata: {\"type\":\"error\"}\n\nevent: error\ndata: {\"type\":\"error\"}\n\n"
       "data: {\"type\":\"error\"}\n\n",
       std::nullopt, 3},
      {"one event with two error data lines is one error event",
       "data: {\"type\":\"error\"}\ndata: {\"type\":\"error\"}\n\n", std::nullopt, 1},
      {"the word error elsewhere is no error event",
       "event: content_block_delta\ndata: {\"type\":\"error\"}\n\n"
       "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"error\"}}\n\n"
       "event: errors\ndata: {}\n\n: event: error\n\n",
       std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row also runs at every split, so a rule that holds for a whole buffer must hold when a
    // piece ends inside a field name, between CR and LF or in the middle of an escape.
    expect_at_every_split(c.stream, c.usage, c.errors);
  }
}

TEST(MessagesEventTap, LongLines) {
  const std::string delta = "{\"type\":\"message_delta\",\"usage\":{\"output_tokens\":9}}";
  auto in_pieces = [](const std::string& text, std::size_t size) {
    std::vector<std::string> pieces;
    // The last piece may be shorter than the others, since substr stops at the end of the text.
    for (std::size_t i = 0; i < text.size(); i += size) pieces.push_back(text.substr(i, size));
    return pieces;
  };

  // Under the bound, a line that arrives in pieces is read.
  const std::string padded = "data: " + delta + std::string(60000, ' ') + "\n";
  // The line is about 60,060 bytes and arrives in nine pieces, so the tap has to hold the earlier
  // ones until the line feed comes. The padding is whitespace after the JSON value, which leaves
  // it valid.
  EXPECT_EQ(tap_pieces(in_pieces(padded, 7000)).usages, (std::vector<MessagesUsage>{{0, 0, 0, 9}}));

  // Over it, the line is dropped, and what is left of it is not taken for a line of its own.
  std::vector<std::string> pieces{"data: " + std::string(70000, 'x'), "data: " + delta + "\n"};
  // The second piece looks like a complete data line, but it continues the 70,000-byte line before
  // it, which had no line feed yet. Taking it for a new line would report an output count of 9.
  EXPECT_TRUE(tap_pieces(pieces).usages.empty());
  pieces.push_back("data: " + delta + "\n");
  // The line feed of the second piece ended the dropped line, so the same text is now a line of
  // its own and is counted. Dropping must stop at that line feed and not last for the rest of the
  // stream.
  EXPECT_EQ(tap_pieces(pieces).usages, (std::vector<MessagesUsage>{{0, 0, 0, 9}}));

  // A text delta of any length is passed over, and the events after it are still read.
  const std::string long_text =
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\","
      "\"delta\":{\"text\":\"" +
      std::string(200000, 'a') + "\"}}\n\n";
  const std::string after = "event: message_delta\ndata: " + delta + "\n\n";
  // The sizes cover a long line spread over some two hundred small pieces as well as single pieces
  // of 64 KiB and more. In each case the tap must find the end of the long line and pick up the
  // event that follows it.
  for (std::size_t size : {1000u, 65536u, 70000u}) {
    auto p = in_pieces(long_text + after, size);
    EXPECT_EQ(tap_pieces(p).usages, (std::vector<MessagesUsage>{{0, 0, 0, 9}})) << size;
  }
}

// An inner stream that hands out scripted items: chunks (some of them already arrived, for
// next_ready), then the end or a failure.
class ScriptedStream final : public http::BodyStream, public http::ReadyChunkSource {
 public:
  // The result has three forms: a chunk, an empty optional for the end, or a failure.
  struct Item {
    http::ChunkResult result;
    bool ready = false;  // handed out by next_ready too
  };
  explicit ScriptedStream(std::deque<Item> items, bool* cancelled)
      : items_(std::move(items)), cancelled_(cancelled) {}

  boost::asio::awaitable<http::ChunkResult> next() override {
    // A script that runs out ends the stream normally, so tests need no explicit end item.
    if (items_.empty()) co_return std::optional<std::string>();
    // The result is moved out first because pop_front destroys the item it lives in.
    http::ChunkResult item = std::move(items_.front().result);
    items_.pop_front();
    co_return item;
  }
  std::optional<std::string> next_ready() override {
    // Nothing here means only that no chunk is ready now, not that the stream has ended. The item
    // stays queued for next() to deliver.
    if (items_.empty() || !items_.front().ready) return std::nullopt;
    // An item marked ready must hold a chunk, because its result is dereferenced without a check.
    // The scripts mark only items built by chunk() as ready, and the failure item has the flag
    // off.
    std::optional<std::string> ready = std::move(*items_.front().result);
    items_.pop_front();
    return ready;
  }
  bool at_end() const override { return items_.empty(); }
  // The call is recorded outside the stream, because the tap owns the stream and the test keeps no
  // pointer to it.
  void cancel() override { *cancelled_ = true; }

 private:
  std::deque<Item> items_;
  // Not owned; the flag must live longer than the stream.
  bool* cancelled_;
};

ScriptedStream::Item chunk(std::string text, bool ready = false) {
  return {std::optional<std::string>(std::move(text)), ready};
}

// With the delta below, these give {7, 0, 2, 5} when both events were read and {7, 0, 2, 1} when
// only this one was. The cache creation count is absent and so stays 0.
const std::string message_start =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":"
    "{\"input_tokens\":7,\"cache_read_input_tokens\":2,\"output_tokens\":1}}}\n\n";
const std::string message_delta =
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":5}}\n\n";

// The callbacks write into the fixture, which outlives the taps because each is local to a test
// body. What a destructor reports can therefore still be stored and checked.
class MessagesEventTapStream : public ::testing::Test {
 protected:
  std::unique_ptr<MessagesEventTap> make_tap(std::deque<ScriptedStream::Item> items) {
    return std::make_unique<MessagesEventTap>(
        std::make_unique<ScriptedStream>(std::move(items), &cancelled_),
        [this](const MessagesUsage& u) { usages_.push_back(u); }, [this] { ++errors_; });
  }
  // Runs one next() to its end. The outer level of the result tells failure from success, and the
  // inner one tells a chunk from the end of the stream.
  static http::ChunkResult pull(MessagesEventTap& tap) { return test::run_awaitable(tap.next()); }

  bool cancelled_ = false;
  std::vector<MessagesUsage> usages_;
  int errors_ = 0;
};

TEST_F(MessagesEventTapStream, BytesPassUnchangedAndTheEndReportsOnce) {
  // The pieces cut events and lines anywhere; each comes out as it went in.
  const std::string stream = message_start + message_delta + "event: message_stop\n";
  // Both cuts fall inside message_start, at byte 10 within the event name and at byte 105 within
  // the cache_read_input_tokens key. Its counts can be read only if the tap joins lines across
  // pieces.
  const std::vector<std::string> pieces{stream.substr(0, 10), stream.substr(10, 95),
                                        stream.substr(105)};
  auto tap = make_tap({chunk(pieces[0], true), chunk(pieces[1], true), chunk(pieces[2])});

  EXPECT_FALSE(tap->at_end());
  // Chunks taken through next_ready() must be read for counts as well as passed on, since the
  // first two pieces never go through next().
  EXPECT_EQ(tap->next_ready(), pieces[0]);
  EXPECT_EQ(tap->next_ready(), pieces[1]);
  EXPECT_EQ(tap->next_ready(), std::nullopt);  // not arrived yet: next() delivers it
  auto last = pull(*tap);
  ASSERT_TRUE(last && last->has_value());
  EXPECT_EQ(**last, pieces[2]);
  // The inner stream has nothing left, but the end has not yet been handed out by next(), and that
  // is what triggers the report.
  EXPECT_TRUE(tap->at_end());
  EXPECT_TRUE(usages_.empty());  // not before the end

  auto end = pull(*tap);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  // Input 7 and cache read 2 came from message_start, and the output count of 5 from message_delta
  // replaced its 1.
  EXPECT_EQ(usages_, (std::vector<MessagesUsage>{{7, 0, 2, 5}}));
  tap->cancel();
  tap.reset();
  EXPECT_EQ(usages_.size(), 1u);  // neither cancel nor destruction reports again
  EXPECT_EQ(errors_, 0);
}

TEST_F(MessagesEventTapStream, FailureMidwayReportsWhatWasSeen) {
  auto tap = make_tap({chunk(message_start),
                       chunk("event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":"
                             "\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n"),
                       {fail(Error::upstream("connection reset")), false}});
  ASSERT_TRUE(pull(*tap));
  ASSERT_TRUE(pull(*tap));
  EXPECT_EQ(errors_, 1);  // as it passes, not at the end
  EXPECT_TRUE(usages_.empty());
  auto failed = pull(*tap);
  // The failure reaches the caller with its message unchanged, and the tap reports before handing
  // it on.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "connection reset");
  // No message_delta came before the failure, so the output count is still the 1 from
  // message_start. The error event did not disturb the counts.
  EXPECT_EQ(usages_, (std::vector<MessagesUsage>{{7, 0, 2, 1}}));
  tap.reset();
  EXPECT_EQ(usages_.size(), 1u);
}

TEST_F(MessagesEventTapStream, CancelReportsAndCancelsTheInnerStream) {
  auto tap = make_tap({chunk(message_start), chunk(message_delta)});
  ASSERT_TRUE(pull(*tap));
  tap->cancel();
  EXPECT_TRUE(cancelled_);
  // The second chunk was never pulled, so its output count of 5 is not part of the report.
  // Cancelling reports at once, without waiting for the tap to be destroyed.
  EXPECT_EQ(usages_, (std::vector<MessagesUsage>{{7, 0, 2, 1}}));
  tap.reset();
  EXPECT_EQ(usages_.size(), 1u);
}

TEST_F(MessagesEventTapStream, DestructionMidStreamReportsWhatWasSeen) {
  {
    // The first 40 bytes of the delta end inside its data line, just after "mess" in the type
    // value. The tap is destroyed holding that unfinished line, which must not be counted, so the
    // output stays at 1.
    auto tap = make_tap(
        {chunk(message_start + message_delta.substr(0, 40)), chunk(message_delta.substr(40))});
    ASSERT_TRUE(pull(*tap));
  }
  EXPECT_EQ(usages_, (std::vector<MessagesUsage>{{7, 0, 2, 1}}));

  // A stream dropped before any counts arrived reports nothing.
  usages_.clear();
  {
    auto tap = make_tap({chunk("event: ping\ndata: {\"type\":\"ping\"}\n\n")});
    ASSERT_TRUE(pull(*tap));
  }
  EXPECT_TRUE(usages_.empty());
}

TEST_F(MessagesEventTapStream, EmptyCallbacksAreAllowed) {
  // Calling an empty std::function throws, so the tap has to test both callbacks before using
  // them.
  MessagesEventTap tap(std::make_unique<ScriptedStream>(
                           std::deque<ScriptedStream::Item>{chunk(message_start)}, &cancelled_),
                       {}, {});
  tap.tap("event: error\n\n");
  ASSERT_TRUE(pull(tap));
  // The first pull delivers the counts and this one reaches the end, where they would be reported.
  // Both must succeed with no one to report to.
  ASSERT_TRUE(pull(tap));
}

}  // namespace
}  // namespace quillfen::messages
