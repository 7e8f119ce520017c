#include "redaction/rule_set.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "redaction/text_checks.hpp"

namespace quillfen::redaction {
namespace {

using Check = std::optional<Span>;

constexpr std::size_t max_value_bytes = 256;
constexpr std::size_t max_key_bytes = 64;
constexpr std::size_t max_pem_bytes = 64 * 1024;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_key_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }

bool is_space(char c) { return c == ' ' || c == '\t'; }

// ---- Tokens with a known prefix ----

// Where a run of token characters ends once the full stops at its end are left out. No token
// format ends with a dot, but a sentence does: "use glpat-....", and the dot is the writer's.
std::size_t without_trailing_dots(std::string_view text, std::size_t begin, std::size_t end) {
  while (end > begin && text[end - 1] == '.') --end;
  return end;
}

// A token that starts with the matched prefix (`prefix_len` characters), followed by a body of
// `body` characters whose length lies in [min_body, max_body]. Neither side of the token may
// continue with a `word` character, so a longer identifier that merely contains the shape does
// not match.
SecretCheck token(std::size_t prefix_len, CharClass body, std::size_t min_body,
                  std::size_t max_body, CharClass word = is_base64url) {
  return [=](std::string_view text, Span m) -> Check {
    if (!starts_token(text, m.begin, word)) return std::nullopt;
    const std::size_t body_begin = m.begin + prefix_len;
    const std::size_t run = run_end(text, body_begin, body);
    const std::size_t end = without_trailing_dots(text, body_begin, run);
    const std::size_t n = end - body_begin;
    if (n < min_body || n > max_body) return std::nullopt;
    if (run < text.size() && word(text[run])) return std::nullopt;
    if (is_placeholder(text.substr(body_begin, n))) return std::nullopt;
    return Span{m.begin, end};
  };
}

// GitHub-style 40-character tokens whose last 6 characters are a CRC32 checksum.
SecretCheck checksummed(SecretCheck inner) {
  return [inner = std::move(inner)](std::string_view text, Span m) -> Check {
    auto span = inner(text, m);
    if (!span || !has_valid_crc32_suffix(text.substr(span->begin, span->end - span->begin))) {
      return std::nullopt;
    }
    return span;
  };
}

// Legacy OpenAI keys carry "T3BlbkFJ" (base64 of "OpenAI") in the middle: the prefilter finds
// that marker and the check walks back to the "sk-" that starts the token.
Check openai_marked_key(std::string_view text, Span m) {
  std::size_t begin = m.begin;
  while (begin > 0 && m.begin - begin < 200 && is_base64url(text[begin - 1])) --begin;
  if (text.substr(begin, 3) != "sk-" || !starts_token(text, begin, is_base64url)) {
    return std::nullopt;
  }
  const std::size_t end = run_end(text, m.end, is_base64url);
  if (end - begin < 40) return std::nullopt;
  return Span{begin, end};
}

// ---- Structured secrets ----

// The end of a cut-off PEM body without the line breaks (also "\n" escapes), blanks and
// separators after its last base64 character: they are the text that follows the key.
std::size_t without_trailing_separators(std::string_view text, std::size_t begin, std::size_t end) {
  while (end > begin) {
    const char c = text[end - 1];
    if (end - begin >= 2 && text[end - 2] == '\\' && (c == 'n' || c == 'r')) {
      end -= 2;
    } else if (c == '\n' || c == '\r' || c == ' ' || c == '\t' || c == ':' || c == ',' ||
               c == '-') {
      --end;
    } else {
      break;
    }
  }
  return end;
}

// -----BEGIN ... PRIVATE KEY----- through the END line; also inside a JSON string where the
// line breaks are "\n" escapes. A block cut off before its END line is redacted to the end of
// its base64 body.
Check pem_block(std::string_view text, Span m) {
  const std::size_t dashes = text.find("-----", m.end);
  if (dashes == std::string_view::npos || dashes - m.end > 8) return std::nullopt;
  const std::size_t body = dashes + 5;
  // A base64 body holds no dashes, so the next "-----" is the END line or the block has none.
  // Looking no further keeps a text full of BEGIN lines linear to scan.
  const std::string_view window = text.substr(body, max_pem_bytes);
  const std::size_t end_line = window.find("-----");
  if (end_line != std::string_view::npos && window.substr(end_line, 9) == "-----END ") {
    const std::size_t close = window.find("-----", end_line + 9);
    if (close != std::string_view::npos && close - end_line < 64) {
      return Span{m.begin, body + close + 5};
    }
  }
  // No END line: take base64, white space, PEM header characters and "\n" escapes.
  std::size_t pos = body;
  while (pos < text.size() && pos - body < max_pem_bytes) {
    const char c = text[pos];
    if (c == '\\' && pos + 1 < text.size() && (text[pos + 1] == 'n' || text[pos + 1] == 'r')) {
      pos += 2;
    } else if (is_base64(c) || c == '\n' || c == '\r' || c == ' ' || c == '\t' || c == ':' ||
               c == ',' || c == '-') {
      ++pos;
    } else {
      break;
    }
  }
  return Span{m.begin, without_trailing_separators(text, body, pos)};
}

// header.payload.signature, each base64url, the header decoding to a JSON object with "alg".
// The prefilter matches from the header's start to the payload's "eyJ".
Check json_web_token(std::string_view text, Span m) {
  if (!starts_token(text, m.begin, is_base64url) || m.end < m.begin + 4) return std::nullopt;
  const std::size_t dot = m.end - 4;
  std::string header;
  if (!decode_base64url(text.substr(m.begin, dot - m.begin), header)) return std::nullopt;
  if (header.empty() || header.front() != '{' || header.find("\"alg\"") == std::string::npos) {
    return std::nullopt;
  }
  const std::size_t payload_end = run_end(text, m.end, is_base64url);
  if (payload_end >= text.size() || text[payload_end] != '.') return std::nullopt;
  const std::size_t end = run_end(text, payload_end + 1, is_base64url);
  if (end - payload_end - 1 < 16) return std::nullopt;
  return Span{m.begin, end};
}

bool is_url_user_char(char c) {
  return !(c == ':' || c == '/' || c == '@' || c == '?' || c == '#' || c == ' ' || c == '\t' ||
           c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '\\' || c == '`');
}

bool is_url_password_char(char c) { return c == ':' || is_url_user_char(c); }

// scheme://user:password@host: only the password.
Check url_password(std::string_view text, Span m) {
  std::size_t scheme = m.begin;
  while (scheme > 0 && m.begin - scheme < 32 &&
         (is_alnum(text[scheme - 1]) || text[scheme - 1] == '+' || text[scheme - 1] == '.' ||
          text[scheme - 1] == '-')) {
    --scheme;
  }
  if (m.begin - scheme < 2) return std::nullopt;
  std::size_t pos = m.end;
  while (pos < text.size() && pos - m.end < 128 && is_url_user_char(text[pos])) ++pos;
  if (pos >= text.size() || text[pos] != ':') return std::nullopt;
  const std::size_t begin = pos + 1;
  std::size_t end = begin;
  while (end < text.size() && end - begin < max_value_bytes && is_url_password_char(text[end])) {
    ++end;
  }
  if (end == begin || end >= text.size() || text[end] != '@') return std::nullopt;
  if (end + 1 >= text.size() || !(is_alnum(text[end + 1]) || text[end + 1] == '[')) {
    return std::nullopt;
  }
  const std::string_view password = text.substr(begin, end - begin);
  if (is_placeholder(password) || password.find('{') != std::string_view::npos ||
      password.find('%') == 0) {
    return std::nullopt;
  }
  return Span{begin, end};
}

// ---- Assignments: key = value, key: value, "key": "value" ----

// Key names that hold something about a secret rather than the secret itself.
bool is_descriptive_key(std::string_view key) {
  static constexpr std::string_view suffixes[] = {
      "url",    "uri",   "path",  "file",  "type",  "name",   "count", "endpoint", "id",
      "ids",    "len",   "length", "size", "limit", "max",    "min",   "expiry",   "expires",
      "ttl",    "timeout", "header", "field", "mode", "format", "hash",  "tokens",   "prefix",
      "dir",    "env",   "var",   "policy", "method", "kind", "version", "at",      "usage"};
  std::string lowered;
  lowered.reserve(key.size());
  for (char c : key) lowered.push_back(lower(c));
  for (std::string_view s : suffixes) {
    if (lowered.size() >= s.size() && lowered.compare(lowered.size() - s.size(), s.size(), s) == 0) {
      const std::size_t before = lowered.size() - s.size();
      // A whole word of the key: "token_url", "tokenUrl", not "secret" ending in "et".
      if (before == 0 || lowered[before - 1] == '_' || lowered[before - 1] == '-' ||
          (key[before] >= 'A' && key[before] <= 'Z')) {
        return true;
      }
    }
  }
  return false;
}

// A key=value pair that follows in a query string: "&name=".
bool starts_query_parameter(std::string_view text, std::size_t amp) {
  std::size_t pos = amp + 1;
  while (pos < text.size() && pos - amp <= max_key_bytes &&
         (is_key_char(text[pos]) || text[pos] == '.')) {
    ++pos;
  }
  return pos > amp + 1 && pos < text.size() && text[pos] == '=';
}

// Whether the key starting at key_begin is itself a parameter of a query string or form body
// ("?token=...", "&password=..."): only then does "&name=" start the next parameter. In an env
// file, YAML or code the same characters are part of the value (`KEY=ab&cd=ef`).
bool is_query_parameter_key(std::string_view text, std::size_t key_begin) {
  return key_begin > 0 && (text[key_begin - 1] == '?' || text[key_begin - 1] == '&');
}

// What ends a value written without quotes: white space, a quote, a separator or closing
// bracket of the code or data around it, "&&" and, inside a query string, the "&" before its
// next parameter. Any other character, a lone "&" included, may belong to a password.
bool ends_unquoted_value(std::string_view text, std::size_t pos, bool in_query) {
  switch (text[pos]) {
    case ' ':
    case '\t':
    case '"':
    case '\'':
    case '`':
    case ',':
    case ';':
    case ')':
    case ']':
    case '}':
      return true;
    case '&':
      return (pos + 1 < text.size() && text[pos + 1] == '&') ||
             (in_query && starts_query_parameter(text, pos));
    default:
      return false;
  }
}

// An unquoted value at the end of a sentence or a label ("...: <value>.") without that full
// stop or colon: they belong to the text around the secret, which must come out unchanged.
std::size_t without_sentence_punctuation(std::string_view text, std::size_t begin,
                                         std::size_t end) {
  while (end > begin && (text[end - 1] == '.' || text[end - 1] == ':')) --end;
  return end;
}

struct Assignment {
  Span key;
  Span value;
  bool quoted = false;
};

// The value assigned to the key that contains the matched key word, in the spellings of env
// files, YAML, JSON (also JSON-encoded inside a string) and code. Nothing when the key word is
// not followed by an assignment.
std::optional<Assignment> assignment(std::string_view text, Span m) {
  Assignment a;
  std::size_t key_begin = m.begin;
  while (key_begin > 0 && m.begin - key_begin < max_key_bytes && is_key_char(text[key_begin - 1])) {
    --key_begin;
  }
  // A key word inside a URL or a path ("https://x-access-token:...@host") is no key.
  if (key_begin > 0 && (text[key_begin - 1] == '/' || text[key_begin - 1] == '@')) {
    return std::nullopt;
  }
  std::size_t pos = m.end;
  while (pos < text.size() && pos - m.end < max_key_bytes && is_key_char(text[pos])) ++pos;
  a.key = Span{key_begin, pos};
  // A quoted key closes with its quote, possibly escaped.
  if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
    ++pos;
  } else if (pos + 1 < text.size() && text[pos] == '\\' && text[pos + 1] == '"') {
    pos += 2;
  }
  while (pos < text.size() && is_space(text[pos])) ++pos;
  if (pos >= text.size()) return std::nullopt;
  const char next = pos + 1 < text.size() ? text[pos + 1] : '\0';
  if (text[pos] == ':') {
    if (next == ':') return std::nullopt;  // C++ scope, not an assignment
    pos += next == '=' ? 2 : 1;
  } else if (text[pos] == '=') {
    if (next == '=') return std::nullopt;  // a comparison
    pos += next == '>' ? 2 : 1;
  } else {
    return std::nullopt;
  }
  while (pos < text.size() && is_space(text[pos])) ++pos;
  if (pos >= text.size()) return std::nullopt;

