#include "images/ocr_secret_finder.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string>
#include <string_view>

namespace quillfen::images {
namespace {

using redaction::SecretScanner;

constexpr std::size_t min_random_word = 20;
constexpr double min_random_bits_per_char = 3.0;

// Where a painted part of a word goes: characters [begin, end) of its text.
struct WordPart {
  std::size_t word = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// One representative for each set of characters OCR takes for each other.
char confusion_class(char c) {
  switch (c) {
    case 'O':
    case 'o':
    case 'D':
      return '0';
    case 'l':
    case 'I':
    case 'i':
    case 'T':
    case '|':
    case '!':
      return '1';
    case 'S':
    case 's':
      return '5';
    case 'B':
      return '8';
    default:
      return c;
  }
}

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = confusion_class(c);
  return out;
}

// Key prefixes the text rules know, with the shortest body that follows them (a few
// characters less than the real one: OCR drops characters too).
struct KeyPrefix {
  std::string_view prefix;
  std::string_view kind;
  std::size_t min_body;
};
constexpr std::array<KeyPrefix, 19> key_prefixes = {{
    {"AKIA", "aws-access-key-id", 14},
    {"ASIA", "aws-access-key-id", 14},
    {"AIza", "google-api-key", 30},
    {"GOCSPX-", "google-oauth-client-secret", 24},
    {"ghp_", "github-token", 30},
    {"gho_", "github-token", 30},
    {"ghu_", "github-token", 30},
    {"ghs_", "github-token", 30},
    {"github_pat_", "github-token", 60},
    {"glpat-", "gitlab-token", 16},
    {"npm_", "npm-token", 30},
    {"xoxb-", "slack-token", 16},
    {"xoxp-", "slack-token", 16},
    {"sk_live_", "stripe-secret-key", 14},
    {"sk-ant-", "anthropic-api-key", 24},
    {"sk-proj-", "openai-api-key", 24},
    {"hf_", "huggingface-token", 28},
    {"gsk_", "groq-api-key", 44},
    {"SG.", "sendgrid-api-key", 50},
}};

bool is_key_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }

// Names that say their value is a secret.
constexpr std::array<std::string_view, 10> secret_names = {
    "secret", "password", "passwd", "pwd", "token", "apikey", "api_key", "api-key",
    "access_key", "private_key"};

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_secret_name(std::string_view name) {
  const std::string l = lowered(name);
  return std::any_of(secret_names.begin(), secret_names.end(),
                     [&](std::string_view s) { return l.find(s) != std::string::npos; });
}

std::string_view assignment_kind(std::string_view name) {
  const std::string l = lowered(name);
  if (l.find("aws") != std::string::npos && l.find("secret") != std::string::npos) {
    return "aws-secret-access-key";
  }
  if (l.find("pass") != std::string::npos || l.find("pwd") != std::string::npos) {
    return "password";
  }
  return "generic-secret";
}

double bits_per_char(std::string_view text) {
  std::array<int, 256> counts{};
  for (char c : text) ++counts[static_cast<unsigned char>(c)];
  double bits = 0;
  for (int n : counts) {
    if (n == 0) continue;
    const double p = static_cast<double>(n) / static_cast<double>(text.size());
    bits -= p * std::log2(p);
  }
  return bits;
}

// A run that looks like a key or hash rather than a word or a path.
bool looks_random(std::string_view run) {
  if (run.size() < min_random_word) return false;
  std::size_t letters = 0, digits = 0, separators = 0;
  for (char c : run) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      ++letters;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      ++digits;
    } else {
      ++separators;
    }
  }
  if (letters == 0 || digits < 2) return false;
  if (separators * 5 > run.size()) return false;  // paths and dashed names
  return bits_per_char(run) >= min_random_bits_per_char;
}

