#include "compression/line_classifier.hpp"

#include <algorithm>
#include <array>

namespace quillfen::compression {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_word_char(char c) { return is_digit(c) || is_ascii_letter(c) || c == '_'; }
// Bytes of a multi-byte UTF-8 character count as letters: names and prose in other scripts.
bool is_non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Up to three leading spaces, as Markdown allows before a fence.
std::size_t fence_indent(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && i < 4 && line[i] == ' ') ++i;
  return i;
}

std::size_t run_of(std::string_view s, std::size_t from, char c) {
  std::size_t i = from;
  while (i < s.size() && s[i] == c) ++i;
  return i - from;
}

// ---- Listing helpers ----

// A character of an ordinary file name: letters, digits, '_', '.', '-', '~' and the directory
// separator.
bool is_name_char(char c) {
  return is_word_char(c) || is_non_ascii(c) || c == '.' || c == '-' || c == '/' || c == '~';
}

// Characters that also occur in real paths (node_modules/@types, c++/, 100%/, #tmp#) but mostly
// in data: dependency pins ("pkg@1.2"), addresses ("a@b.org"), URL-encoded or numbered values.
// Only a path with a directory part may hold them.
bool is_rare_path_char(char c) { return c == '+' || c == '@' || c == '%' || c == '#'; }

// A path with no blanks: ls -1, find, git ls-files. Strong when it has a directory part, a
// file extension (a last dot followed by a letter: "app.py", not "1.2.0" or "3.5ms") or is a
// dot file; weak when it is one bare word. ',' and '=' never appear: a line holding them is a
// row of data (CSV cells, "name==1.2.0" pins, KEY=value), not a listing entry.
EntryStrength classify_bare_path(std::string_view s) {
  if (s.empty()) return EntryStrength::None;
  if (s == "." || s == "..") return EntryStrength::Strong;  // find's and tree's first line
  // ls -F marks executables, links and sockets with a trailing character.
  if (s.size() > 1 && (s.back() == '*' || s.back() == '@' || s.back() == '|')) s.remove_suffix(1);
  const bool directory = s.find('/') != std::string_view::npos;
  bool letter = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (is_rare_path_char(c)) {
      if (!directory) return EntryStrength::None;
      // A scope ("@types") starts a path component; "@" inside one is a version pin.
      if (c == '@' && i != 0 && s[i - 1] != '/') return EntryStrength::None;
      continue;
    }
    if (!is_name_char(c)) return EntryStrength::None;
    if (is_ascii_letter(c) || is_non_ascii(c)) letter = true;
  }
  if (!letter) return EntryStrength::None;  // numbers, rules, punctuation
  if (directory) return EntryStrength::Strong;
  const std::size_t dot = s.rfind('.');
  const bool extension = dot != std::string_view::npos && dot + 1 < s.size() &&
                         (is_ascii_letter(s[dot + 1]) || s[dot + 1] == '_');
  return extension ? EntryStrength::Strong : EntryStrength::Weak;
}

// A size as du -h or ls -lh writes it: digits, maybe a fraction, maybe a unit letter.
bool is_size_token(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i == 0) return false;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    const std::size_t start = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start) return false;
  }
  if (i < s.size() && std::string_view("BKMGTPE").find(s[i]) != std::string_view::npos) ++i;
  if (i < s.size() && s[i] == 'i') ++i;  // KiB style
  if (i < s.size() && s[i] == 'B') ++i;
  return i == s.size();
}

// "drwxr-xr-x", "-rw-r--r--@", "lrwxrwxrwx.": the mode column of ls -l.
bool is_mode_token(std::string_view s) {
  if (s.size() != 10 && s.size() != 11) return false;
  if (std::string_view("-dlcbpsD").find(s[0]) == std::string_view::npos) return false;
  for (std::size_t i = 1; i < 10; ++i) {
    if (std::string_view("rwxsStT-").find(s[i]) == std::string_view::npos) return false;
  }
  return s.size() == 10 || s[10] == '.' || s[10] == '+' || s[10] == '@';
}

