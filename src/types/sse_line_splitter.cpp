#include "types/sse_line_splitter.hpp"

#include <utility>

namespace quillfen::types {
namespace {

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

void SseLineSplitter::feed(std::string_view chunk) { chunk_ = chunk; }

std::optional<SseLineSplitter::Line> SseLineSplitter::next_line() {
  if (start_handed_out_) settle_start();
  while (!chunk_.empty()) {
    const auto lf = chunk_.find('\n');
    if (streaming_) return streamed_piece(lf);
    if (lf == std::string_view::npos) {
      // The chunk ends inside a line.
      const std::string_view rest = chunk_;
      chunk_ = {};
      if (skipping_) return std::nullopt;
      start_handed_out_ = true;
      std::string_view start;
      if (pending_.empty()) {
        start_in_chunk_ = rest;  // copied only if the reader leaves it here
        start = rest;
      } else {
        // Held beyond the bound only until the reader has had its look.
        pending_.append(rest);
        start = pending_;
      }
      // A "\r" at the end may be the start of the line end, so it is not shown.
      start_ends_with_cr_ = start.back() == '\r';
      return Line{without_cr(start), false, false};
    }
    const std::string_view text = chunk_.substr(0, lf);
    chunk_.remove_prefix(lf + 1);
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    if (pending_.empty()) return Line{without_cr(text)};
    // Swapping keeps both buffers' capacity, so a stream of split lines stops allocating.
    pending_.append(text);
    line_.swap(pending_);
    pending_.clear();
    return Line{without_cr(line_)};
  }
  return std::nullopt;
}

std::optional<SseLineSplitter::Line> SseLineSplitter::streamed_piece(std::size_t lf) {
  if (held_cr_) {
    held_cr_ = false;
    // Not followed by the line end: the "\r" was part of the line.
    if (lf != 0) return Line{"\r", true, false};
  }
  if (lf == std::string_view::npos) {
    std::string_view piece = std::exchange(chunk_, {});
    // A "\r" at the end may be the start of the line end: held until the next byte tells.
    if (piece.back() == '\r') {
      piece.remove_suffix(1);
      held_cr_ = true;
      if (piece.empty()) return std::nullopt;
    }
    return Line{piece, true, false};
  }
  const std::string_view text = chunk_.substr(0, lf);
  chunk_.remove_prefix(lf + 1);
  streaming_ = false;
  return Line{without_cr(text), true, true};
}

void SseLineSplitter::settle_start() {
  start_handed_out_ = false;
  const std::string_view start = std::exchange(start_in_chunk_, {});
  if (streaming_ || skipping_) {
    pending_.clear();
    return;
  }
  const std::size_t size = start.empty() ? pending_.size() : start.size();
  if (size > max_line_bytes_) {
    pending_.clear();
    skipping_ = true;
  } else if (!start.empty()) {
    pending_.assign(start);
  }
}

void SseLineSplitter::skip_line() {
  if (start_handed_out_) skipping_ = true;
}

void SseLineSplitter::stream_line() {
  if (!start_handed_out_) return;
  streaming_ = true;
  held_cr_ = start_ends_with_cr_;
}

std::optional<std::string_view> SseLineSplitter::last_line() {
  if (start_handed_out_) settle_start();
  if (pending_.empty()) return std::nullopt;
  line_.swap(pending_);
  pending_.clear();
  return without_cr(line_);
}

SseField sse_field(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return {line, {}};
  std::string_view value = line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return {line.substr(0, colon), value};
}

bool sse_line_may_matter(std::string_view start, bool data_matters) {
  constexpr std::string_view data_field = "data:";
  constexpr std::string_view event_field = "event:";
  // A blank line ends an event; "event" without a colon names the empty event.
  constexpr std::string_view blank_line = "\r";
  constexpr std::string_view bare_event = "event\r";
  if (start.starts_with(data_field)) return data_matters;
  if (start.starts_with(event_field)) return true;
  return data_field.starts_with(start) || event_field.starts_with(start) ||
         bare_event.starts_with(start) || start == blank_line;
}

}  // namespace quillfen::types