  char quote = '\0';
  bool escaped_quote = false;
  if (text[pos] == '"' || text[pos] == '\'' || text[pos] == '`') {
    quote = text[pos++];
  } else if (text[pos] == '\\' && pos + 1 < text.size() && text[pos + 1] == '"') {
    quote = '"';
    escaped_quote = true;
    pos += 2;
  }
  const std::size_t begin = pos;
  const bool in_query = is_query_parameter_key(text, key_begin);
  while (pos < text.size() && pos - begin <= max_value_bytes) {
    const char c = text[pos];
    if (c == '\n' || c == '\r' || c == '\\') break;
    if (quote != '\0') {
      if (c == quote) break;
    } else if (ends_unquoted_value(text, pos, in_query)) {
      break;
    }
    ++pos;
  }
  if (pos - begin > max_value_bytes) return std::nullopt;
  if (quote == '\0') pos = without_sentence_punctuation(text, begin, pos);
  if (quote != '\0') {
    // The value must end with its closing quote, not run into an escape or a line end.
    const bool closed = escaped_quote
                            ? (pos + 1 < text.size() && text[pos] == '\\' && text[pos + 1] == '"')
                            : (pos < text.size() && text[pos] == quote);
    if (!closed) return std::nullopt;
  }
  a.value = Span{begin, pos};
  a.quoted = quote != '\0';
  return a;
}

