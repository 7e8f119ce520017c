// SseLineSplitter: cuts a server-sent-event stream that arrives in chunks of any size into its
// lines, holding at most one unfinished line and never more than a bound of it between chunks.
// Shared by the event taps that watch relayed answers and by the converters that turn a chat
// completion stream into another protocol's events; each of them reads the same line grammar,
// so the field helpers below live here too.
//
// Lines end with "\n"; a "\r" before it is removed, a lone "\r" does not end a line. Whole
// lines are handed out whatever their length: in place, without a copy, when they lie inside
// one chunk; put together with their kept start when they began in an earlier one. When a
// chunk ends inside a line, the line's start so far is handed out too, marked unfinished, and
// the reader may then skip the line (it can tell from its start that it will not matter) or
// take it over (a reader that reads a line in pieces, such as a JSON scanner, then gets its
// further bytes as they arrive, none of them kept). Otherwise the splitter keeps the start, up
// to max_line_bytes; a longer one is dropped together with the rest of its line.
//
// Used from one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillfen::types {

class SseLineSplitter {
 public:
  // What next_line() hands out:
  // - a whole line: complete, not continued;
  // - the start of a line the chunk ends inside: not complete, not continued (the reader may
  //   call skip_line() or stream_line() before it asks for the next line); a "\r" it ends
  //   with is not shown, since it may belong to the line end;
  // - a piece of a line the reader took over: continued; complete for its last piece.
  struct Line {
    std::string_view text;  // without the line end
    bool continued = false;
    bool complete = true;
  };

  explicit SseLineSplitter(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

  // Starts on the next chunk. Precondition: the previous chunk was read until next_line()
  // returned nullopt. `chunk` must stay valid until next_line() returns nullopt.
  void feed(std::string_view chunk);

  // The next line (or start or piece of one) of the chunk; nullopt when the chunk is used up.
  // The view points into the chunk, or into the splitter for a line that began in an earlier
  // chunk, and stays valid until the next call of next_line() or last_line().
  std::optional<Line> next_line();

  // Right after next_line() handed out the start of an unfinished line: drops that line, the
  // rest of it unread.
  void skip_line();
  // Right after next_line() handed out the start of an unfinished line: the reader takes the
  // line over, having read that start; next_line() gives the rest of it as continued pieces,
  // keeping none of it, however long the line grows. Put together, the start and the pieces
  // are the line without its line end, as for a whole line.
  void stream_line();

  // At the end of the stream: the unfinished last line as if it had ended (a line that was
  // neither dropped nor taken over), once. Precondition as for feed(). The view stays valid
  // until the next call of next_line() or last_line().
  std::optional<std::string_view> last_line();

 private:
  // After the reader's look at an unfinished line's start: keeps it (within the bound) unless
  // it was skipped or taken over.
  void settle_start();
  // The next piece of a line taken over; `lf` is where the chunk's next line end is.
  std::optional<Line> streamed_piece(std::size_t lf);

  std::size_t max_line_bytes_;
  std::string_view chunk_;  // what is left of the chunk being read
  std::string pending_;     // start of a line whose end has not arrived yet
  std::string line_;        // a line put together from pending_, handed out by view
  // The start handed out last, when it lies in the chunk alone (pending_ was empty).
  std::string_view start_in_chunk_;
  bool start_handed_out_ = false;    // settle_start() is due
  bool start_ends_with_cr_ = false;  // the start handed out last was shown without its "\r"
  bool skipping_ = false;            // the rest of the current line is dropped unread
  bool streaming_ = false;           // the rest of the current line is handed out in pieces
  bool held_cr_ = false;  // a taken-over line's last byte so far, "\r", is not handed out yet
};

// One field of an event: "name: value", "name:value" (one space after the colon is not part of
// the value), or "name" alone (an empty value). A comment line (":...") and the blank line that
// ends an event have an empty name; callers tell the blank line by the line being empty.
struct SseField {
  std::string_view name;
  std::string_view value;
};
SseField sse_field(std::string_view line);

// Whether an unfinished line that starts with `start` can still turn out to be an "event" line,
// the blank line that ends an event, or, when `data_matters`, a "data" line: a reader that
// only cares about those skips the others from their first bytes instead of holding them.
bool sse_line_may_matter(std::string_view start, bool data_matters);

}  // namespace quillfen::types
