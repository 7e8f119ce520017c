/*
 * Cuts the incoming bytes into lines, restores placeholders in the data lines and holds back text
 * that may be the start of a split placeholder. feed() passes each complete line to line(), which
 * queues an event's other lines in waiting_lines_ and gives data lines to data_line(). There,
 * held_ carries unfinished tails from one event to the next, each with the bytes needed to send it
 * as an event of its own. Whatever is held must go out before the queued lines of the current
 * event, and finish() has to be called last to release the remainder.
 */
#include "redaction/event_stream_restorer.hpp"

#include <algorithm>
#include <utility>

#include "logging/logging.hpp"
#include "redaction/answer_restorer.hpp"
#include "redaction/answer_strings.hpp"

namespace quillfen::redaction {
namespace {

constexpr auto npos = std::string_view::npos;

// Just past the end of the line that starts at `pos`: "\n", "\r\n" or a lone "\r" (a "\r" that
// is the last byte ends the line; a "\n" first in the next bytes is passed on after it);
// npos when the line has not ended.
std::size_t line_end(std::string_view bytes, std::size_t pos) {
  const std::size_t lf = bytes.find('\n', pos);
  // The search for "\r" stops at the first "\n", so the earlier line end wins: "a\rb\n" gives 2,
  // while in "a\r\n" the two are adjacent and count as one end, giving 3.
  const std::size_t cr = bytes.substr(0, lf).find('\r', pos);
  if (cr == npos) return lf == npos ? npos : lf + 1;
  return cr + 1 == lf ? lf + 1 : cr + 1;
}

// The size of `line` without its line end.
std::size_t content_size(std::string_view line) {
  std::size_t size = line.size();
  while (size > 0 && (line[size - 1] == '\n' || line[size - 1] == '\r')) --size;
  return size;
}

// Where the value of a "data:" line starts (one space after the colon is not part of it).
std::size_t payload_begin(std::string_view line) {
  return line.size() > 5 && line[5] == ' ' ? 6 : 5;
}

bool is_json_payload(std::string_view payload) {
  const std::size_t first = payload.find_first_not_of(" \t");
  return first != npos && (payload[first] == '{' || payload[first] == '[');
}

void warn_long_line() {
  logging::logger(logging::target_redaction)
      .warn(
          "An answer's event line is longer than {} bytes: it passes without its placeholders "
          "restored",
          EventStreamRestorer::max_line_bytes);
}

}  // namespace

std::string EventStreamRestorer::feed(std::string_view bytes) {
  std::string out;
  std::size_t pos = 0;
  // The previous chunk ended in "\r" and its line was already handled. A "\n" now is the second
  // half of that line end and must follow the line to wherever it went, or it would count as an
  // empty line and end the event early.
  if (after_cr_ && !bytes.empty()) {
    after_cr_ = false;
    if (bytes.front() == '\n') {
      (last_line_waiting_ ? waiting_lines_ : out).push_back('\n');
      pos = 1;
    }
  }
  while (pos < bytes.size()) {
    const std::size_t end = line_end(bytes, pos);
    if (end == npos) {
      const std::string_view rest = bytes.substr(pos);
      after_cr_ = false;
      if (skipping_long_line_) {
        out.append(rest);
      } else {
        partial_.append(rest);
        // Bounds the memory an endless line can take. Held texts and queued lines go out first to
        // keep the order, then the rest of this line passes straight through until its end is
        // found.
        if (partial_.size() > max_line_bytes) {
          warn_long_line();
          flush_all(out);
          out.append(partial_);
          partial_.clear();
          skipping_long_line_ = true;
          last_line_waiting_ = false;
        }
      }
      break;
    }
    const std::string_view piece = bytes.substr(pos, end - pos);
    pos = end;
    after_cr_ = piece.back() == '\r';
    if (skipping_long_line_) {
      out.append(piece);
      skipping_long_line_ = false;
    } else if (partial_.empty()) {
      line(piece, out);
    } else {
      partial_.append(piece);
      line(partial_, out);
      partial_.clear();
    }
  }
  return out;
}

std::string EventStreamRestorer::finish() {
  std::string out;
  skipping_long_line_ = false;
  if (!partial_.empty()) {
    // The last line has no line end, so line() never saw it. Passing true for `last` keeps
    // data_line from holding anything back, as no later event could complete it.
    const std::string last = std::exchange(partial_, {});
    if (last.starts_with("data:")) {
      data_line(last, payload_begin(last), out, true);
    } else {
      flush_all(out);
      out.append(last);
    }
  }
  flush_all(out);
  return out;
}

void EventStreamRestorer::line(std::string_view line, std::string& out) {
  last_line_waiting_ = false;
  const std::size_t size = content_size(line);
  if (size > max_line_bytes) {
    warn_long_line();
    flush_all(out);
    out.append(line);
  } else if (size == 0) {  // the end of an event
    out.append(waiting_lines_);
    waiting_lines_.clear();
    out.append(line);
  } else if (line.starts_with("data:")) {
    data_line(line, payload_begin(line), out, false);
  } else if (line.front() == ':' && waiting_lines_.empty()) {
    // Once event lines are queued, a comment joins the queue instead, so that it keeps its place
    // among them.
    out.append(line);  // a comment between events: keep-alives go out at once
  } else if (waiting_lines_.size() + size > max_line_bytes) {
    out.append(waiting_lines_).append(line);  // no event has that many lines: let them go
    waiting_lines_.clear();
  } else {
    waiting_lines_.append(line);
    last_line_waiting_ = true;
  }
}

void EventStreamRestorer::data_line(std::string_view line, std::size_t begin, std::string& out,
                                    bool last) {
  const std::size_t size = content_size(line);
  const std::string_view payload = line.substr(begin, size - begin);
  if (!is_json_payload(payload)) {  // [DONE], for one: no text goes on after it
    flush_all(out);
    out.append(line);
    return;
  }
  // The shortcut is allowed only while nothing is held: otherwise even an event without
  // placeholders must be read, since it may continue or end a held text.
  if (held_.empty() && !may_hold_placeholder(payload)) {
    out.append(waiting_lines_);
    waiting_lines_.clear();
    out.append(line);
    return;
  }

  std::vector<std::string> touched;  // the identified objects of this event
  std::vector<bool> continued(held_.size(), false);
  // Kept apart from held_ until the end, so that the check for ended texts below sees only tails
  // from earlier events and `continued` stays aligned with held_.
  std::vector<HeldText> holding;  // held back from this event
  std::string rebuilt;            // the payload with its restored strings, up to `copied`
  std::size_t copied = 0;
  bool changed = false;
  AnswerStrings strings(payload);
  while (const auto stop = strings.next()) {
    if (*stop == AnswerStrings::Stop::Object) {
      if (held_.empty()) continue;
      if (std::string address = strings.identified_address(); !address.empty()) {
        touched.push_back(std::move(address));
      }
      continue;
    }
    const std::string_view raw = payload.substr(strings.begin(), strings.end() - strings.begin());
    const bool streamed = strings.streamed();
    std::string key;
    std::size_t continues = npos;
    if (streamed && (!held_.empty() || may_hold_placeholder(raw))) {
      key = strings.key();
      for (std::size_t i = 0; i < held_.size() && continues == npos; ++i) {
        // A held text is continued at most once per event: its bytes are moved out on the first
        // match, so a second value with the same key must not pick it up again.
        if (!continued[i] && held_[i].key == key) continues = i;
      }
    }
    if (continues == npos && !may_hold_placeholder(raw)) continue;
    std::string joined;
    std::string_view text = raw;
    if (continues != npos) {
      continued[continues] = true;
      // Joining happens on the raw escaped bytes: a held "[REDAC" followed by "TED:password#1] ok"
      // is examined as one text, and its result takes the place of this event's value.
      joined = std::move(held_[continues].bytes);
      joined.append(raw);
      text = joined;
    }
    std::string replaced;
    std::size_t held = 0;
    const int depth = strings.escape_depth();
    // Bytes are held back only when a later piece can follow; in a finished text or the last line,
    // a partial placeholder is written out as it stands.
    if (streamed && !last && !strings.finished()) {
      restored_ += restore_placeholders_holding(text, depth, table_, replaced, held);
    } else {
      restored_ += restore_placeholders(text, depth, table_, replaced);
    }
    if (held != 0) {
      // The stored event starts with the queued lines and the data prefix, so it repeats the
      // event's name, and the blank line in its tail closes it.
      auto [json_before, json_after] = strings.alone();
      holding.push_back(HeldText{
          std::move(key), strings.owners(), std::string(text.substr(text.size() - held)),
          waiting_lines_ + std::string(line.substr(0, begin)) + json_before, json_after + "\n\n"});
    }
    // Compared with this event's own bytes, not the joined text, because held bytes put in front
    // or a tail taken off also change the value when nothing was restored.
    if (replaced != raw) {
      rebuilt.append(payload.substr(copied, strings.begin() - copied));
      rebuilt.append(replaced);
      copied = strings.end();
      changed = true;
    }
  }

  // Held texts that this event ends go out first, each in its event.
  std::vector<HeldText> still_held;
  for (std::size_t i = 0; i < held_.size(); ++i) {
    if (continued[i]) continue;
    HeldText& text = held_[i];
    // A text without owners cannot be matched to later events, so the first one that does not
    // continue it ends it. With owners, it survives events about other objects, such as a second
    // choice streamed in between.
    const bool ended = last || text.owners.empty() ||
                       std::any_of(text.owners.begin(), text.owners.end(), [&](const auto& owner) {
                         return std::find(touched.begin(), touched.end(), owner) != touched.end();
                       });
    if (ended) {
      out.append(text.event_before).append(text.bytes).append(text.event_after);
    } else {
      still_held.push_back(std::move(text));
    }
  }
  held_ = std::move(still_held);
  for (HeldText& text : holding) held_.push_back(std::move(text));

  out.append(waiting_lines_);
  waiting_lines_.clear();
  if (!changed) {
    out.append(line);
    return;
  }
  out.append(line.substr(0, begin));
  out.append(rebuilt);
  out.append(payload.substr(copied));
  out.append(line.substr(size));
}

void EventStreamRestorer::flush_all(std::string& out) {
  for (const HeldText& text : held_) {
    out.append(text.event_before).append(text.bytes).append(text.event_after);
  }
  held_.clear();
  out.append(waiting_lines_);
  waiting_lines_.clear();
}

}  // namespace quillfen::redaction
