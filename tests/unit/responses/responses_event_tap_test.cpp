// The Responses event tap: its line grammar fed whole, split at every byte position and byte by
// byte; the last event's data line read however long it is; when it reports the counts (once,
// at the end, failure, cancellation or destruction); and that the bytes pass through untouched.
#include "responses/responses_event_tap.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "support/run_awaitable.hpp"
#include "support/scripted_stream.hpp"

namespace quillfen::responses {

// Found by GoogleTest through the type's namespace, hence outside the anonymous one.
inline void PrintTo(const ResponsesUsage& u, std::ostream* os) {
  *os << "{" << u.input << "," << u.cached_input << "," << u.output << "}";
}

namespace {

using test::scripted_chunk;
using test::ScriptedStream;

struct Observed {
  std::vector<ResponsesUsage> usages;  // one entry per report
  int errors = 0;
};

// Feeds `pieces` to a fresh tap, destroys it, and returns what it reported.
Observed tap_pieces(const std::vector<std::string>& pieces) {
  Observed seen;
  {
    ResponsesEventTap tap(
        nullptr, [&](const ResponsesUsage& u) { seen.usages.push_back(u); },
        [&] { ++seen.errors; });
    for (const auto& p : pieces) tap.tap(p);
  }
  return seen;
}

// Every way of cutting `stream` into two pieces, plus one byte at a time, must report the same:
// the usage at most once, and the expected number of error events.
void expect_at_every_split(const std::string& stream, std::optional<ResponsesUsage> usage,
                           int errors) {
  std::vector<ResponsesUsage> expected_usages;
  if (usage) expected_usages.push_back(*usage);
  auto check = [&](const std::vector<std::string>& pieces, const std::string& how) {
    const Observed seen = tap_pieces(pieces);
    ASSERT_EQ(seen.usages, expected_usages) << how;
    ASSERT_EQ(seen.errors, errors) << how;
  };
  check({stream}, "whole");
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    check({stream.substr(0, i), stream.substr(i)}, "split at " + std::to_string(i));
  }
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  check(bytes, "byte by byte");
}

std::vector<std::string> in_pieces(const std::string& text, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < text.size(); i += size) pieces.push_back(text.substr(i, size));
  return pieces;
}

// The events that end a response, as the API writes them: the whole response again, with
// the instructions (here a text that quotes the counts of another event) before the usage.
std::string final_event(std::string_view type, std::string_view instructions,
                        std::string_view usage) {
  return "event: " + std::string(type) + "\ndata: {\"type\":\"" + std::string(type) +
         "\",\"sequence_number\":9,\"response\":{\"id\":\"resp_1\",\"object\":\"response\","
         "\"status\":\"completed\",\"error\":null,\"instructions\":\"" +
         std::string(instructions) +
         "\",\"output\":[{\"type\":\"message\",\"content\":[{\"type\":\"output_text\","
         "\"text\":\"Hi\"}]}],\"usage\":" +
         std::string(usage) + "}}\n\n";
}

const std::string usage_30_20_4 =
    "{\"input_tokens\":30,\"input_tokens_details\":{\"cached_tokens\":20},"
    "\"output_tokens\":4,\"output_tokens_details\":{\"reasoning_tokens\":0},"
    "\"total_tokens\":34}";

// An answer as the API streams it, with the traps a careless tap falls into: a text delta and a
// comment that quote the words it looks for, an in-progress response whose usage is null, CRLF
// line ends, keep-alive comments.
const std::string recorded_stream =
    "event: response.created\n"
    "data: {\"type\":\"response.created\",\"sequence_number\":0,\"response\":{\"id\":\"resp_1\","
    "\"object\":\"response\",\"status\":\"in_progress\",\"error\":null,\"output\":[],"
    "\"usage\":null}}\n\n"
    "event: response.in_progress\r\n"
    "data: {\"type\":\"response.in_progress\",\"sequence_number\":1,\"response\":{\"id\":"
    "\"resp_1\",\"status\":\"in_progress\",\"usage\":null}}\r\n\r\n"
    ": keep-alive\n\n"
    "event: response.output_item.added\n"
    "data: {\"type\":\"response.output_item.added\",\"sequence_number\":2,\"output_index\":0,"
    "\"item\":{\"id\":\"msg_1\",\"type\":\"message\",\"status\":\"in_progress\",\"role\":"
    "\"assistant\",\"content\":[]}}\n\n"
    "event: response.output_text.delta\n"
    "data: {\"type\":\"response.output_text.delta\",\"sequence_number\":3,\"item_id\":\"msg_1\","
    "\"output_index\":0,\"content_index\":0,\"delta\":\"{\\\"type\\\":\\\"error\\\"} and "
    "{\\\"type\\\":\\\"response.completed\\\",\\\"response\\\":{\\\"usage\\\":{\\\"output_tokens"
    "\\\":999}}}\"}\n\n"
    ": data: "
    "{\"type\":\"response.completed\",\"response\":{\"usage\":{\"output_tokens\":777}}}\n\n" +
    final_event("response.completed", "Count {\\\"output_tokens\\\":5} twice", usage_30_20_4);