bool is_month(std::string_view s) {
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (auto m : months) {
    if (s == m) return true;
  }
  return false;
}

// "12:34", "12:34:56", "12:34:56.123456789".
bool is_clock(std::string_view s) {
  if (s.size() < 5 || !is_digit(s[0]) || !is_digit(s[1]) || s[2] != ':' || !is_digit(s[3]) ||
      !is_digit(s[4])) {
    return false;
  }
  for (std::size_t i = 5; i < s.size(); ++i) {
    if (!is_digit(s[i]) && s[i] != ':' && s[i] != '.') return false;
  }
  return true;
}

// "2024-03-05" (ls --time-style=long-iso or full-iso).
bool is_iso_date(std::string_view s) {
  return s.size() == 10 && all_digits(s.substr(0, 4)) && s[4] == '-' &&
         all_digits(s.substr(5, 2)) && s[7] == '-' && all_digits(s.substr(8, 2));
}

// "+0000", "-0530": full-iso's zone.
bool is_zone(std::string_view s) {
  return s.size() == 5 && (s[0] == '+' || s[0] == '-') && all_digits(s.substr(1));
}

// Blank-separated tokens of a line with their offsets, read one at a time.
struct Token {
  std::size_t lead = 0;  // where the blanks before it start
  std::size_t begin = 0;
  std::size_t end = 0;
};

class Tokens {
 public:
  explicit Tokens(std::string_view line, std::size_t from = 0) : line_(line), pos_(from) {}
  std::optional<Token> next() {
    Token t;
    t.lead = pos_;
    while (pos_ < line_.size() && is_blank(line_[pos_])) ++pos_;
    if (pos_ == line_.size()) return std::nullopt;
    t.begin = pos_;
    while (pos_ < line_.size() && !is_blank(line_[pos_])) ++pos_;
    t.end = pos_;
    return t;
  }
  std::size_t position() const { return pos_; }

 private:
  std::string_view line_;
  std::size_t pos_;
};

// An ls -l row: mode, links, owner, [group], size, date, name. The date is found by its shape
// (a month name with a day and a time or year, or an ISO date with a time), so rows with or
// without the group column and with -h sizes are read alike.
ListingEntry classify_long_format(std::string_view line) {
  ListingEntry none;
  Tokens tokens(line);
  auto mode = tokens.next();
  if (!mode || mode->begin != 0 || !is_mode_token(line.substr(0, mode->end))) return none;
  std::array<Token, 4> before_date{};
  std::size_t count = 0;
  auto text = [&](const Token& t) { return line.substr(t.begin, t.end - t.begin); };
  for (;;) {
    auto t = tokens.next();
    if (!t) return none;
    const std::string_view word = text(*t);
    const bool month = is_month(word);
    const bool iso = is_iso_date(word);
    if ((month || iso) && count >= 3) {
      ListingEntry entry;
      entry.strength = EntryStrength::Strong;
      entry.long_format = true;
      const Token& size = before_date[count - 1];
      if (!is_size_token(text(size)) || !all_digits(text(before_date[0]))) return none;
      entry.size_begin = size.lead;
      entry.size_end = size.end;
      entry.date_begin = t->lead;
      if (month) {
        auto day = tokens.next();
        auto when = tokens.next();
        if (!day || !when || !all_digits(text(*day)) || text(*day).size() > 2) return none;
        const std::string_view w = text(*when);
        if (!is_clock(w) && !(w.size() == 4 && all_digits(w))) return none;
        entry.date_end = when->end;
      } else {
        auto when = tokens.next();
        if (!when || !is_clock(text(*when))) return none;
        entry.date_end = when->end;
        Tokens peek(line, when->end);
        if (auto zone = peek.next(); zone && is_zone(text(*zone))) entry.date_end = zone->end;
      }
      Tokens rest(line, entry.date_end);
      if (!rest.next()) return none;  // no name after the date
      return entry;
    }
    if (count == before_date.size()) return none;
    before_date[count++] = *t;
  }
}

