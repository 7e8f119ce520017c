/*
 * Recognizes git and plain unified diffs in text already split into lines, and measures their file
 * sections and hunks as line indexes. A start test looks at one position, while the full read
 * takes file sections one after another until a line opens none. Each section passes its header
 * lines first, then takes hunks whose length comes from the counts in their "@@" line, not from
 * what the body looks like. Paths are views into the text, so the text must outlive the result.
 */
#include "compression/diff_reader.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

namespace quillfen::compression {
namespace {

struct HunkCounts {
  std::uint64_t old_lines = 1;
  std::uint64_t new_lines = 1;
};

// "-12,7" or "+3" after the "@@ ": a start and an optional count (1 when left out).
bool read_range(std::string_view& s, char sign, std::uint64_t& count) {
  // Parsed characters are removed from `s`, so the caller goes on right after the range; after a
  // failure `s` may be partly consumed and must not be used further.
  if (s.empty() || s[0] != sign) return false;
  s.remove_prefix(1);
  std::uint64_t start = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), start);
  if (ec != std::errc() || p == s.data()) return false;
  s.remove_prefix(static_cast<std::size_t>(p - s.data()));
  // "+3" stands for one line, while an explicit "-0,0" leaves 0, as for a newly created file that
  // has no old lines.
  count = 1;
  if (!s.empty() && s[0] == ',') {
    s.remove_prefix(1);
    auto [q, ec2] = std::from_chars(s.data(), s.data() + s.size(), count);
    if (ec2 != std::errc() || q == s.data()) return false;
    s.remove_prefix(static_cast<std::size_t>(q - s.data()));
  }
  return true;
}

std::optional<HunkCounts> hunk_header(std::string_view line) {
  if (!line.starts_with("@@ ")) return std::nullopt;
  line.remove_prefix(3);
  HunkCounts counts;
  if (!read_range(line, '-', counts.old_lines)) return std::nullopt;
  if (!line.starts_with(' ')) return std::nullopt;
  line.remove_prefix(1);
  if (!read_range(line, '+', counts.new_lines)) return std::nullopt;
  // Whatever follows the second "@@" is ignored, since git may put the enclosing function's name
  // there.
  if (!line.starts_with(" @@")) return std::nullopt;
  return counts;
}

// The lines git writes between "diff --git" and "---".
bool is_extended_header(std::string_view line) {
  static constexpr std::string_view prefixes[] = {"index ",
                                                  "old mode ",
                                                  "new mode ",
                                                  "deleted file mode ",
                                                  "new file mode ",
                                                  "similarity index ",
                                                  "dissimilarity index ",
                                                  "rename from ",
                                                  "rename to ",
                                                  "copy from ",
                                                  "copy to ",
                                                  "Binary files "};
  for (auto p : prefixes) {
    if (line.starts_with(p)) return true;
  }
  return false;
}

// The path of "--- a/x" or "+++ b/x": without the marker, the a/ or b/ and a tab-separated
// time stamp.
std::string_view header_path(std::string_view line) {
  line.remove_prefix(4);
  if (const auto tab = line.find('\t'); tab != std::string_view::npos) line = line.substr(0, tab);
  if (line.starts_with("a/") || line.starts_with("b/")) line.remove_prefix(2);
  return line;
}

// "diff --git a/x b/x": the part after " b/".
std::string_view git_header_path(std::string_view line) {
  // The last " b/" is taken, so "diff --git a/x b/y" gives "y", the new name.
  const auto b = line.rfind(" b/");
  if (b == std::string_view::npos) return line.substr(std::string_view("diff --git ").size());
  return line.substr(b + 3);
}

class DiffReader {
 public:
  DiffReader(std::string_view text, const std::vector<Line>& lines) : text_(text), lines_(lines) {}

  // Does no bounds check; callers make sure of the index with has() first.
  std::string_view line(std::size_t i) const { return content_of(text_, lines_[i]); }
  bool has(std::size_t i) const { return i < lines_.size(); }

