#include "compression/block_scanner.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "compression/line_classifier.hpp"

namespace quillfen::compression {

std::string_view to_string(BlockKind kind) {
  switch (kind) {
    case BlockKind::Prose:
      return "prose";
    case BlockKind::Listing:
      return "listing";
    case BlockKind::File:
      return "file";
    case BlockKind::Diff:
      return "diff";
    case BlockKind::Repetition:
      return "repetition";
  }
  return "prose";
}

namespace {

constexpr std::size_t min_repetition_lines = 4;
constexpr std::size_t min_repetition_letters = 8;

// Where later lines can close what an earlier line opens, found by one pass before the scan so
// that an opening that is never closed is known as such at once (and read as prose) instead of
// being searched for to the end of the text each time. Closing lines are few, so they are kept
// as a sparse list.
struct FenceCloser {
  std::size_t line = 0;
  std::size_t longest_from_here = 0;  // the longest closing run at this line or any later one
};

struct Closers {
  std::array<std::vector<FenceCloser>, 2> fences;            // by mark: backticks, tildes
  std::array<std::size_t, file_tag_count> last_tag_close{};  // one past the line, 0 for none

  // Whether a line after `line` closes a fence of `length` marks.
  bool fence_closes_after(std::size_t mark, std::size_t line, std::size_t length) const {
    const auto& list = fences[mark];
    auto it = std::upper_bound(list.begin(), list.end(), line,
                               [](std::size_t l, const FenceCloser& c) { return l < c.line; });
    return it != list.end() && it->longest_from_here >= length;
  }
};

std::size_t mark_index(char mark) { return mark == '`' ? 0 : 1; }

Closers find_closers(std::string_view text, const std::vector<Line>& lines) {
  Closers closers;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = content_of(text, lines[i]);
    if (line.empty()) continue;
    const char first = line.front();
    if (first == '`' || first == '~' || first == ' ') {
      for (char mark : {'`', '~'}) {
        if (const std::size_t length = fence_closing_length(line, mark); length != 0) {
          closers.fences[mark_index(mark)].push_back(FenceCloser{i, length});
        }
      }
    }
    if (first == '<' || first == ' ' || first == '\t') {
      if (auto tag = file_tag_closing(line)) closers.last_tag_close[*tag] = i + 1;
    }
  }
  for (auto& list : closers.fences) {
    for (std::size_t k = list.size(); k-- > 1;) {
      list[k - 1].longest_from_here =
          std::max(list[k - 1].longest_from_here, list[k].longest_from_here);
    }
  }
  return closers;
}

// The file name an info string gives: "python:src/app.py", "src/app.py", "py title=\"app.py\"".
std::string_view name_from_info(std::string_view info) {
  std::size_t pos = 0;
  while (pos < info.size()) {
    while (pos < info.size() && (info[pos] == ' ' || info[pos] == '\t')) ++pos;
    std::size_t end = pos;
    while (end < info.size() && info[end] != ' ' && info[end] != '\t') ++end;
    std::string_view token = info.substr(pos, end - pos);
    pos = end;
    if (const auto eq = token.find('='); eq != std::string_view::npos) {
      token.remove_prefix(eq + 1);
      if (token.size() >= 2 && (token.front() == '"' || token.front() == '\'') &&
          token.back() == token.front()) {
        token = token.substr(1, token.size() - 2);
      }
    } else if (const auto colon = token.find(':'); colon != std::string_view::npos) {
      token.remove_prefix(colon + 1);
    }
    if (token.find('.') != std::string_view::npos || token.find('/') != std::string_view::npos) {
      return token;
    }
  }
  return {};
}

class Scanner {
 public:
  Scanner(std::string_view text, std::uint64_t listing_limit)
      : text_(text), listing_limit_(listing_limit) {
    out_.lines = split_lines(text);
  }

  ScannedText scan() && {
    const auto& lines = out_.lines;
    closers_ = find_closers(text_, lines);
    std::size_t i = 0;
    while (i < lines.size()) {
      if (auto end = fenced_block_end(i)) {
        emit_file(i, *end, name_from_info(fence_opening(line(i))->info));
        i = *end;
      } else if (auto tag = tagged_block(i)) {
        emit_file(i, tag->first, tag->second);
        i = tag->first;
      } else if (starts_diff(text_, lines, i)) {
        i = read_diff_at(i);
      } else if (classify_listing_entry(line(i)).strength != EntryStrength::None) {
        i = read_listing_at(i);
      } else {
        feed_prose(i);
        ++i;
      }
    }
    flush_run();
    return std::move(out_);
  }

 private:
  std::string_view line(std::size_t i) const { return content_of(text_, out_.lines[i]); }