// du: a size, a tab, one path. The path must look like one (a directory part, an extension,
// "."): a table whose first column is a number ("12\tNorth\t4.5") is data, not du output.
bool is_du_row(std::string_view line) {
  if (line.empty() || !is_digit(line[0])) return false;
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos || tab == 0 || !is_size_token(line.substr(0, tab))) {
    return false;
  }
  const std::string_view path = line.substr(tab + 1);
  if (path.empty() || is_blank(path.front()) || path.find('\t') != std::string_view::npos) {
    return false;
  }
  return path.find('/') != std::string_view::npos ||
         classify_bare_path(path) == EntryStrength::Strong;
}

// git status --short: two status letters, a blank, a path ("R  old -> new" for renames).
bool is_git_status_row(std::string_view line) {
  if (line.size() < 4 || line[2] != ' ' || is_blank(line[3])) return false;
  constexpr std::string_view codes = " MTADRCU?!";
  if (codes.find(line[0]) == std::string_view::npos ||
      codes.find(line[1]) == std::string_view::npos) {
    return false;
  }
  if (line[0] == ' ' && line[1] == ' ') return false;
  if ((line[0] == '?') != (line[1] == '?') || (line[0] == '!') != (line[1] == '!')) return false;
  std::string_view path = line.substr(3);
  if (const auto arrow = path.find(" -> "); arrow != std::string_view::npos) {
    return classify_bare_path(path.substr(0, arrow)) != EntryStrength::None &&
           classify_bare_path(path.substr(arrow + 4)) != EntryStrength::None;
  }
  return classify_bare_path(path) != EntryStrength::None;
}

bool starts_with_at(std::string_view s, std::size_t at, std::string_view prefix) {
  return s.size() >= at + prefix.size() && s.compare(at, prefix.size(), prefix) == 0;
}

// A blank as tree writes it: a space or a no-break space.
std::size_t tree_blank(std::string_view s, std::size_t at) {
  if (starts_with_at(s, at, " ")) return 1;
  if (starts_with_at(s, at, "\xC2\xA0")) return 2;
  return 0;
}

// Where the name starts in a tree row ("│   ├── name", "|-- name", "    └── name"), or 0.
std::size_t tree_prefix_length(std::string_view s) {
  std::size_t at = 0;
  for (;;) {
    // A connector ends the prefix.
    std::size_t c = 0;
    if (starts_with_at(s, at, "\xE2\x94\x9C") || starts_with_at(s, at, "\xE2\x94\x94"))
      c = 3;
    else if (starts_with_at(s, at, "|") || starts_with_at(s, at, "`") ||
             starts_with_at(s, at, "+") || starts_with_at(s, at, "\\"))
      c = 1;
    if (c != 0) {
      std::size_t p = at + c;
      if (starts_with_at(s, p, "\xE2\x94\x80\xE2\x94\x80")) {
        p += 6;
      } else if (starts_with_at(s, p, "--")) {
        p += 2;
      } else {
        p = 0;
      }
      if (p != 0) {
        const std::size_t blank = tree_blank(s, p);
        if (blank != 0) return p + blank;
      }
    }
    // An indentation unit: a vertical bar and three blanks, or four blanks.
    std::size_t p = at;
    if (starts_with_at(s, p, "\xE2\x94\x82"))
      p += 3;
    else if (starts_with_at(s, p, "|"))
      p += 1;
    else if (std::size_t b = tree_blank(s, p); b != 0)
      p += b;
    else
      return 0;
    for (int i = 0; i < 3; ++i) {
      const std::size_t b = tree_blank(s, p);
      if (b == 0) return 0;
      p += b;
    }
    at = p;
  }
}

}  // namespace

