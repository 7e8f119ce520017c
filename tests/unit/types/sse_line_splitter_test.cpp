// The line splitter shared by the event taps and stream converters: lines fed whole, split at
// every byte position and byte by byte; the bound on an unfinished line; lines dropped from
// their start and lines taken over in pieces; and the field grammar.
#include "types/sse_line_splitter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillfen::types {
namespace {

struct Split {
  std::vector<std::string> lines;
  std::optional<std::string> last;
};

// Feeds `pieces` and collects every line, then the unfinished last one.
Split split(const std::vector<std::string>& pieces, std::size_t max_line_bytes) {
  SseLineSplitter splitter(max_line_bytes);
  Split out;
  for (const auto& piece : pieces) {
    splitter.feed(piece);
    while (auto line = splitter.next_line()) {
      EXPECT_FALSE(line->continued);
      if (line->complete) out.lines.emplace_back(line->text);  // else an unfinished line's start
    }
  }
  if (auto last = splitter.last_line()) out.last = std::string(*last);
  EXPECT_EQ(splitter.last_line(), std::nullopt) << "the last line is handed out once";
  return out;
}

std::vector<std::vector<std::string>> every_cut(const std::string& stream) {
  std::vector<std::vector<std::string>> cuts{{stream}};
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    cuts.push_back({stream.substr(0, i), stream.substr(i)});
  }
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  cuts.push_back(bytes);
  return cuts;
}

TEST(SseLineSplitter, LinesAtEverySplit) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> lines;
    std::optional<std::string> last;
  };
  const Case cases[] = {
      {"LF and CRLF line ends", "event: a\r\ndata: 1\n\n", {"event: a", "data: 1", ""}, {}},
      {"a lone CR stays in the line", "a\rb\n\r\r\n", {"a\rb", "\r"}, {}},
      {"unfinished last line", "a\nb\r", {"a"}, "b"},
      {"empty stream", "", {}, {}},
      {"only line ends", "\n\n\r\n", {"", "", ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& pieces : every_cut(c.stream)) {
      const Split got = split(pieces, 64);
      ASSERT_EQ(got.lines, c.lines) << pieces.size() << " pieces";
      ASSERT_EQ(got.last, c.last) << pieces.size() << " pieces";
    }
  }
}

TEST(SseLineSplitter, UnfinishedLinesAreBounded) {
  constexpr std::size_t max = 8;
  // A whole line inside one chunk is handed out whatever its length: it is never held.
  EXPECT_EQ(split({"0123456789abcdef\nx\n"}, max).lines,
            (std::vector<std::string>{"0123456789abcdef", "x"}));
  // Up to the bound, a line that arrives in pieces is put together.
  EXPECT_EQ(split({"0123", "4567", "\nx\n"}, max).lines,
            (std::vector<std::string>{"01234567", "x"}));
  EXPECT_EQ(split({"0123", "4567"}, max).last, "01234567");
  // Beyond it, the line is dropped up to its end, however many pieces the rest comes in, and
  // what is left of it is not taken for a line of its own.
  EXPECT_EQ(split({"0123", "45678", "9ab", "cd\nx\n"}, max).lines, (std::vector<std::string>{"x"}));
  // The bound is on what is held between chunks: a line that a chunk completes is handed out.
  EXPECT_EQ(split({"0123", "4567", "89\nx\n"}, max).lines,
            (std::vector<std::string>{"0123456789", "x"}));
  EXPECT_EQ(split({"012345678", "\nx\n"}, max).lines, (std::vector<std::string>{"x"}))
      << "an over-long start in one piece is dropped with the line end that follows";
  EXPECT_EQ(split({"0123", "456789"}, max).last, std::nullopt);
}

