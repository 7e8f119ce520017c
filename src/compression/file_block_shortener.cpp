#include "compression/file_block_shortener.hpp"

#include <algorithm>
#include <optional>

#include "compression/line_classifier.hpp"

namespace quillfen::compression {
namespace {

struct Span {
  std::size_t begin = 0;  // content line indexes, 0-based
  std::size_t end = 0;
};

// A reference applies when it names no file, when the block's name is unknown, or when the
// file names agree. Erring towards keeping: a wrong match only keeps a few lines more.
bool applies_to(const LineReference& ref, std::string_view block_name) {
  return ref.file.empty() || block_name.empty() || ref.file == file_name_of(block_name);
}

// Maps a file line number to a content line index. Content printed with line numbers
// ("  150→...", "150\t...") is mapped by those numbers, any other by position.
class LineNumbering {
 public:
  LineNumbering(const ShortenedText& out, std::size_t first, std::size_t count)
      : out_(out), first_(first), count_(count) {
    if (count == 0) return;
    start_ = line_number_prefix(out.line(first));
    high_ = start_.value_or(1) + count;
    // An excerpt whose numbers skip ends beyond start + count.
    if (auto end = line_number_prefix(out.line(first + count - 1)); start_ && end) {
      high_ = std::max(high_, *end + 1);
    }
  }

  // The line numbers this block can hold: [low, high).
  std::uint64_t low() const { return start_.value_or(1); }
  std::uint64_t high() const { return high_; }

  std::optional<std::size_t> index_of(std::uint64_t number) const {
    if (!start_) {
      if (number == 0 || number > count_) return std::nullopt;
      return static_cast<std::size_t>(number - 1);
    }
    if (number >= *start_ && number - *start_ < count_ &&
        line_number_prefix(out_.line(first_ + (number - *start_))) == number) {
      return static_cast<std::size_t>(number - *start_);
    }
    // Numbers that skip (an excerpt of several ranges): looked up in an index built once.
    if (numbers_.empty()) index_numbers();
    auto it = std::lower_bound(numbers_.begin(), numbers_.end(),
                               std::pair<std::uint64_t, std::size_t>{number, 0});
    if (it == numbers_.end() || it->first != number) return std::nullopt;
    return it->second;
  }

 private:
  void index_numbers() const {
    numbers_.reserve(count_);
    for (std::size_t k = 0; k < count_; ++k) {
      if (auto n = line_number_prefix(out_.line(first_ + k))) numbers_.emplace_back(*n, k);
    }
    std::sort(numbers_.begin(), numbers_.end());
    if (numbers_.empty()) numbers_.emplace_back(0, 0);  // indexed, nothing to find
  }

  const ShortenedText& out_;
  std::size_t first_;
  std::size_t count_;
  std::optional<std::uint64_t> start_;
  std::uint64_t high_ = 0;
  mutable std::vector<std::pair<std::uint64_t, std::size_t>> numbers_;
};

// How far before a block's first number a range reference may start and still be looked at;
// keeps the work per block bounded whatever the number of references in the message.
constexpr std::uint64_t max_range_lead = 1000;

// The content lines to keep, as sorted, merged spans. `refs` is in line_order, so only the
// references whose lines this block can hold are visited.
std::vector<Span> kept_spans(const ShortenedText& out, const Block& block, std::size_t count,
                             std::uint64_t max_lines, const std::vector<LineReference>& refs) {
  const std::size_t head = static_cast<std::size_t>(max_lines - max_lines / 2);
  const std::size_t tail = static_cast<std::size_t>(max_lines / 2);
  std::vector<Span> spans = {{0, head}, {count - tail, count}};
  const LineNumbering numbering(out, block.begin + 1, count);
  const std::uint64_t from_line =
      numbering.low() > max_range_lead ? numbering.low() - max_range_lead : 0;
  auto it = std::lower_bound(refs.begin(), refs.end(), from_line,
                             [](const LineReference& r, std::uint64_t n) { return r.first < n; });
  for (; it != refs.end() && it->first < numbering.high(); ++it) {
    const LineReference& ref = *it;
    if (!applies_to(ref, block.name)) continue;
    auto first = numbering.index_of(ref.first);
    auto last = ref.last == ref.first ? first : numbering.index_of(ref.last);
    if (!first && !last) continue;
    const std::size_t from = first.value_or(*last);
    const std::size_t to = last.value_or(from);
    spans.push_back({from > reference_context_lines ? from - reference_context_lines : 0,
                     std::min(count, to + 1 + reference_context_lines)});
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> merged;
  for (const Span& s : spans) {
    if (s.begin >= s.end) continue;
    if (!merged.empty() && s.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

}  // namespace

bool shorten_file_block(ShortenedText& out, const Block& block, std::uint64_t max_lines,
                        const std::vector<LineReference>& references) {
  const std::size_t first = block.begin + 1;  // first content line
  const std::size_t count = block.end - block.begin - 2;
  if (count <= max_lines) {
    out.copy_lines(block.begin, block.end);
    return false;
  }
  out.copy_lines(block.begin, first);
  std::size_t next = 0;  // the next content line not yet written
  for (const Span& span : kept_spans(out, block, count, max_lines, references)) {
    if (span.begin > next) {
      out.marker(first + span.begin - 1, "lines {}-{} cut", next + 1, span.begin);
    }
    out.copy_lines(first + span.begin, first + span.end);
    next = span.end;
  }
  if (next < count) out.marker(first + count - 1, "lines {}-{} cut", next + 1, count);
  out.copy_lines(block.end - 1, block.end);
  return true;
}

}  // namespace quillfen::compression
