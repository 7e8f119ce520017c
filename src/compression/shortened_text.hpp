// The output of compression as it is written: copies of the message's own lines, byte for
// byte with their endings, and marker lines. Shared by the shorteners.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "compression/text_lines.hpp"

namespace quillfen::compression {

class ShortenedText {
 public:
  ShortenedText(std::string_view text, const std::vector<Line>& lines, std::string& out)
      : text_(text), lines_(lines), out_(out) {}

  std::string_view text() const { return text_; }
  const std::vector<Line>& lines() const { return lines_; }
  std::string_view line(std::size_t i) const { return content_of(text_, lines_[i]); }
  std::string_view ending(std::size_t i) const { return ending_of(text_, lines_[i]); }

  // Lines [begin, end) as written.
  void copy_lines(std::size_t begin, std::size_t end) {
    if (begin >= end) return;
    out_.append(text_.substr(lines_[begin].begin, lines_[end - 1].next - lines_[begin].begin));
  }

  // A marker line "[Output truncated: ...]" ended like line `ending_from`, so that a message
  // written with "\r\n" keeps them and an unterminated last line stays unterminated.
  template <typename... Args>
  void marker(std::size_t ending_from, fmt::format_string<Args...> format, Args&&... args) {
    out_.append("[Output truncated: ");
    fmt::format_to(std::back_inserter(out_), format, std::forward<Args>(args)...);
    out_.push_back(']');
    out_.append(ending(ending_from));
  }

  void append(std::string_view bytes) { out_.append(bytes); }
  std::size_t size() const { return out_.size(); }

 private:
  std::string_view text_;
  const std::vector<Line>& lines_;
  std::string& out_;
};

}  // namespace quillfen::compression
