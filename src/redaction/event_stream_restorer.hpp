// Writing the original values back over the numbered placeholders of a streamed answer
// (server-sent events) as it passes to the client, the same for every protocol: chat-completion
// chunks, Messages events and Responses events. Every JSON string value of an event's data is
// restored (answer_strings.hpp says how its place is read, answer_restorer.hpp how a placeholder
// may be written); member names are left alone.
//
// A placeholder may be split across events ("[REDAC" in one delta, "TED:password#1]" in the
// next): of a streamed text (a value at or under a "delta" member), only the bytes at its end
// that could still grow into one of the request's placeholders are held back, and sent with the
// next piece of the same text (the value with the same key in a later event). When the text
// ends first (an event about one of its owners that does not continue it, such as a chat choice
// that finishes, a Messages content_block_stop or a Responses output_text.done; a data line
// that is not JSON, such as [DONE]; the end of the stream), they go out in an event of their
// own just before: the event they came from, with this value alone on its path.
//
// Lines end with "\n", "\r\n" or a lone "\r"; complete lines are examined, an unfinished one
// waits for its end. An event's other lines (event:, id:) wait for its data line, so that an
// event of held-back text never lands inside another event. Everything else passes as it
// arrived, but for the restored strings.
//
// Feeds on the bytes of one stream, in order; not thread-safe. The table must outlive it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "redaction/placeholder_table.hpp"

namespace quillfen::redaction {

class EventStreamRestorer {
 public:
  // A line longer than this (without its line end) passes unexamined, its placeholders kept,
  // and is logged once at WARN.
  static constexpr std::size_t max_line_bytes = 1 << 20;

  explicit EventStreamRestorer(const PlaceholderTable& table) : table_(table) {}

  // The bytes that can go to the client after `bytes` arrived.
  std::string feed(std::string_view bytes);
  // At the end of the stream: the unfinished line and whatever is still held back.
  std::string finish();

  std::size_t restored() const { return restored_; }

 private:
  // Raw (JSON-escaped) bytes held back from the end of one streamed text.
  struct HeldText {
    std::string key;
    std::vector<std::string> owners;
    std::string bytes;
    // The event they go out in when the text ends: its bytes before and after them.
    std::string event_before;
    std::string event_after;
  };

  void line(std::string_view line, std::string& out);
  void data_line(std::string_view line, std::size_t payload_begin, std::string& out, bool last);
  // Every held text, each in its event, then the event lines waiting for their data.
  void flush_all(std::string& out);

  const PlaceholderTable& table_;
  std::string partial_;  // the start of a line whose end has not arrived
  bool skipping_long_line_ = false;
  bool after_cr_ = false;           // the last line ended with "\r": a "\n" next belongs to it
  bool last_line_waiting_ = false;  // the last line went to waiting_lines_
  std::string waiting_lines_;       // the current event's lines before its data line
  std::vector<HeldText> held_;
  std::size_t restored_ = 0;
};

}  // namespace quillfen::redaction
