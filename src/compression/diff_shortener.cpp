#include "compression/diff_shortener.hpp"

namespace quillfen::compression {

bool shorten_diff(ShortenedText& out, const DiffBlock& diff, std::uint64_t max_hunks) {
  if (diff.hunk_count <= max_hunks) {
    out.copy_lines(diff.begin, diff.end);
    return false;
  }
  std::uint64_t seen = 0;
  for (const DiffFile& file : diff.files) {
    out.copy_lines(file.begin, file.header_end);
    // Hunks are kept in order, so a file's kept hunks come first and its cut ones after.
    std::size_t cut = 0;
    for (const DiffHunk& hunk : file.hunks) {
      if (seen++ < max_hunks) {
        out.copy_lines(hunk.begin, hunk.end);
      } else {
        ++cut;
      }
    }
    if (cut > 0) out.marker(file.end - 1, "{} hunks of {} cut", cut, file.path);
  }
  return true;
}

}  // namespace quillfen::compression
