// Reads a unified diff (git diff, diff -u) out of a message's lines: its file sections, each
// with its header lines and its hunks. Hunk bodies are measured by the line counts of their
// "@@ -a,b +c,d @@" headers, so a removed line that happens to read "--- x" stays inside its
// hunk. Used by the block scanner, whose result the diff shortener then cuts.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "compression/text_lines.hpp"

namespace quillfen::compression {

struct DiffHunk {
  std::size_t begin = 0;  // the "@@" line
  std::size_t end = 0;    // one past its last line
};

struct DiffFile {
  std::size_t begin = 0;       // the "diff --git" or "---" line
  std::size_t header_end = 0;  // the first hunk line (or end when there are none)
  std::size_t end = 0;
  std::string_view path;  // as the diff names it, without a/ or b/
  std::vector<DiffHunk> hunks;
};

struct DiffBlock {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last line read, also when there is no diff
  std::vector<DiffFile> files;
  std::size_t hunk_count = 0;
};

// Whether a diff may start at line `at`: a "diff --git " line, or "--- " and "+++ " lines
// followed by a hunk header.
bool starts_diff(std::string_view text, const std::vector<Line>& lines, std::size_t at);

// Reads file sections from line `at` for as long as they follow one another. A result without
// hunks is no diff; its `end` still tells how far the header-like lines went.
DiffBlock read_diff(std::string_view text, const std::vector<Line>& lines, std::size_t at);

}  // namespace quillfen::compression