TEST(ResponsesEventTap, RecordedStreamReportedOnceAtEverySplit) {
  expect_at_every_split(recorded_stream, ResponsesUsage{30, 20, 4}, 0);
}

TEST(ResponsesEventTap, LineGrammar) {
  const std::string completed =
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":"
      "{\"usage\":{\"input_tokens\":7,\"output_tokens\":1}}}\n\n";
  struct Case {
    const char* name;
    std::string stream;
    std::optional<ResponsesUsage> usage;
    int errors = 0;
  };
  const Case cases[] = {
      {"no space after the colons",
       "event:response.completed\ndata:{\"response\":{\"usage\":{\"output_tokens\":4}}}\n\n",
       ResponsesUsage{0, 0, 4}},
      {"events without names are told by their data's type",
       "data: {\"type\":\"response.output_text.delta\",\"delta\":\"x\"}\n\n"
       "data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":7,"
       "\"input_tokens_details\":{\"cached_tokens\":3},\"output_tokens\":9}}}\n\n",
       ResponsesUsage{7, 3, 9}},
      {"type written with escapes",
       "data: {\"type\":\"response.c\\u006fmpleted\",\"response\":{\"usage\":"
       "{\"output_tokens\":9}}}\n\n",
       ResponsesUsage{0, 0, 9}},
      {"an incomplete response counts",
       "event: response.incomplete\ndata: {\"response\":{\"status\":\"incomplete\",\"usage\":"
       "{\"input_tokens\":5,\"output_tokens\":64}}}\n\n",
       ResponsesUsage{5, 0, 64}},
      {"a failed response counts and is no error event",
       "event: response.failed\ndata: {\"type\":\"response.failed\",\"response\":{\"status\":"
       "\"failed\",\"error\":{\"code\":\"server_error\",\"message\":\"x\"},\"usage\":"
       "{\"input_tokens\":5,\"output_tokens\":0}}}\n\n",
       ResponsesUsage{5, 0, 0}},
      {"a failed response without usage reports nothing",
       "event: response.failed\ndata: {\"type\":\"response.failed\",\"response\":{\"usage\":"
       "null}}\n\n",
       std::nullopt},
      {"the last final event with usage wins",
       completed + "event: response.completed\ndata: {\"response\":{\"usage\":"
                   "{\"output_tokens\":11}}}\n\n"
                   "event: response.failed\ndata: {\"response\":{\"usage\":null}}\n\n",
       ResponsesUsage{0, 0, 11}},
      {"usage outside the response is not the response's",
       "event: response.completed\ndata: {\"usage\":{\"output_tokens\":9},\"response\":{}}\n\n",
       std::nullopt},
      {"the event name decides, not a type inside another event's data",
       "event: response.output_item.done\ndata: {\"type\":\"response.completed\",\"response\":"
       "{\"usage\":{\"output_tokens\":9}}}\n\n",
       std::nullopt},
      {"a blank line ends the event name",
       "event: response.output_text.delta\n\ndata: {\"type\":\"response.completed\","
       "\"response\":{\"usage\":{\"output_tokens\":9}}}\n\n",
       ResponsesUsage{0, 0, 9}},
      {"a bare event line names nothing",
       "event: response.output_text.delta\nevent\ndata: {\"type\":\"response.completed\","
       "\"response\":{\"usage\":{\"output_tokens\":9}}}\n",
       ResponsesUsage{0, 0, 9}},
      {"other fields and comments change nothing",
       "event: response.completed\nid: 4\nretry: 10\n: note\n"
       "data: {\"response\":{\"usage\":{\"output_tokens\":9}}}\n\n",
       ResponsesUsage{0, 0, 9}},
      {"two spaces after the colon make another name",
       "event:  response.completed\ndata: {\"response\":{\"usage\":{\"output_tokens\":9}}}\n\n",
       std::nullopt},
      {"upper-case field names are other fields",
       "EVENT: response.completed\nDATA: {\"type\":\"response.completed\",\"response\":"
       "{\"usage\":{\"output_tokens\":9}}}\n\n",
       std::nullopt},
      {"unfinished last line",
       "data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"output_tokens\":9}}}",
       std::nullopt},
      {"a lone CR does not end a line",
       "data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"output_tokens\":9}}}"
       "\rdata: x\n",
       std::nullopt},
      {"a data line stands alone",
       "event: response.completed\ndata: {\"response\":\ndata: {\"usage\":{\"output_tokens\":9}}}"
       "\n\n",
       std::nullopt},
      {"zero counts are counts",
       "event: response.completed\ndata: {\"response\":{\"usage\":{}}}\n\n", ResponsesUsage{}},
      {"no counts at all",
       "event: response.created\ndata: {\"type\":\"response.created\",\"response\":"
       "{\"usage\":null}}\n\n",
       std::nullopt},
      {"not JSON", "event: response.completed\ndata: {usage}\n\n", std::nullopt},
      {"error event after the end",
       completed + "event: error\ndata: {\"type\":\"error\","
                   "\"code\":\"server_error\",\"message\":\"x\"}\n\n",
       ResponsesUsage{7, 0, 1}, 1},
      {"error event by its name alone", "event:error\ndata: oops\n\n", std::nullopt, 1},
      {"error event by its data alone",
       "data: {\"type\":\"error\",\"code\":\"rate_limit_exceeded\",\"message\":\"x\","
       "\"param\":null}\r\n\r\n",
       std::nullopt, 1},
      {"each error event counts",
       "event: error\ndata: {\"type\":\"error\"}\n\nevent: error\ndata: {\"type\":\"error\"}\n\n"
       "data: {\"type\":\"error\"}\n\n",
       std::nullopt, 3},
      {"one event with two error data lines is one error event",
       "data: {\"type\":\"error\"}\ndata: {\"type\":\"error\"}\n\n", std::nullopt, 1},
      {"the word error elsewhere is no error event",
       "event: response.output_text.delta\ndata: {\"type\":\"error\"}\n\n"
       "data: {\"type\":\"response.created\",\"response\":{\"error\":null}}\n\n"
       "data: {\"type\":\"response.output_item.added\",\"item\":{\"type\":\"error\"}}\n\n"
       "event: errors\ndata: {}\n\n: event: error\n\n",
       std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_at_every_split(c.stream, c.usage, c.errors);
  }
}

TEST(ResponsesEventTap, LongLines) {
  // The last event's data line repeats instructions of any length: it is read in whatever
  // pieces it comes, named or not, beyond the bound on held lines.
  const std::string long_instructions(3 * ResponsesEventTap::max_pending_line_bytes, 'i');
  const std::string named = final_event("response.completed", long_instructions, usage_30_20_4);
  const std::string unnamed = named.substr(named.find('\n') + 1);
  for (const std::string* stream : {&named, &unnamed}) {
    for (std::size_t size : {1u, 1000u, 65536u, 70000u, 300000u}) {
      if (size == 1 && stream == &unnamed) continue;  // byte by byte once is enough
      EXPECT_EQ(tap_pieces(in_pieces(*stream, size)).usages,
                (std::vector<ResponsesUsage>{{30, 20, 4}}))
          << size << (stream == &named ? " named" : " unnamed");
    }
  }

  // A text delta of any length is passed over, and the events after it are still read.
  const std::string long_delta =
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
      "\"delta\":\"" +
      std::string(200000, 'a') + "\"}\n\n";
  const std::string after = final_event("response.completed", "", usage_30_20_4);
  for (std::size_t size : {1000u, 65536u, 70000u}) {
    EXPECT_EQ(tap_pieces(in_pieces(long_delta + after, size)).usages,
              (std::vector<ResponsesUsage>{{30, 20, 4}}))
        << size;
  }

  // An event line over the bound is dropped, and what is left of it is not taken for a line of
  // its own.
  const std::vector<std::string> pieces{"event: " + std::string(70000, 'x'),
                                        "data: {\"type\":\"error\"}\n\n"};
  EXPECT_EQ(tap_pieces(pieces).errors, 0);
}

const std::string completed_event = final_event("response.completed", "", usage_30_20_4);

class ResponsesEventTapStream : public ::testing::Test {
 protected:
  std::unique_ptr<ResponsesEventTap> make_tap(std::deque<ScriptedStream::Item> items) {
    return std::make_unique<ResponsesEventTap>(
        std::make_unique<ScriptedStream>(std::move(items), &cancelled_),
        [this](const ResponsesUsage& u) { usages_.push_back(u); }, [this] { ++errors_; });
  }
  static http::ChunkResult pull(ResponsesEventTap& tap) { return test::run_awaitable(tap.next()); }

  bool cancelled_ = false;
  std::vector<ResponsesUsage> usages_;
  int errors_ = 0;
};

TEST_F(ResponsesEventTapStream, BytesPassUnchangedAndTheEndReportsOnce) {
  // The pieces cut events and lines anywhere; each comes out as it went in.
  const std::string stream = recorded_stream;
  const std::vector<std::string> pieces{stream.substr(0, 10), stream.substr(10, 700),
                                        stream.substr(710)};
  auto tap = make_tap({scripted_chunk(pieces[0], true), scripted_chunk(pieces[1], true),
                       scripted_chunk(pieces[2])});

  EXPECT_FALSE(tap->at_end());
  EXPECT_EQ(tap->next_ready(), pieces[0]);
  EXPECT_EQ(tap->next_ready(), pieces[1]);
  EXPECT_EQ(tap->next_ready(), std::nullopt);  // not arrived yet: next() delivers it
  auto last = pull(*tap);
  ASSERT_TRUE(last && last->has_value());
  EXPECT_EQ(**last, pieces[2]);
  EXPECT_TRUE(tap->at_end());
  EXPECT_TRUE(usages_.empty());  // not before the end

  auto end = pull(*tap);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  EXPECT_EQ(usages_, (std::vector<ResponsesUsage>{{30, 20, 4}}));
  tap->cancel();
  tap.reset();
  EXPECT_EQ(usages_.size(), 1u);  // neither cancel nor destruction reports again
  EXPECT_EQ(errors_, 0);
}

TEST_F(ResponsesEventTapStream, FailureMidwayReportsWhatWasSeen) {
  auto tap = make_tap({scripted_chunk(completed_event),
                       scripted_chunk("event: error\ndata: {\"type\":\"error\",\"code\":"
                                      "\"server_error\",\"message\":\"Overloaded\"}\n\n"),
                       test::scripted_failure(Error::upstream("connection reset"))});
  ASSERT_TRUE(pull(*tap));
  ASSERT_TRUE(pull(*tap));
  EXPECT_EQ(errors_, 1);  // as it passes, not at the end
  EXPECT_TRUE(usages_.empty());
  auto failed = pull(*tap);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "connection reset");
  EXPECT_EQ(usages_, (std::vector<ResponsesUsage>{{30, 20, 4}}));
  tap.reset();
  EXPECT_EQ(usages_.size(), 1u);
}

