#include "compression/line_references.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace quillfen::compression {
namespace {

constexpr std::size_t max_path_bytes = 512;
constexpr std::size_t max_number_digits = 9;  // no pasted file has a billion lines

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_letter(c); }

bool is_path_char(char c) {
  return is_alnum(c) || c == '_' || c == '.' || c == '-' || c == '/' || c == '\\' || c == '+' ||
         c == '@' || c == '~' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Reads a number at pos; returns its digit count (0 when there is none).
std::size_t read_number(std::string_view text, std::size_t pos, std::uint64_t& value) {
  value = 0;
  std::size_t i = pos;
  while (i < text.size() && is_digit(text[i]) && i - pos < max_number_digits) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    ++i;
  }
  if (i < text.size() && is_digit(text[i])) return 0;  // too long to be a line number
  return i - pos;
}

// The path that ends just before `end`, if it ends in a file extension ("x.py", "a/b.java").
std::string_view path_before(std::string_view text, std::size_t end) {
  std::size_t begin = end;
  while (begin > 0 && end - begin < max_path_bytes && is_path_char(text[begin - 1])) --begin;
  const std::string_view path = text.substr(begin, end - begin);
  const std::string_view name = file_name_of(path);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  for (std::size_t i = dot + 1; i < name.size(); ++i) {
    if (!is_alnum(name[i]) && name[i] != '_') return {};
  }
  return path;
}

// An optional range end after a number: "-20", "–20", " to 20", "-L20".
std::uint64_t range_end(std::string_view text, std::size_t pos, std::uint64_t first) {
  std::size_t i = pos;
  if (text.substr(i).starts_with(" to ")) {
    i += 4;
  } else if (i < text.size() && text[i] == '-') {
    ++i;
    if (i < text.size() && text[i] == 'L') ++i;
  } else {
    return first;
  }
  std::uint64_t last = 0;
  if (read_number(text, i, last) == 0 || last < first) return first;
  return last;
}

bool word_at(std::string_view text, std::size_t pos, std::string_view lower_word) {
  if (pos + lower_word.size() > text.size()) return false;
  for (std::size_t k = 0; k < lower_word.size(); ++k) {
    char c = text[pos + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[k]) return false;
  }
  return pos == 0 || !is_alnum(text[pos - 1]);
}

class ReferenceFinder {
 public:
  explicit ReferenceFinder(std::string_view text) : text_(text) {}

  // Each kind of reference hinges on a byte or a word: ':' or '(' before a line number, '#'
  // of "#L150", and "ine" of "line" in any letter case. Sixteen positions are tested at once
  // (GCC vector extensions, portable to every target GCC and Clang support); only blocks with
  // a hit are looked at byte by byte. The hits are sorted at the end.
  std::vector<LineReference> find() && {
    using Bytes = unsigned char __attribute__((vector_size(16)));
    constexpr std::size_t width = sizeof(Bytes);
    const std::size_t n = text_.size();
    std::size_t i = 0;
    for (; i + width + 2 <= n; i += width) {
      Bytes a, b, c;
      std::memcpy(&a, text_.data() + i, width);
      std::memcpy(&b, text_.data() + i + 1, width);
      std::memcpy(&c, text_.data() + i + 2, width);
      const Bytes hits = (a == ':') | (a == '(') | (a == '#') |
                         (((a | 0x20) == 'i') & ((b | 0x20) == 'n') & ((c | 0x20) == 'e'));
      std::uint64_t halves[2];
      std::memcpy(halves, &hits, sizeof halves);
      if ((halves[0] | halves[1]) == 0) continue;
      for (std::size_t k = 0; k < width; ++k) {
        if (hits[k] != 0) visit(i + k);
      }
    }
    for (; i < n; ++i) visit(i);
    std::sort(refs_.begin(), refs_.end(), line_order);
    refs_.erase(std::unique(refs_.begin(), refs_.end()), refs_.end());
    return std::move(refs_);
  }

 private:
  void visit(std::size_t i) {
    const char c = text_[i];
    if (c == ':' || c == '(') {
      after_separator(i);
    } else if (c == '#') {
      anchor(i);
    } else if (i > 0 && (c == 'i' || c == 'I') && (text_[i - 1] == 'l' || text_[i - 1] == 'L') &&
               word_at(text_, i - 1, "line")) {
      line_word(i - 1);
    }
  }

  void after_separator(std::size_t i) {
    if (i + 1 < text_.size() && is_digit(text_[i + 1])) path_and_number(i);
  }

  void add(std::string_view path, std::uint64_t first, std::uint64_t last) {
    if (first == 0) return;
    refs_.push_back(LineReference{std::string(file_name_of(path)), first, last});
  }

  // "app.py:150", "Main.java:42)", "server.js:17:5", "Foo.cs(12,5)".
  void path_and_number(std::size_t sep) {
    const std::string_view path = path_before(text_, sep);
    if (path.empty()) return;
    std::uint64_t n = 0;
    const std::size_t digits = read_number(text_, sep + 1, n);
    if (digits == 0) return;
    add(path, n, range_end(text_, sep + 1 + digits, n));
  }

  // "app.py#L150" or "app.py#L150-L160".
  void anchor(std::size_t hash) {
    if (hash + 2 >= text_.size() || text_[hash + 1] != 'L') return;
    std::uint64_t n = 0;
    const std::size_t digits = read_number(text_, hash + 2, n);
    if (digits == 0) return;
    add(path_before(text_, hash), n, range_end(text_, hash + 2 + digits, n));
  }

  // "line 150", "lines 10-20", "Line 150": with the file of a Python frame before it
  // (File "x.py", line 150) when there is one.
  void line_word(std::size_t at) {
    std::size_t i = at + 4;
    if (i < text_.size() && (text_[i] == 's' || text_[i] == 'S')) ++i;
    if (i >= text_.size() || (text_[i] != ' ' && text_[i] != '\t')) return;
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
    std::uint64_t n = 0;
    const std::size_t digits = read_number(text_, i, n);
    if (digits == 0) return;
    add(python_frame_file(at), n, range_end(text_, i + digits, n));
  }

  // The quoted path of `File "x.py", ` just before a "line" word.
  std::string_view python_frame_file(std::size_t line_at) const {
    const std::string_view before = text_.substr(0, line_at);
    if (!before.ends_with("\", ")) return {};
    const std::size_t close = before.size() - 3;
    const std::size_t from = close > max_path_bytes ? close - max_path_bytes : 0;
    const std::string_view window = before.substr(from, close - from);
    const std::size_t open = window.rfind('"');
    if (open == std::string_view::npos) return {};
    return window.substr(open + 1);
  }

  std::string_view text_;
  std::vector<LineReference> refs_;
};

}  // namespace

bool line_order(const LineReference& a, const LineReference& b) {
  return std::tie(a.first, a.last, a.file) < std::tie(b.first, b.last, b.file);
}

std::string_view file_name_of(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<LineReference> find_line_references(std::string_view text) {
  return ReferenceFinder(text).find();
}

void merge_line_references(std::vector<LineReference>& into, std::vector<LineReference> more) {
  if (more.empty()) return;
  into.insert(into.end(), std::make_move_iterator(more.begin()),
              std::make_move_iterator(more.end()));
  std::sort(into.begin(), into.end(), line_order);
  into.erase(std::unique(into.begin(), into.end()), into.end());
}

}  // namespace quillfen::compression