  bool starts_plain_header(std::size_t i) const {
    // Requiring the hunk header as third line keeps a prose rule or list that begins with "--- "
    // from being taken for a diff.
    return has(i + 2) && line(i).starts_with("--- ") && line(i + 1).starts_with("+++ ") &&
           hunk_header(line(i + 2)).has_value();
  }

  std::optional<DiffFile> read_file(std::size_t at) const {
    DiffFile file;
    file.begin = at;
    std::size_t i = at;
    if (line(i).starts_with("diff --git ")) {
      // Stays the path when no "---" and "+++" pair follows, as for a pure rename, a mode change
      // or a binary file.
      file.path = git_header_path(line(i));
      ++i;
      while (has(i) && is_extended_header(line(i))) ++i;
      if (has(i + 1) && line(i).starts_with("--- ") && line(i + 1).starts_with("+++ ")) {
        file.path = path_of(line(i), line(i + 1));
        i += 2;
      }
    } else if (starts_plain_header(i)) {
      file.path = path_of(line(i), line(i + 1));
      i += 2;
    } else {
      // A section that is returned has consumed at least one line, so a loop over sections moves
      // forward.
      return std::nullopt;
    }
    file.header_end = i;
    while (has(i)) {
      const auto counts = hunk_header(line(i));
      if (!counts) break;
      const std::size_t end = hunk_end(i + 1, *counts);
      file.hunks.push_back(DiffHunk{i, end});
      i = end;
    }
    file.end = i;
    return file;
  }

 private:
  static std::string_view path_of(std::string_view minus, std::string_view plus) {
    const std::string_view to = header_path(plus);
    // A deleted file has "/dev/null" on its "+++" side, so its old name is used.
    return to == "/dev/null" ? header_path(minus) : to;
  }

  // One past the hunk body that starts at `i`. A body cut short ends at the first line that
  // cannot belong to it. Blank lines count as context: editors and chat boxes strip the single
  // space of an empty context line.
  std::size_t hunk_end(std::size_t i, HunkCounts left) const {
    // With "@@ -1,3 +1,2 @@" the body may be two context lines and one removed line: 3/2, 2/1,
    // 1/0, then the '-' line gives 0/0. Stopping there leaves a following "--- " line to open the
    // next file.
    while (has(i) && (left.old_lines > 0 || left.new_lines > 0)) {
      const std::string_view l = line(i);
      const char c = l.empty() ? ' ' : l[0];
      if (c == ' ' && left.old_lines > 0 && left.new_lines > 0) {
        --left.old_lines;
        --left.new_lines;
      } else if (c == '-' && left.old_lines > 0) {
        --left.old_lines;
      } else if (c == '+' && left.new_lines > 0) {
        --left.new_lines;
      } else if (c != '\\') {
        break;
      }
      ++i;
    }
    // The loop has already stopped when the counts ran out, so the note after the very last line
    // is taken here.
    if (has(i) && line(i).starts_with("\\ ")) ++i;  // "\ No newline at end of file"
    return i;
  }

  std::string_view text_;
  // Held by reference: the line list must outlive the reader.
  const std::vector<Line>& lines_;
};

}  // namespace

bool starts_diff(std::string_view text, const std::vector<Line>& lines, std::size_t at) {
  const DiffReader reader(text, lines);
  return reader.has(at) &&
         (reader.line(at).starts_with("diff --git ") || reader.starts_plain_header(at));
}

DiffBlock read_diff(std::string_view text, const std::vector<Line>& lines, std::size_t at) {
  const DiffReader reader(text, lines);
  DiffBlock block;
  block.begin = at;
  block.end = at;
  std::size_t i = at;
  while (reader.has(i)) {
    auto file = reader.read_file(i);
    if (!file) break;
    i = file->end;
    // Counted before the move below, which empties `file`.
    block.hunk_count += file->hunks.size();
    block.files.push_back(std::move(*file));
  }
  block.end = i;
  return block;
}

}  // namespace quillfen::compression