bool is_token_char(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-'; }

class Finder {
 public:
  Finder(const std::vector<OcrWord>& words, const SecretScanner& scanner, float threshold)
      : words_(words), scanner_(scanner), threshold_(threshold), painted_(words.size(), false) {}

  SecretPaint run() {
    scan_text();
    scan_assignments();
    for (std::size_t i = 0; i < words_.size(); ++i) {
      if (!trusted(i)) continue;
      scan_key_prefixes(i);
      scan_random_runs(i);
    }
    return std::move(out_);
  }

 private:
  bool trusted(std::size_t i) const { return words_[i].confidence >= threshold_; }

  // Paints characters [begin, end) of word `i`; a part of a word is estimated from its share of
  // the characters, widened by half a character on each side.
  void paint(std::size_t i, std::size_t begin, std::size_t end) {
    const OcrWord& w = words_[i];
    const std::size_t n = std::max<std::size_t>(w.text.size(), 1);
    begin = std::min(begin, n);
    end = std::clamp(end, begin, n);
    if (begin == end) return;
    const double char_width = static_cast<double>(w.box.width) / static_cast<double>(n);
    int left = w.box.left + static_cast<int>(std::floor(char_width * (begin - 0.5)));
    int right = w.box.left + static_cast<int>(std::ceil(char_width * (end + 0.5)));
    left = std::max(left, w.box.left);
    right = std::min(right, w.box.left + w.box.width);
    if (begin == 0) left = w.box.left;
    if (end == n) right = w.box.left + w.box.width;
    out_.boxes.push_back(PixelBox{left, w.box.top, std::max(right - left, 1), w.box.height});
    painted_[i] = true;
  }

  // The trusted words as text: words of a line joined by a space, lines by a line feed.
  void scan_text() {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;  // word index, start in text
    std::size_t line = SIZE_MAX;
    for (std::size_t i = 0; i < words_.size(); ++i) {
      if (!trusted(i)) continue;
      if (line != SIZE_MAX) text.push_back(words_[i].line == line ? ' ' : '\n');
      line = words_[i].line;
      ranges.emplace_back(i, text.size());
      text += words_[i].text;
    }
    for (const redaction::Finding& f : scanner_.find(text)) {
      bool any = false;
      for (const auto& [i, start] : ranges) {
        const std::size_t end = start + words_[i].text.size();
        if (end <= f.span.begin || start >= f.span.end) continue;
        paint(i, f.span.begin > start ? f.span.begin - start : 0,
              std::min(f.span.end, end) - start);
        any = true;
      }
      if (any) out_.summary.add(scanner_.rules().at(f.rule).kind);
    }
  }

  // NAME=VALUE, NAME= VALUE, NAME: VALUE, NAME = VALUE within one line, any confidence.
  void scan_assignments() {
    for (std::size_t i = 0; i < words_.size(); ++i) {
      const std::string& text = words_[i].text;
      const std::size_t sep = text.find_first_of("=:");
      std::string_view name = std::string_view(text).substr(0, sep);
      const bool lone_name = sep == std::string::npos;
      if (!is_secret_name(name)) continue;
      bool newly = false;
      if (!lone_name && sep + 1 < text.size() && has_value_char(text, sep + 1)) {
        newly |= paint_value(i, sep + 1, text.size());
      } else {
        std::size_t next = i + 1;
        if (lone_name) {
          // "NAME = VALUE" / "NAME : VALUE": the separator is a word of its own.
          if (next >= words_.size() || words_[next].line != words_[i].line ||
              !is_separator_word(words_[next].text)) {
            continue;
          }
          ++next;
        }
        if (next < words_.size() && words_[next].line == words_[i].line) {
          newly |= paint_value(next, 0, words_[next].text.size());
        }
      }
      if (newly) out_.summary.add(std::string(assignment_kind(name)));
    }
  }

  static bool is_separator_word(std::string_view w) { return w == "=" || w == ":" || w == ":="; }

  static bool has_value_char(std::string_view text, std::size_t from) {
    return std::any_of(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                       [](char c) { return is_alnum(c); });
  }

  // Paints a value unless it is already painted whole; true when this adds paint.
  bool paint_value(std::size_t i, std::size_t begin, std::size_t end) {
    if (painted_[i]) {
      // Already covered by a text match; add the whole value again, cheaply and surely.
      paint(i, begin, end);
      return false;
    }
    paint(i, begin, end);
    return true;
  }

  void scan_key_prefixes(std::size_t i) {
    const std::string& text = words_[i].text;
    const std::string f = folded(text);
    for (const KeyPrefix& key : key_prefixes) {
      const std::string prefix = folded(key.prefix);
      for (std::size_t at = f.find(prefix); at != std::string::npos; at = f.find(prefix, at + 1)) {
        if (at > 0 && is_alnum(text[at - 1])) continue;  // inside another word
        std::size_t end = at + prefix.size();
        while (end < text.size() && is_key_char(text[end])) ++end;
        if (end - at - prefix.size() < key.min_body) continue;
        const bool newly = !painted_[i];
        paint(i, at, end);
        if (newly) out_.summary.add(std::string(key.kind));
        return;
      }
    }
  }

  void scan_random_runs(std::size_t i) {
    const std::string& text = words_[i].text;
    std::size_t pos = 0;
    while (pos < text.size()) {
      while (pos < text.size() && !is_token_char(text[pos])) ++pos;
      std::size_t end = pos;
      while (end < text.size() && is_token_char(text[end])) ++end;
      // A NAME=VALUE word: judge the value on its own.
      std::string_view run = std::string_view(text).substr(pos, end - pos);
      const std::size_t eq = run.find('=');
      if (eq != std::string_view::npos && eq > 0 && eq + 1 < run.size() && run[eq + 1] != '=') {
        pos += eq + 1;
        continue;
      }
      if (looks_random(run)) {
        const bool newly = !painted_[i];
        paint(i, pos, end);
        if (newly) out_.summary.add("high-entropy-string");
      }
      pos = end;
    }
  }

  const std::vector<OcrWord>& words_;
  const SecretScanner& scanner_;
  float threshold_;
  std::vector<bool> painted_;
  SecretPaint out_;
};

}  // namespace

SecretPaint find_secret_words(const std::vector<OcrWord>& words, const SecretScanner& scanner,
                              float threshold) {
  return Finder(words, scanner, threshold).run();
}

}  // namespace quillfen::images