TEST_F(ResponsesEventTapStream, CancelReportsAndCancelsTheInnerStream) {
  auto tap = make_tap({scripted_chunk(completed_event), scripted_chunk(": more\n\n")});
  ASSERT_TRUE(pull(*tap));
  tap->cancel();
  EXPECT_TRUE(cancelled_);
  EXPECT_EQ(usages_, (std::vector<ResponsesUsage>{{30, 20, 4}}));
  tap.reset();
  EXPECT_EQ(usages_.size(), 1u);
}

TEST_F(ResponsesEventTapStream, DestructionMidStreamReportsWhatWasSeen) {
  {
    auto tap = make_tap({scripted_chunk(completed_event + completed_event.substr(0, 40)),
                         scripted_chunk(completed_event.substr(40))});
    ASSERT_TRUE(pull(*tap));
  }
  EXPECT_EQ(usages_, (std::vector<ResponsesUsage>{{30, 20, 4}}));

  // A stream dropped before any counts arrived, or in the middle of its last event, reports
  // nothing.
  usages_.clear();
  {
    auto tap = make_tap({scripted_chunk(completed_event.substr(0, completed_event.size() - 5))});
    ASSERT_TRUE(pull(*tap));
  }
  EXPECT_TRUE(usages_.empty());
}

TEST_F(ResponsesEventTapStream, EmptyCallbacksAreAllowed) {
  ResponsesEventTap tap(std::make_unique<ScriptedStream>(
                            std::deque<ScriptedStream::Item>{scripted_chunk(completed_event)}),
                        {}, {});
  tap.tap("event: error\n\n");
  ASSERT_TRUE(pull(tap));
  ASSERT_TRUE(pull(tap));
}

}  // namespace
}  // namespace quillfen::responses