  // One past the closing fence of a fenced block opened at i, or nullopt when the line opens
  // none or nothing closes it (then it is prose).
  std::optional<std::size_t> fenced_block_end(std::size_t i) const {
    const auto opening = fence_opening(line(i));
    if (!opening) return std::nullopt;
    if (!closers_.fence_closes_after(mark_index(opening->mark), i, opening->length)) {
      return std::nullopt;
    }
    for (std::size_t j = i + 1; j < out_.lines.size(); ++j) {
      if (fence_closing_length(line(j), opening->mark) >= opening->length) return j + 1;
    }
    return std::nullopt;
  }

  // One past the closing tag of an attachment opened at i, and the attachment's path.
  std::optional<std::pair<std::size_t, std::string_view>> tagged_block(std::size_t i) const {
    const std::string_view l = line(i);
    if (l.empty() || (l.front() != '<' && l.front() != ' ' && l.front() != '\t'))
      return std::nullopt;
    const auto opening = file_tag_opening(l);
    if (!opening || closers_.last_tag_close[opening->tag] <= i + 1) return std::nullopt;
    for (std::size_t j = i + 1; j < out_.lines.size(); ++j) {
      if (file_tag_closing(line(j)) == opening->tag) return std::pair{j + 1, opening->path};
    }
    return std::nullopt;
  }

  std::size_t read_diff_at(std::size_t i) {
    DiffBlock diff = read_diff(text_, out_.lines, i);
    const std::size_t end = std::max(diff.end, i + 1);
    if (diff.hunk_count == 0) {
      // Header-like lines without a hunk: a mention of a diff, not one.
      for (std::size_t j = i; j < end; ++j) feed_prose(j);
      return end;
    }
    flush_run();
    out_.blocks.push_back(Block{BlockKind::Diff, i, end, {}, out_.diffs.size()});
    out_.diffs.push_back(std::move(diff));
    return end;
  }

  // A run of entry lines is a listing when it is long enough and at least a quarter of its
  // lines are unmistakably paths or listing rows; otherwise (a column of bare words, a short
  // listing) it is prose.
  std::size_t read_listing_at(std::size_t i) {
    std::size_t strong = 0;
    std::size_t j = i;
    while (j < out_.lines.size()) {
      const EntryStrength s = classify_listing_entry(line(j)).strength;
      if (s == EntryStrength::None) break;
      if (s == EntryStrength::Strong) ++strong;
      ++j;
    }
    const std::size_t run = j - i;
    if (run > listing_limit_ && strong * 4 >= run) {
      flush_run();
      out_.blocks.push_back(Block{BlockKind::Listing, i, j, {}, 0});
    } else {
      // Too few to be a listing, and not repetition either: paths that differ only in a
      // number still name different files.
      flush_run();
      emit_prose(i, j);
    }
    return j;
  }

  void emit_file(std::size_t begin, std::size_t end, std::string_view name) {
    flush_run();
    out_.blocks.push_back(Block{BlockKind::File, begin, end, name, 0});
  }

  // A prose line either extends the current run of lines equal but for their numbers, or ends
  // it and maybe starts the next one.
  void feed_prose(std::size_t i) {
    const std::string_view l = line(i);
    const LineCounts counts = normalize_numbers(l, key_);
    const bool eligible = counts.letters >= min_repetition_letters &&
                          !is_row_of_figures(counts) && !is_table_row(l);
    if (eligible && run_length_ > 0 && run_begin_ + run_length_ == i && key_ == run_key_) {
      ++run_length_;
      return;
    }
    flush_run();
    if (eligible) {
      run_begin_ = i;
      run_length_ = 1;
      run_key_.swap(key_);
    } else {
      emit_prose(i, i + 1);
    }
  }

  void flush_run() {
    if (run_length_ == 0) return;
    if (run_length_ >= min_repetition_lines) {
      out_.blocks.push_back(
          Block{BlockKind::Repetition, run_begin_, run_begin_ + run_length_, {}, 0});
    } else {
      emit_prose(run_begin_, run_begin_ + run_length_);
    }
    run_length_ = 0;
  }

  void emit_prose(std::size_t begin, std::size_t end) {
    if (!out_.blocks.empty() && out_.blocks.back().kind == BlockKind::Prose &&
        out_.blocks.back().end == begin) {
      out_.blocks.back().end = end;
      return;
    }
    out_.blocks.push_back(Block{BlockKind::Prose, begin, end, {}, 0});
  }

  std::string_view text_;
  std::uint64_t listing_limit_;
  ScannedText out_;
  Closers closers_;
  std::size_t run_begin_ = 0;
  std::size_t run_length_ = 0;
  std::string run_key_;
  std::string key_;
};

}  // namespace

ScannedText scan_blocks(std::string_view text, std::uint64_t listing_limit) {
  return Scanner(text, listing_limit).scan();
}

}  // namespace quillfen::compression