int character_classes(std::string_view value) {
  bool lower_seen = false, upper_seen = false, digit_seen = false, symbol_seen = false;
  for (char c : value) {
    if (c >= 'a' && c <= 'z') lower_seen = true;
    else if (c >= 'A' && c <= 'Z') upper_seen = true;
    else if (c >= '0' && c <= '9') digit_seen = true;
    else if (c != '_' && c != '-' && c != '.') symbol_seen = true;
  }
  return lower_seen + upper_seen + digit_seen + symbol_seen;
}

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

// A name as code writes it: starts with a letter, '_' or '$', few digits, and made of words
// (`k8sServiceAccountTokenProvider`, `api_keys_1`): its runs of lower-case letters are three
// long on average, where a generated mixed-case credential switches case every two.
bool is_code_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  if (!std::all_of(name.begin(), name.end(), is_identifier_char)) return false;
  std::size_t digits = 0, lower = 0, lower_runs = 0;
  bool in_lower_run = false;
  for (char c : name) {
    const bool is_lower = c >= 'a' && c <= 'z';
    if (c >= '0' && c <= '9') ++digits;
    if (is_lower) ++lower;
    if (is_lower && !in_lower_run) ++lower_runs;
    in_lower_run = is_lower;
  }
  if (digits * 5 > name.size()) return false;
  if (lower_runs == 0) return digits == 0;
  return lower >= 3 * lower_runs;
}