// ---- Fences ----

std::optional<FenceOpening> fence_opening(std::string_view line) {
  const std::size_t indent = fence_indent(line);
  if (indent > 3 || indent == line.size()) return std::nullopt;
  const char mark = line[indent];
  if (mark != '`' && mark != '~') return std::nullopt;
  const std::size_t length = run_of(line, indent, mark);
  if (length < 3) return std::nullopt;
  const std::string_view info = trim(line.substr(indent + length));
  if (mark == '`' && info.find('`') != std::string_view::npos) return std::nullopt;
  return FenceOpening{mark, length, info};
}

std::size_t fence_closing_length(std::string_view line, char mark) {
  const std::size_t indent = fence_indent(line);
  if (indent > 3) return 0;
  const std::size_t length = run_of(line, indent, mark);
  if (length < 3) return 0;
  for (std::size_t i = indent + length; i < line.size(); ++i) {
    if (!is_blank(line[i])) return 0;
  }
  return length;
}

// ---- Tags ----

namespace {

std::optional<std::size_t> tag_index(std::string_view name) {
  for (std::size_t i = 0; i < file_tag_count; ++i) {
    if (file_tag_names[i] == name) return i;
  }
  return std::nullopt;
}

// The value of attr="..." or attr='...' in a tag's attribute text.
std::string_view attribute(std::string_view attrs, std::string_view name) {
  std::size_t pos = 0;
  while ((pos = attrs.find(name, pos)) != std::string_view::npos) {
    const bool starts_word = pos == 0 || is_blank(attrs[pos - 1]);
    std::size_t p = pos + name.size();
    pos = p;
    if (!starts_word || p + 1 >= attrs.size() || attrs[p] != '=') continue;
    const char quote = attrs[p + 1];
    if (quote != '"' && quote != '\'') continue;
    const std::size_t close = attrs.find(quote, p + 2);
    if (close == std::string_view::npos) return {};
    return attrs.substr(p + 2, close - p - 2);
  }
  return {};
}

}  // namespace

std::optional<FileTagOpening> file_tag_opening(std::string_view line) {
  const std::string_view s = trim(line);
  if (s.size() < 3 || s.front() != '<' || s.back() != '>' || s[s.size() - 2] == '/') {
    return std::nullopt;
  }
  std::size_t i = 1;
  while (i < s.size() && (is_ascii_letter(s[i]) || s[i] == '_')) ++i;
  const auto tag = tag_index(s.substr(1, i - 1));
  if (!tag) return std::nullopt;
  if (s[i] != '>' && !is_blank(s[i])) return std::nullopt;
  const std::string_view attrs = s.substr(i, s.size() - 1 - i);
  if (attrs.find('>') != std::string_view::npos) return std::nullopt;  // content on the line
  FileTagOpening opening{*tag, {}};
  for (std::string_view name : {"path", "filename", "file", "name"}) {
    opening.path = attribute(attrs, name);
    if (!opening.path.empty()) break;
  }
  return opening;
}

std::optional<std::size_t> file_tag_closing(std::string_view line) {
  const std::string_view s = trim(line);
  if (s.size() < 4 || s[0] != '<' || s[1] != '/' || s.back() != '>') return std::nullopt;
  return tag_index(s.substr(2, s.size() - 3));
}

// ---- Listings ----

