// Writing the original values back over the numbered placeholders of a streamed answer
// (server-sent events of chat-completion chunks) as it passes to the client. A placeholder may
// be split across events ("[REDAC" in one delta, "TED:password#1]" in the next): of each
// choice's content and each tool call's arguments, only the bytes at the end of a delta that
// could still grow into one of the request's placeholders are held back, and sent with the
// next delta of the same text (or, when the choice finishes or the stream ends first, in an
// event of their own just before). Everything else of the stream passes as it arrived, but
// for the restored strings. Complete lines are examined; an unfinished line waits for its end.
//
// Feeds on the bytes of one stream, in order; not thread-safe. The table must outlive it.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "redaction/placeholder_table.hpp"

namespace quillfen::redaction {

class EventStreamRestorer {
 public:
  // A line longer than this passes through unexamined (its placeholders stay).
  static constexpr std::size_t max_line_bytes = 1 << 20;

  explicit EventStreamRestorer(const PlaceholderTable& table) : table_(table) {}

  // The bytes that can go to the client after `bytes` arrived.
  std::string feed(std::string_view bytes);
  // At the end of the stream: the unfinished line and whatever is still held back.
  std::string finish();

  std::size_t restored() const { return restored_; }

 private:
  // Which text a piece belongs to: a choice's content (tool call -1) or a tool call's arguments.
  using TextKey = std::pair<long long, long long>;

  void line(std::string_view line, std::string& out);
  void chunk_event(std::string_view line, std::size_t payload_begin, std::string& out);
  void flush(std::string& out, const std::string& header, long long choice_or_all);

  const PlaceholderTable& table_;
  std::string partial_;  // the start of a line whose end has not arrived
  bool skipping_long_line_ = false;
  std::map<TextKey, std::string> held_;  // raw (JSON-escaped) bytes held back per text
  std::string last_header_;              // "id", "object", "created", "model" of the last chunk
  std::size_t restored_ = 0;
};

}  // namespace quillfen::redaction