// `exports.tokenProvider`, `api_keys_1.APIKeys`: member access on code names.
bool is_member_path(std::string_view value) {
  if (value.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = value.find('.', start);
    if (!is_code_name(value.substr(start, dot == std::string_view::npos ? dot : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Calls, templates, subscripts, blocks, arrows and scopes: marks only code writes.
bool has_code_brackets(std::string_view value) {
  static constexpr std::string_view marks[] = {"<", ">", "(", ")", "{", "}", "[", "]", "->", "::"};
  return std::any_of(std::begin(marks), std::end(marks), [&](std::string_view mark) {
    return value.find(mark) != std::string_view::npos;
  });
}

bool is_name_path_char(char c) { return is_identifier_char(c) || c == '.' || c == '-'; }

// A value made only of name characters reads as code when it is an identifier path without a
// single digit, a name as code writes it, or member access on such names.
bool looks_like_name(std::string_view value) {
  if (std::none_of(value.begin(), value.end(), is_digit)) return true;
  return is_code_name(value) || is_member_path(value);
}

// An operand of compact code: a number, or names joined by dots where each name is short
// (minified code's `e`, `t0`) or a name as code writes it.
bool is_code_operand(std::string_view operand) {
  if (operand.empty()) return false;
  if (is_digit(operand.front())) {
    return std::all_of(operand.begin(), operand.end(),
                       [](char c) { return is_alnum(c) || c == '.' || c == '_'; });
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = operand.find('.', start);
    const std::string_view name =
        operand.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (name.empty() || is_digit(name.front()) ||
        !std::all_of(name.begin(), name.end(), is_identifier_char) ||
        (name.size() > 3 && !is_code_name(name))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_unary_operator(char c) {
  return c == '!' || c == '*' || c == '&' || c == '-' || c == '+' || c == '~';
}

// The length of the binary operator at `pos` that code writes between operands without
// spaces, or 0. Longest first, so that "===" is not read as "=" "=" "=".
std::size_t binary_operator_length(std::string_view text, std::size_t pos) {
  static constexpr std::string_view operators[] = {"===", "!==", "==", "!=", "&&", "||",
                                                   "??",  "?.",  "+",  "-",  "*",  "/",
                                                   "%",   "?",   ":",  "|",  "&"};
  for (std::string_view op : operators) {
    if (text.substr(pos, op.size()) == op) return op.size();
  }
  return 0;
}

// An expression as minified or compact code writes it (`e.token||n`, `!0`, `*ptr`,
// `t?t.key:null`): code operands, each after any unary operators, joined by binary
// operators. A generated password fails here on its first character that no such expression
// holds in that place (`~` or `^` after an operand, `!` not in `!=`, `#`, `@`, `=`).
bool is_compact_expression(std::string_view value) {
  std::size_t pos = 0;
  for (;;) {
    while (pos < value.size() && is_unary_operator(value[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < value.size() && (is_identifier_char(value[pos]) || value[pos] == '.')) ++pos;
    if (!is_code_operand(value.substr(start, pos - start))) return false;
    if (pos == value.size()) return true;
    const std::size_t op = binary_operator_length(value, pos);
    if (op == 0) return false;
    pos += op;
  }
}

// An unquoted value that is an expression of code rather than a literal. Symbols alone do
// not make code: a password such as `Zq8^x!*Lm~2#p` is judged like any other value.
bool looks_like_code(std::string_view value) {
  if (has_code_brackets(value)) return true;
  if (std::all_of(value.begin(), value.end(), is_name_path_char)) return looks_like_name(value);
  return is_compact_expression(value);
}

// A value that reads like a credential: long enough, varied enough, not a placeholder, not a
// URL, a path, prose or (unquoted) code.
bool looks_secret(std::string_view value, bool quoted) {
  const std::size_t n = value.size();
  if (n < 8 || n > max_value_bytes) return false;
  if (is_placeholder(value)) return false;
  if (value.find("://") != std::string_view::npos || value.find(' ') != std::string_view::npos) {
    return false;
  }
  if (value.front() == '/' || value.starts_with("./") || value.starts_with("~/")) return false;
  if (!quoted && looks_like_code(value)) return false;
  if (character_classes(value) < 2) return false;
  const double threshold = std::min(3.0, std::log2(static_cast<double>(n)) - 0.35);
  return entropy_bits(value) >= threshold;
}

Check generic_assignment(std::string_view text, Span m) {
  auto a = assignment(text, m);
  if (!a) return std::nullopt;
  if (is_descriptive_key(text.substr(a->key.begin, a->key.end - a->key.begin))) return std::nullopt;
  if (!looks_secret(text.substr(a->value.begin, a->value.end - a->value.begin), a->quoted)) {
    return std::nullopt;
  }
  return a->value;
}

// A base64 value of a given length range assigned to a key that names it (AWS secret access
// key, Azure storage key).
SecretCheck keyed_base64(std::size_t min_len, std::size_t max_len) {
  return [=](std::string_view text, Span m) -> Check {
    auto a = assignment(text, m);
    if (!a) return std::nullopt;
    const std::string_view value = text.substr(a->value.begin, a->value.end - a->value.begin);
    if (value.size() < min_len || value.size() > max_len) return std::nullopt;
    if (!std::all_of(value.begin(), value.end(), is_base64)) return std::nullopt;
    if (is_placeholder(value) || character_classes(value) < 2) return std::nullopt;
    return a->value;
  };
}

// A base64 value right after a literal such as "AccountKey=" in a connection string.
SecretCheck base64_after(std::size_t min_len) {
  return [=](std::string_view text, Span m) -> Check {
    const std::size_t end = run_end(text, m.end, is_base64);
    const std::string_view value = text.substr(m.end, end - m.end);
    if (value.size() < min_len || value.size() > max_value_bytes) return std::nullopt;
    if (is_placeholder(value) || character_classes(value) < 2) return std::nullopt;
    return Span{m.end, end};
  };
}

bool is_webhook_char(char c) { return is_base64url(c) || c == '/'; }

// The secret path of a Slack incoming-webhook URL, after ".../services/".
Check slack_webhook_path(std::string_view text, Span m) {
  const std::size_t end = run_end(text, m.end, is_webhook_char);
  const std::string_view path = text.substr(m.end, end - m.end);
  if (path.size() < 20 || path.find('/') == std::string_view::npos || is_placeholder(path)) {
    return std::nullopt;
  }
  return Span{m.end, end};
}

Rule rule(std::string kind, std::string pattern, SecretCheck check, bool caseless = false) {
  return Rule{std::move(kind), std::move(pattern), caseless, std::move(check)};
}

}  // namespace

std::vector<Rule> builtin_rules() {
  std::vector<Rule> r;
  // Cloud providers.
  r.push_back(rule("aws-access-key-id", "(?:AKIA|ASIA|ABIA|ACCA|A3T[A-Z0-9])[A-Z2-7]{16}",
                   token(4, is_upper_alnum, 16, 16, is_alnum)));
  r.push_back(rule("aws-secret-access-key",
                   "secret[_-]?access[_-]?key|aws[_-]?secret(?:[_-]?key)?", keyed_base64(40, 40),
                   true));
  r.push_back(rule("google-api-key", "AIza[0-9A-Za-z_-]{35}", token(4, is_base64url, 35, 35)));
  r.push_back(rule("google-oauth-client-secret", "GOCSPX-[A-Za-z0-9_-]{28}",
                   token(7, is_base64url, 28, 28)));
  r.push_back(rule("azure-storage-key", "AccountKey=", base64_after(40), true));
  r.push_back(rule("azure-storage-key",
                   "azure[_-]?storage[_-]?(?:account[_-]?)?key|storage[_-]?account[_-]?key",
                   keyed_base64(86, 88), true));
  r.push_back(rule("azure-shared-access-key", "SharedAccessKey=", base64_after(32), true));
  r.push_back(rule("digitalocean-token", "do[por]_v1_[a-f0-9]{64}", token(7, is_lower_hex, 64, 64)));
  r.push_back(rule("databricks-token", "dapi[a-f0-9]{32}", token(4, is_lower_hex, 32, 32)));
  // Source forges and package registries.
  r.push_back(rule("github-token", "gh[pousr]_[A-Za-z0-9]{36}",
                   checksummed(token(4, is_alnum, 36, 36))));
  r.push_back(rule("github-token", "github_pat_[A-Za-z0-9]{22}_[A-Za-z0-9]{59}",
                   token(11, [](char c) { return is_alnum(c) || c == '_'; }, 82, 82)));
  r.push_back(rule("gitlab-token",
                   "gl(?:pat|dt|ptt|ft|soat|rt|cbt|imt|oas|agent)-[A-Za-z0-9_-]{20}",
                   [](std::string_view text, Span m) -> Check {
                     const std::size_t dash = text.find('-', m.begin);
                     return token(dash + 1 - m.begin, is_token_char, 20, 200, is_token_char)(text, m);
                   }));
  r.push_back(rule("gitlab-token", "GR1348941[A-Za-z0-9_-]{20}", token(9, is_base64url, 20, 100)));
  r.push_back(rule("npm-token", "npm_[A-Za-z0-9]{36}", checksummed(token(4, is_alnum, 36, 36))));
  r.push_back(rule("pypi-token", "pypi-AgE(?:IcHlwaS5vcmc|NdGVzdC5weXBpLm9yZw)[A-Za-z0-9_-]{40}",
                   token(5, is_base64url, 50, 2000)));
  r.push_back(rule("rubygems-api-key", "rubygems_[a-f0-9]{48}", token(9, is_lower_hex, 48, 48)));
  // Messaging, payments and other services.
  r.push_back(rule("slack-token", "xox[abposr]-[0-9]{6}",
                   token(5, [](char c) { return is_alnum(c) || c == '-'; }, 20, 250)));
  r.push_back(rule("slack-token", "xoxe(?:\\.xox[bp])?-[0-9]-[A-Za-z0-9]{6}",
                   [](std::string_view text, Span m) -> Check {
                     return token(4, [](char c) { return is_token_char(c); }, 20, 300,
                                  is_token_char)(text, m);
                   }));
  r.push_back(rule("slack-token", "xapp-[0-9]-[A-Z0-9]{6}",
                   token(5, [](char c) { return is_alnum(c) || c == '-'; }, 20, 250)));
  r.push_back(rule("slack-webhook-url", "hooks\\.slack\\.com/(?:services|workflows|triggers)/",
                   slack_webhook_path));
  r.push_back(rule("stripe-secret-key", "sk_(?:live|test)_[0-9A-Za-z]{16}",
                   token(8, is_alnum, 16, 247)));
  r.push_back(rule("stripe-restricted-key", "rk_(?:live|test)_[0-9A-Za-z]{16}",
                   token(8, is_alnum, 16, 247)));
  r.push_back(rule("sendgrid-api-key", "SG\\.[A-Za-z0-9_-]{22}\\.[A-Za-z0-9_-]{43}",
                   token(3, is_token_char, 66, 66, is_token_char)));
  r.push_back(rule("twilio-api-key", "SK[0-9a-f]{32}", token(2, is_lower_hex, 32, 32, is_alnum)));
  r.push_back(rule("mailgun-api-key", "key-[0-9a-f]{32}", token(4, is_lower_hex, 32, 32, is_alnum)));
  r.push_back(rule("shopify-token", "shp(?:at|ca|pa|ss)_[a-fA-F0-9]{32}",
                   token(6, is_hex, 32, 32)));
  r.push_back(rule("vault-token", "hv[sbr]\\.[A-Za-z0-9_-]{24}", token(4, is_base64url, 24, 300)));
  // Inference APIs.
  r.push_back(rule("anthropic-api-key", "sk-ant-(?:api|admin|sid)[0-9]{2}-[A-Za-z0-9_-]{20}",
                   token(7, is_base64url, 30, 300)));
  r.push_back(rule("openai-api-key", "sk-(?:proj|svcacct|admin|None)-[A-Za-z0-9_-]{20}",
                   token(3, is_base64url, 30, 300)));
  r.push_back(rule("openai-api-key", "T3BlbkFJ", openai_marked_key));
  r.push_back(rule("huggingface-token", "hf_[A-Za-z0-9]{34}", token(3, is_alnum, 34, 34)));
  r.push_back(rule("groq-api-key", "gsk_[A-Za-z0-9]{52}", token(4, is_alnum, 52, 52)));
  r.push_back(rule("xai-api-key", "xai-[A-Za-z0-9]{80}", token(4, is_alnum, 80, 80)));
  r.push_back(rule("replicate-api-token", "r8_[A-Za-z0-9]{37}", token(3, is_alnum, 37, 37)));
  r.push_back(rule("perplexity-api-key", "pplx-[A-Za-z0-9]{48}", token(5, is_alnum, 48, 48)));
  // Keys and tokens recognised by their structure.
  r.push_back(rule("private-key", "-----BEGIN [A-Z0-9 ]{0,40}PRIVATE KEY", pem_block));
  r.push_back(rule("jwt", "eyJ[A-Za-z0-9_-]{10,}\\.eyJ", json_web_token));
  r.push_back(rule("url-password", "://", url_password));
  // Generic assignments last: a specific rule names the same value better.
  r.push_back(rule("password", "pass(?:word|wd)|pwd", generic_assignment, true));
  r.push_back(rule("generic-secret",
                   "secret|token|api[_-]?key|access[_-]?key|auth[_-]?key|credential",
                   generic_assignment, true));
  return r;
}

Rule custom_rule(std::string name, std::string regex) {
  return Rule{std::move(name), std::move(regex), false,
              [](std::string_view, Span m) -> Check {
                if (m.end == m.begin) return std::nullopt;
                return m;
              }};
}

std::vector<std::string> builtin_kinds() {
  std::vector<std::string> kinds;
  for (const Rule& r : builtin_rules()) {
    if (std::find(kinds.begin(), kinds.end(), r.kind) == kinds.end()) kinds.push_back(r.kind);
  }
  return kinds;
}

}  // namespace quillfen::redaction
