// The line splitter under the event readers, fed an arbitrary stream cut into arbitrary pieces.
// Input: a byte choosing the bound on a held line, a byte k and k bytes of choices (what the
// reader does with each unfinished line it is shown: leave it, skip it or take it over), then a
// cut table and the stream (support/split_input.hpp). Every line the splitter hands out, whole or
// put together from its pieces, must be the stream's line at that place; a line may go missing
// only when the reader skipped it or when a held start grew beyond the bound; the start of an
// unfinished line is always the line's start so far; and sse_line_may_matter must never give up
// on a start whose line turns out to be an event line, a data line or the blank line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/split_input.hpp"
#include "types/sse_line_splitter.hpp"

namespace {

using quillfen::types::SseLineSplitter;

[[noreturn]] void finding(const char* what, std::string_view stream) {
  std::fprintf(stderr, "%s\nstream: %.*s\n", what, static_cast<int>(stream.size()),
               stream.data());
  std::abort();
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// What the reader does with a line whose start it is shown.
enum class Choice { Leave, Skip, TakeOver };

// The stream's lines, as [begin, end) without the "\n"; the last one may be unfinished.
struct Lines {
  explicit Lines(std::string_view stream) : stream(stream) {
    std::size_t begin = 0;
    for (std::size_t lf = stream.find('\n'); lf != std::string_view::npos;
         lf = stream.find('\n', begin)) {
      bounds.emplace_back(begin, lf);
      begin = lf + 1;
    }
    finished = bounds.size();
    if (begin < stream.size()) bounds.emplace_back(begin, stream.size());
  }
  std::string_view text(std::size_t i) const {
    return without_cr(stream.substr(bounds[i].first, bounds[i].second - bounds[i].first));
  }

  std::string_view stream;
  std::vector<std::pair<std::size_t, std::size_t>> bounds;
  std::size_t finished = 0;  // lines that end with "\n"
};

// Whether a start the matter test gave up on belongs to a line that matters after all.
bool line_matters(std::string_view line, bool data_matters) {
  if (line.empty()) return true;
  const auto field = quillfen::types::sse_field(line);
  return field.name == "event" || (data_matters && field.name == "data");
}

class Reader {
 public:
  Reader(const Lines& lines, std::size_t bound, std::string_view choices)
      : lines_(lines), bound_(bound), choices_(choices) {}

  // Reads one piece that ends at `piece_end` in the stream.
  void read(SseLineSplitter& splitter, std::size_t piece_end) {
    while (auto line = splitter.next_line()) {
      if (current_ >= lines_.bounds.size()) finding("a line beyond the stream", lines_.stream);
      if (line->continued) {
        taken_over_ += line->text;
        if (line->complete) whole(taken_over_);
      } else if (line->complete) {
        whole(line->text);
      } else {
        start(splitter, line->text, piece_end);
      }
    }
  }

  void end(SseLineSplitter& splitter) {
    if (auto last = splitter.last_line()) {
      if (current_ != lines_.finished || current_ >= lines_.bounds.size() ||
          *last != lines_.text(current_)) {
        finding("the last line is not the stream's", lines_.stream);
      }
      ++current_;
    }
    // A line that was left, skipped, dropped or is still being taken over may be missing at the
    // end; every finished line must have been accounted for.
    if (current_ < lines_.finished) finding("a finished line went missing", lines_.stream);
  }

 private:
  void whole(std::string_view text) {
    if (text != lines_.text(current_)) finding("a line differs from the stream's", lines_.stream);
    check_matter(text);
    taken_over_.clear();
    ++current_;
  }

  void start(SseLineSplitter& splitter, std::string_view text, std::size_t piece_end) {
    const std::size_t begin = lines_.bounds[current_].first;
    const std::string_view so_far = lines_.stream.substr(begin, piece_end - begin);
    if (text != without_cr(so_far)) finding("a start differs from the line so far", lines_.stream);
    for (bool data_matters : {false, true}) {
      if (!quillfen::types::sse_line_may_matter(text, data_matters)) gave_up_[data_matters] = true;
    }
    const char byte = choices_.empty() ? 0 : choices_[starts_++ % choices_.size()];
    switch (static_cast<Choice>(static_cast<unsigned char>(byte) % 3)) {
      case Choice::Leave:
        // Held while within the bound, with the "\r" that may end it; dropped beyond it.
        if (so_far.size() > bound_) drop();
        break;
      case Choice::Skip:
        splitter.skip_line();
        drop();
        break;
      case Choice::TakeOver:
        splitter.stream_line();
        taken_over_.assign(text);
        break;
    }
  }

  void drop() {
    gave_up_[0] = gave_up_[1] = false;
    ++current_;
  }

  void check_matter(std::string_view text) {
    for (bool data_matters : {false, true}) {
      if (gave_up_[data_matters] && line_matters(text, data_matters)) {
        finding("a line that matters was given up on from its start", lines_.stream);
      }
      gave_up_[data_matters] = false;
    }
  }

  const Lines& lines_;
  std::size_t bound_;
  std::string_view choices_;
  std::size_t current_ = 0;  // the line the splitter is in
  std::size_t starts_ = 0;
  std::string taken_over_;
  bool gave_up_[2] = {false, false};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Small bounds reach the dropping of long lines; a large one is the taps' case.
  const std::size_t bound = data[0] == 255 ? 65536 : data[0];
  const std::size_t choice_count = std::min<std::size_t>(data[1], size - 2);
  const std::string_view choices(reinterpret_cast<const char*>(data + 2), choice_count);
  const auto input = quillfen::fuzz::split_input(data + 2 + choice_count, size - 2 - choice_count);

  const Lines lines(input.stream);
  SseLineSplitter splitter(bound);
  Reader reader(lines, bound, choices);
  std::size_t piece_end = 0;
  for (std::string_view piece : input.pieces) {
    piece_end += piece.size();
    splitter.feed(piece);
    reader.read(splitter, piece_end);
  }
  reader.end(splitter);
  return 0;
}
