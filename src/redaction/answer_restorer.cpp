#include "redaction/answer_restorer.hpp"

#include <algorithm>

#include "redaction/answer_strings.hpp"
#include "types/json_text.hpp"

namespace quillfen::redaction {
namespace {

constexpr std::string_view placeholder_start = "[REDACTED:";

// `text` as the body of a JSON string literal, `depth` times over.
std::string escaped(std::string_view text, int depth) {
  std::string value(text);
  for (int i = 0; i < depth; ++i) {
    std::string literal;
    types::append_json_string(literal, value);
    value = literal.substr(1, literal.size() - 2);
  }
  return value;
}

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character of a text written as a JSON string body `depth` times over, read at `pos` of
// the raw bytes: the character (non-ASCII ones as one byte 0x80: a placeholder has none), where
// the next one starts, and whether it was written as a \u escape (so that, one level up, a
// backslash written "\u005c" starts no escape: no encoder writes one that way).
struct Char {
  int c = 0;
  std::size_t next = 0;
  bool unicode_escape = false;
};
constexpr int no_char = -1;  // the text ends inside an escape

Char char_at(std::string_view raw, std::size_t pos, int depth) {
  if (depth == 0) return {static_cast<unsigned char>(raw[pos]), pos + 1, false};
  const Char first = char_at(raw, pos, depth - 1);
  if (first.c != '\\' || first.unicode_escape) return first;
  if (first.next >= raw.size()) return {no_char, pos, false};
  const Char kind = char_at(raw, first.next, depth - 1);
  const Char backslash{'\\', first.next, false};  // not an escape after all
  switch (kind.c) {
    case no_char:
      return kind;
    case '"':
    case '\\':
    case '/':
      return {kind.c, kind.next, false};
    case 'b':
      return {'\b', kind.next, false};
    case 'f':
      return {'\f', kind.next, false};
    case 'n':
      return {'\n', kind.next, false};
    case 'r':
      return {'\r', kind.next, false};
    case 't':
      return {'\t', kind.next, false};
    case 'u': {
      int value = 0;
      std::size_t at = kind.next;
      for (int i = 0; i < 4; ++i) {
        if (at >= raw.size()) return {no_char, pos, false};
        const Char digit = char_at(raw, at, depth - 1);
        if (digit.c == no_char) return digit;
        const int v = hex_value(digit.c);
        if (v < 0) return backslash;
        value = value * 16 + v;
        at = digit.next;
      }
      return {value < 0x80 ? value : 0x80, at, true};
    }
    default:
      return backslash;
  }
}

std::size_t restore(std::string_view raw, int depth, const PlaceholderTable& table,
                    std::string& out, std::size_t* held) {
  if (held != nullptr) *held = 0;
  if (table.empty() || !may_hold_placeholder(raw)) {
    out.append(raw);
    return 0;
  }
  const std::size_t longest = table.longest_placeholder();
  std::size_t restored = 0;
  std::size_t copied = 0;
  std::size_t pos = 0;
  std::string text;  // the characters of what may be a placeholder
  // Without \u escapes a placeholder's characters are written as they are (none of them needs
  // another escape): whole, or begun at the end.
  const bool as_written = raw.find("\\u") == std::string_view::npos;
  while (pos < raw.size()) {
    if (as_written) {
      pos = raw.find(placeholder_start, pos);
      if (pos == std::string_view::npos) break;
    } else if (raw[pos] != '[' && raw[pos] != '\\') {  // only a bracket, escaped or not, starts one
      ++pos;
      continue;
    } else if (depth == 1 && raw[pos] == '\\' && pos + 1 < raw.size() && raw[pos + 1] != 'u') {
      pos += 2;  // "\n", "\"", ...: no bracket
      continue;
    }
    const Char open = char_at(raw, pos, depth);
    if (open.c != '[') {
      pos = open.c == no_char ? pos + 1 : open.next;
      continue;
    }
    text.assign(1, '[');
    std::size_t at = open.next;
    bool at_end = false;
    while (text.size() < longest) {
      if (at >= raw.size()) {
        at_end = true;
        break;
      }
      const Char c = char_at(raw, at, depth);
      if (c.c == no_char) break;
      text.push_back(static_cast<char>(c.c));
      at = c.next;
      if (c.c == ']') break;
      if (text.size() <= placeholder_start.size() &&
          text.back() != placeholder_start[text.size() - 1]) {
        break;
      }
    }
    if (text.back() == ']') {
      if (const std::string* secret = table.secret_for(text)) {
        out.append(raw.substr(copied, pos - copied));
        out.append(escaped(*secret, depth));
        ++restored;
        pos = copied = at;
        continue;
      }
    } else if (at_end && held != nullptr && table.pending_prefix_length(text) == text.size()) {
      out.append(raw.substr(copied, pos - copied));
      *held = raw.size() - pos;
      return restored;
    }
    pos = open.next;  // not one of ours: look again after its bracket
  }
  if (as_written && held != nullptr) {
    // Shorter than "[REDACTED:" it was not looked for: a restored placeholder ends in ']', which
    // no pending one holds, so this starts after the last one.
    const std::size_t end = std::max(copied, raw.size() - table.pending_prefix_length(raw));
    *held = raw.size() - end;
    out.append(raw.substr(copied, end - copied));
    return restored;
  }
  out.append(raw.substr(copied));
  return restored;
}

}  // namespace

bool may_hold_placeholder(std::string_view escaped) {
  return escaped.find('[') != std::string_view::npos ||
         escaped.find("\\u") != std::string_view::npos;
}

std::size_t restore_placeholders(std::string_view escaped, int depth, const PlaceholderTable& table,
                                 std::string& out) {
  return restore(escaped, depth, table, out, nullptr);
}

std::size_t restore_placeholders_holding(std::string_view escaped, int depth,
                                         const PlaceholderTable& table, std::string& out,
                                         std::size_t& held) {
  return restore(escaped, depth, table, out, &held);
}

std::optional<std::string> restore_json_answer(std::string_view body, const PlaceholderTable& table,
                                               std::size_t& restored) {
  restored = 0;
  if (table.empty() || !may_hold_placeholder(body)) return std::nullopt;
  std::string out;
  std::size_t copied = 0;
  AnswerStrings strings(body);
  while (const auto stop = strings.next()) {
    if (*stop != AnswerStrings::Stop::String) continue;
    const std::string_view raw = body.substr(strings.begin(), strings.end() - strings.begin());
    if (!may_hold_placeholder(raw)) continue;
    std::string replaced;
    const std::size_t n = restore_placeholders(raw, strings.escape_depth(), table, replaced);
    if (n == 0) continue;
    out.append(body.substr(copied, strings.begin() - copied));
    out.append(replaced);
    copied = strings.end();
    restored += n;
  }
  if (restored == 0) return std::nullopt;
  out.append(body.substr(copied));
  return out;
}

}  // namespace quillfen::redaction