TEST(SseLineSplitter, UnfinishedLinesAreShownBeforeTheyAreKept) {
  SseLineSplitter splitter(8);
  std::vector<std::string> lines;
  std::vector<std::string> starts;
  // Skips every unfinished line that starts with "x".
  auto feed = [&](std::string_view chunk) {
    splitter.feed(chunk);
    while (auto line = splitter.next_line()) {
      if (line->complete) {
        lines.emplace_back(line->text);
        continue;
      }
      starts.emplace_back(line->text);
      if (line->text.starts_with("x")) splitter.skip_line();
    }
  };
  feed("a\nb");
  feed("cd");  // each chunk shows the whole start so far
  feed("\nxy");
  feed("z dropped, beyond the bound too");
  feed(" still\ne");
  feed("0123456789");  // shown although beyond the bound, then dropped
  feed("\nf\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bcd", "f"}));
  EXPECT_EQ(starts, (std::vector<std::string>{"b", "bcd", "xy", "e", "e0123456789"}));
  EXPECT_EQ(splitter.last_line(), std::nullopt);
  splitter.skip_line();  // no start was just handed out: nothing to skip
  feed("g");
  splitter.feed("");
  EXPECT_EQ(splitter.next_line(), std::nullopt);
  EXPECT_EQ(splitter.last_line(), "g");
}

TEST(SseLineSplitter, LinesTakenOverArriveInPieces) {
  // A reader takes over every line starting with "data:" as soon as it sees that much, and
  // gets the rest in pieces; put together, the lines are those of the stream.
  // A "\r" inside a line stays, whichever piece it comes in; the one of a CRLF line end goes.
  const std::string stream = "data: {\"a\":1}\r\nevent: x\ndata:" + std::string(100, 'y') + "\r\r" +
                             std::string(100, 'y') + "\r\r\n\ndata: cut\r";
  const std::vector<std::string> expected{
      "data: {\"a\":1}", "event: x",
      "data:" + std::string(100, 'y') + "\r\r" + std::string(100, 'y') + "\r", ""};
  for (const auto& pieces : every_cut(stream)) {
    SseLineSplitter splitter(16);  // shorter than the streamed line: streaming needs no room
    std::vector<std::string> lines;
    std::string streamed;
    bool streaming = false;
    for (const auto& piece : pieces) {
      splitter.feed(piece);
      while (auto line = splitter.next_line()) {
        ASSERT_EQ(line->continued, streaming);
        if (line->continued) {
          streamed.append(line->text);
          if (line->complete) {
            lines.push_back(std::move(streamed));
            streamed.clear();
            streaming = false;
          }
        } else if (line->complete) {
          lines.emplace_back(line->text);
        } else if (line->text.starts_with("data:")) {
          streamed = std::string(line->text);
          streaming = true;
          splitter.stream_line();
        }
      }
    }
    ASSERT_EQ(lines, expected) << pieces.size() << " pieces";
    // The unfinished last line was taken over too: it is not handed out again.
    EXPECT_EQ(splitter.last_line(), std::nullopt);
    EXPECT_EQ(streamed, "data: cut");  // its "\r" may still turn out to be a line end's
  }
}

TEST(SseField, Grammar) {
  struct Case {
    std::string_view line, name, value;
  };
  const Case cases[] = {
      {"event: message_delta", "event", "message_delta"},
      {"event:message_delta", "event", "message_delta"},
      {"event:  two", "event", " two"},
      {"data: {\"a\":\"b: c\"}", "data", "{\"a\":\"b: c\"}"},
      {"data:", "data", ""},
      {"event", "event", ""},
      {": a comment", "", "a comment"},
      {"", "", ""},
      {"DATA: x", "DATA", "x"},
  };
  for (const auto& c : cases) {
    const SseField field = sse_field(c.line);
    EXPECT_EQ(field.name, c.name) << c.line;
    EXPECT_EQ(field.value, c.value) << c.line;
  }
}

TEST(SseLineMayMatter, Starts) {
  struct Case {
    std::string_view start;
    bool data_matters, expected;
  };
  const Case cases[] = {
      {"d", false, true},      {"data", false, true},     {"data:", false, false},
      {"data: {", true, true}, {"data: {", false, false}, {"e", false, true},
      {"event", false, true},  {"event\r", false, true},  {"event: x", false, true},
      {"event:", false, true}, {"\r", false, true},       {": comment", true, false},
      {"id: 4", true, false},  {"retry", true, false},    {"datum", true, false},
      {"events", true, false}, {"\r\r", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sse_line_may_matter(c.start, c.data_matters), c.expected)
        << "'" << c.start << "' data_matters=" << c.data_matters;
  }
}

}  // namespace
}  // namespace quillfen::types