ListingEntry classify_listing_entry(std::string_view line) {
  ListingEntry entry;
  if (line.empty() || is_blank(line.front())) {
    // Indented lines are code or prose; only tree rows and git status rows (" M path") may
    // start with blanks.
    if (is_git_status_row(line)) {
      entry.strength = EntryStrength::Strong;
    } else if (const std::size_t name = tree_prefix_length(line);
               name != 0 && name < line.size() && !is_blank(line[name])) {
      entry.strength = EntryStrength::Strong;
    }
    return entry;
  }
  if (line.size() >= 10 && is_mode_token(line.substr(0, std::min(line.find(' '), line.size())))) {
    return classify_long_format(line);
  }
  if (const std::size_t name = tree_prefix_length(line); name != 0) {
    if (name < line.size() && !is_blank(line[name])) entry.strength = EntryStrength::Strong;
    return entry;
  }
  if (line.starts_with("total ") && is_size_token(line.substr(6))) {
    entry.strength = EntryStrength::Strong;  // the first row of ls -l
    return entry;
  }
  if (is_du_row(line) || is_git_status_row(line)) {
    entry.strength = EntryStrength::Strong;
    return entry;
  }
  entry.strength = classify_bare_path(line);
  return entry;
}

// ---- Repetition ----

LineCounts normalize_numbers(std::string_view line, std::string& out) {
  // The normalized form is never longer than the line: written through a pointer into a buffer
  // sized once, as this runs on every prose line.
  out.resize(line.size());
  char* w = out.data();
  LineCounts counts;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (!is_word_char(c)) {
      if (is_non_ascii(c)) ++counts.letters;
      *w++ = c;
      ++i;
      continue;
    }
    // A word: a number when it is hexadecimal with a digit in it (or 0x...), otherwise its
    // digit runs are numbers within it ("01T12", "12ms").
    std::size_t end = i;
    bool hex = true;
    bool digit = false;
    while (end < line.size() && is_word_char(line[end])) {
      hex = hex && is_hex_digit(line[end]);
      digit = digit || is_digit(line[end]);
      ++end;
    }
    const std::string_view word = line.substr(i, end - i);
    bool prefixed_hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    for (std::size_t k = 2; prefixed_hex && k < word.size(); ++k) {
      prefixed_hex = is_hex_digit(word[k]);
    }
    if ((hex && digit) || prefixed_hex) {
      *w++ = '#';
      ++counts.numbers;
    } else {
      for (std::size_t k = 0; k < word.size();) {
        if (is_digit(word[k])) {
          while (k < word.size() && is_digit(word[k])) ++k;
          *w++ = '#';
          ++counts.numbers;
        } else {
          if (is_ascii_letter(word[k])) ++counts.letters;
          *w++ = word[k];
          ++k;
        }
      }
    }
    i = end;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return counts;
}

bool is_table_row(std::string_view line) {
  const std::string_view s = trim(line);
  if (s.starts_with('|')) return true;
  std::size_t tabs = 0;
  std::size_t commas = 0;
  for (char c : s) {
    tabs += c == '\t' ? 1 : 0;
    commas += c == ',' ? 1 : 0;
  }
  if (tabs >= 2) return true;
  if (commas < 2) return false;
  // Comma-separated values: a row when most of its cells are numbers.
  std::size_t cells = 0;
  std::size_t numeric = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != ',') continue;
    std::string_view cell = trim(s.substr(start, i - start));
    ++cells;
    if (!cell.empty() && (is_digit(cell[0]) || ((cell[0] == '-' || cell[0] == '.') &&
                                                cell.size() > 1 && is_digit(cell[1])))) {
      ++numeric;
    }
    start = i + 1;
  }
  return cells >= 3 && numeric * 2 >= cells;
}

// ---- Line numbers ----

std::optional<std::uint64_t> line_number_prefix(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  const std::size_t start = i;
  std::uint64_t n = 0;
  while (i < line.size() && is_digit(line[i]) && i - start < 9) n = n * 10 + (line[i++] - '0');
  if (i == start || i == line.size()) return std::nullopt;
  const std::string_view rest = line.substr(i);
  if (rest[0] == '\t' || rest[0] == '|' || rest.starts_with(": ") || rest == ":" ||
      rest.starts_with("\xE2\x86\x92") || rest.starts_with(" |")) {
    return n;
  }
  return std::nullopt;
}

}  // namespace quillfen::compression
