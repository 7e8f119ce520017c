#include "redaction/placeholder_table.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quillfen::redaction {

std::string PlaceholderTable::placeholder(std::string_view kind, std::string_view secret) {
  auto found = numbers_.find(secret);
  if (found == numbers_.end()) {
    found = numbers_.emplace(std::string(secret), static_cast<unsigned>(numbers_.size() + 1)).first;
  }
  std::string text = fmt::format("[REDACTED:{}#{}]", kind, found->second);
  longest_placeholder_ = std::max(longest_placeholder_, text.size());
  secrets_.emplace(text, std::string(secret));
  return text;
}

const std::string* PlaceholderTable::secret_for(std::string_view placeholder) const {
  const auto found = secrets_.find(placeholder);
  return found == secrets_.end() ? nullptr : &found->second;
}

std::size_t PlaceholderTable::pending_prefix_length(std::string_view text) const {
  // Only a suffix starting with '[' can begin a placeholder; the longest candidate is one
  // byte shorter than the longest placeholder.
  const std::size_t window =
      std::min(text.size(), longest_placeholder_ == 0 ? 0 : longest_placeholder_ - 1);
  for (std::size_t start = text.size() - window; start < text.size(); ++start) {
    if (text[start] != '[') continue;
    const std::string_view suffix = text.substr(start);
    // The placeholders sharing this prefix sort right at or after it.
    const auto next = secrets_.lower_bound(suffix);
    if (next != secrets_.end() && next->first.size() > suffix.size() &&
        std::string_view(next->first).starts_with(suffix)) {
      return text.size() - start;
    }
  }
  return 0;
}

}  // namespace quillfen::redaction
