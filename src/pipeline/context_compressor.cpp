#include "pipeline/context_compressor.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace quillfen::pipeline {
namespace {

// Where the first `limit` lines of text end (just past the line feed of line `limit`), how many
// of them end in "\r\n", and whether the text holds more than `limit` lines at all.
struct Prefix {
  std::size_t end = 0;
  std::size_t crlf_endings = 0;
  bool has_more = false;
};

Prefix scan_prefix(std::string_view text, std::uint64_t limit) {
  Prefix prefix;
  std::uint64_t lines = 0;
  std::size_t pos = 0;
  while (lines < limit && pos < text.size()) {
    const void* hit = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (hit == nullptr) {
      // A last line without a line ending: counted, and nothing follows it.
      pos = text.size();
      ++lines;
      break;
    }
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (lf > 0 && text[lf - 1] == '\r') ++prefix.crlf_endings;
    pos = lf + 1;
    ++lines;
  }
  prefix.end = pos;
  prefix.has_more = lines == limit && pos < text.size();
  return prefix;
}

}  // namespace

bool ContextCompressor::fits(std::string_view text) const {
  return !scan_prefix(text, config_.max_files_in_listing).has_more;
}

std::string ContextCompressor::compress(std::string_view text) const {
  const std::uint64_t limit = config_.max_files_in_listing;
  const Prefix prefix = scan_prefix(text, limit);
  if (!prefix.has_more) return std::string(text);

  // The rest is only counted: one line per line feed, plus an unterminated last line.
  const std::string_view rest = text.substr(prefix.end);
  const auto rest_lines = static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), '\n')) +
                          (rest.back() != '\n' ? 1 : 0);
  const std::uint64_t total = limit + rest_lines;

  fmt::memory_buffer marker;
  fmt::format_to(std::back_inserter(marker), "[Output truncated: {} lines -> showing first {}]\n",
                 total, limit);

  std::string out;
  out.reserve(marker.size() + prefix.end - prefix.crlf_endings);
  out.append(marker.data(), marker.size());
  const std::string_view head = text.substr(0, prefix.end);
  if (prefix.crlf_endings == 0) {
    out.append(head);  // every kept line already ends in a bare line feed
    return out;
  }
  // Kept lines are re-ended with a bare line feed, which drops the "\r" of "\r\n" endings.
  std::size_t pos = 0;
  while (pos < head.size()) {
    const std::size_t lf = head.find('\n', pos);
    std::size_t line_end = lf;
    if (line_end > pos && head[line_end - 1] == '\r') --line_end;
    out.append(head.substr(pos, line_end - pos));
    out.push_back('\n');
    pos = lf + 1;
  }
  return out;
}

}  // namespace quillfen::pipeline
