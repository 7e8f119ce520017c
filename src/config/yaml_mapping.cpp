#include "config/yaml_mapping.hpp"

#include <libfyaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "config/config_error.hpp"

namespace quillfen::config::yaml {
namespace {

constexpr std::string_view str_tag = "tag:yaml.org,2002:str";
// Longest scalar text quoted in a message; a long value would drown the message.
constexpr std::size_t quoted_text_limit_bytes = 40;

std::string_view scalar_text(fy_node* node) {
  std::size_t len = 0;
  const char* text = fy_node_get_scalar(node, &len);
  return text == nullptr ? std::string_view{} : std::string_view(text, len);
}

// " at line L, column C" for a scalar node that came from the text, else empty (empty plain
// scalars and collections carry no token).
std::string position_of(fy_node* node) {
  if (node == nullptr || !fy_node_is_scalar(node)) return {};
  fy_token* token = fy_node_get_scalar_token(node);
  const fy_mark* mark = token == nullptr ? nullptr : fy_token_start_mark(token);
  if (mark == nullptr || mark->line < 0) return {};
  return fmt::format(" at line {}, column {}", mark->line + 1, mark->column + 1);
}

// ---- Core-schema typing of plain scalars ----

enum class Kind { Null, Bool, Int, Float, String };

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

template <typename Pred>
bool all_of(std::string_view text, Pred pred) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

std::string_view strip_sign(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return text;
}

bool is_null_text(std::string_view t) {
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

std::optional<bool> bool_value(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

// 0x1F and 0o17: unsigned only, as the core schema writes them.
bool is_prefixed_int(std::string_view t) {
  if (t.size() < 3 || t[0] != '0') return false;
  if (t[1] == 'x') return all_of(t.substr(2), is_hex_digit);
  if (t[1] == 'o') return all_of(t.substr(2), is_octal_digit);
  return false;
}

bool is_int_text(std::string_view t) {
  return is_prefixed_int(t) || all_of(strip_sign(t), is_digit);
}

bool is_special_float(std::string_view t) {
  std::string_view unsigned_part = strip_sign(t);
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") return true;
  return t == ".nan" || t == ".NaN" || t == ".NAN";
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_float_text(std::string_view t) {
  if (is_special_float(t)) return true;
  t = strip_sign(t);
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

struct Scalar {
  Kind kind;
  std::string_view text;
};

// A missing node counts as null, like an empty plain scalar.
Scalar classify(fy_node* node) {
  if (node == nullptr) return {Kind::Null, {}};
  std::string_view text = scalar_text(node);
  std::size_t tag_len = 0;
  const char* tag = fy_node_get_tag(node, &tag_len);
  bool forced_string = tag != nullptr && std::string_view(tag, tag_len) == str_tag;
  if (fy_node_get_style(node) != FYNS_PLAIN || forced_string) return {Kind::String, text};
  if (is_null_text(text)) return {Kind::Null, text};
  if (bool_value(text)) return {Kind::Bool, text};
  if (is_int_text(text)) return {Kind::Int, text};
  if (is_float_text(text)) return {Kind::Float, text};
  return {Kind::String, text};
}

std::string shortened(std::string_view text) {
  if (text.size() <= quoted_text_limit_bytes) return std::string(text);
  std::size_t cut = quoted_text_limit_bytes;
  // Do not split a UTF-8 sequence: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// What a value is, for "expected X, found Y".
std::string describe(fy_node* node) {
  if (node != nullptr && fy_node_is_mapping(node)) return "a mapping";
  if (node != nullptr && fy_node_is_sequence(node)) return "a list";
  Scalar s = classify(node);
  switch (s.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean {}", s.text);
    case Kind::Int:
      return fmt::format("integer {}", s.text);
    case Kind::Float:
      return fmt::format("float {}", s.text);
    case Kind::String:
      return fmt::format("string {}", quoted_debug(shortened(s.text)));
  }
  return "a value";
}

std::string subject(const Slot& slot) {
  return slot.path.empty() ? std::string("the document") : fmt::format("`{}`", slot.path);
}

std::string located(fy_node* value, const Slot& slot) {
  std::string where = position_of(value);
  return where.empty() ? position_of(slot.key) : where;
}

Unexpected<std::string> type_error(fy_node* value, const Slot& slot, std::string_view expected) {
  return fail(fmt::format("invalid type for {}: expected {}, found {}{}", subject(slot), expected,
                          describe(value), located(value, slot)));
}

Unexpected<std::string> value_error(fy_node* value, const Slot& slot, std::string_view problem) {
  return fail(
      fmt::format("invalid value for {}: {}{}", subject(slot), problem, located(value, slot)));
}

// ---- Numbers ----

struct IntValue {
  bool negative = false;
  std::optional<std::uint64_t> magnitude;  // nullopt: larger than 64 bits
};

// text passed is_int_text.
IntValue parse_int(std::string_view text) {
  IntValue out;
  int base = 10;
  if (is_prefixed_int(text)) {
    base = text[1] == 'x' ? 16 : 8;
    text.remove_prefix(2);
  } else {
    out.negative = text.front() == '-';
    text = strip_sign(text);
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec == std::errc() && ptr == text.data() + text.size()) out.magnitude = value;
  return out;
}

template <typename T>
ReadResult read_unsigned(fy_node* value, const Slot& slot, T& out, std::string_view name) {
  if (value != nullptr && !fy_node_is_scalar(value)) return type_error(value, slot, name);
  Scalar s = classify(value);
  if (s.kind != Kind::Int) return type_error(value, slot, name);
  IntValue v = parse_int(s.text);
  if (v.negative && v.magnitude != 0u) {
    return value_error(value, slot, fmt::format("{} is negative, expected {}", s.text, name));
  }
  if (!v.magnitude || *v.magnitude > std::numeric_limits<T>::max()) {
    return value_error(value, slot, fmt::format("{} does not fit in {}", s.text, name));
  }
  out = static_cast<T>(*v.magnitude);
  return Ok{};
}

// Nearest 32-bit float of a decimal text (sign allowed). nullopt when it is too large.
std::optional<float> decimal_to_float(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const char* end = text.data() + text.size();
  float f = 0.0f;
  auto [ptr, ec] = std::from_chars(text.data(), end, f);
  if (ec == std::errc() && ptr == end) return f;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of float range: below the smallest subnormal the nearest float is a zero; above the
  // largest finite float nothing fits.
  double d = 0.0;
  auto [dptr, dec] = std::from_chars(text.data(), end, d);
  if (dec == std::errc() && dptr == end && std::fabs(d) < 1.0) {
    return negative ? -0.0f : 0.0f;
  }
  return std::nullopt;
}

// ---- Aliases, merge keys and the size of the expanded tree ----

// Nodes the document may have once every alias is expanded. Real files have a few hundred;
// a handful of nested aliases can name billions, which must be refused before anything
// expands them.
constexpr std::uint64_t max_expanded_nodes = 100'000;
// Depth of the walk, counting each alias followed as one level. libfyaml already refuses
// documents nested deeper than 64 levels; chains of aliases are bounded here.
constexpr int max_walk_depth = 256;

bool is_merge_key(fy_node* key) {
  return key != nullptr && fy_node_is_scalar(key) && !fy_node_is_alias(key) &&
         fy_node_get_style(key) == FYNS_PLAIN && scalar_text(key) == "<<";
}

// The node an alias names (the most recent anchor of that name before it), or the node
// itself. Aliases were all checked by ExpansionCheck, so the result is never null there.
fy_node* target_of(fy_node* node) {
  if (node == nullptr || !fy_node_is_alias(node)) return node;
  return fy_node_resolve_alias(node);
}

std::string duplicate_message(std::string_view key, std::string_view where);

// One walk over the document as written, each node visited once (an alias reuses the count
// of the node it names): checks every alias, refuses trees that would expand beyond
// max_expanded_nodes or that contain themselves, and finds keys repeated within a mapping
// (libfyaml's own check is quadratic in the number of keys, so it is switched off).
class ExpansionCheck {
 public:
  ReadResult run(fy_node* root) {
    auto counted = count(root, 0);
    if (!counted) return fail(std::move(counted).error());
    return Ok{};
  }

 private:
  Result<std::uint64_t, std::string> count(fy_node* node, int depth) {
    if (node == nullptr) return std::uint64_t{1};
    if (depth > max_walk_depth) {
      return fail(fmt::format("the document nests deeper than {} levels (aliases included){}",
                              max_walk_depth, position_of(node)));
    }
    if (fy_node_is_alias(node)) {
      fy_node* target = fy_node_resolve_alias(node);
      if (target == nullptr) {
        return fail(fmt::format("invalid alias *{}{}", scalar_text(node), position_of(node)));
      }
      return count(target, depth + 1);
    }
    if (fy_node_is_scalar(node)) return std::uint64_t{1};
    if (auto known = sizes_.find(node); known != sizes_.end()) return known->second;
    if (!open_.insert(node).second) {
      return fail(std::string("an alias refers to a node that contains it"));
    }
    std::uint64_t total = 1;
    auto add = [&](fy_node* child) -> ReadResult {
      auto n = count(child, depth + 1);
      if (!n) return fail(std::move(n).error());
      total += *n;  // each term is at most max_expanded_nodes: no overflow
      if (total > max_expanded_nodes) {
        return fail(
            fmt::format("the document expands to more than {} nodes once its aliases are resolved",
                        max_expanded_nodes));
      }
      return Ok{};
    };
    void* it = nullptr;
    if (fy_node_is_mapping(node)) {
      std::unordered_set<std::string_view> keys;
      while (fy_node_pair* pair = fy_node_mapping_iterate(node, &it)) {
        fy_node* key = fy_node_pair_key(pair);
        if (auto r = add(key); !r) return fail(std::move(r).error());
        fy_node* key_target = target_of(key);
        if (key_target != nullptr && fy_node_is_scalar(key_target) &&
            !keys.insert(scalar_text(key_target)).second) {
          return fail(duplicate_message(scalar_text(key_target), position_of(key)));
        }
        if (auto r = add(fy_node_pair_value(pair)); !r) return fail(std::move(r).error());
      }
    } else {
      while (fy_node* item = fy_node_sequence_iterate(node, &it)) {
        if (auto r = add(item); !r) return fail(std::move(r).error());
      }
    }
    open_.erase(node);
    sizes_.emplace(node, total);
    return total;
  }

  std::unordered_map<fy_node*, std::uint64_t> sizes_;
  std::unordered_set<fy_node*> open_;
};

std::string duplicate_message(std::string_view key, std::string_view where) {
  return fmt::format("duplicate field `{}`{}", key, where);
}

fy_diag_error* first_diag_error(fy_diag* diag) {
  void* it = nullptr;
  return fy_diag_errors_iterate(diag, &it);
}

std::string diag_position(const fy_diag_error* error) {
  if (error == nullptr || error->line <= 0) return {};
  return fmt::format(" at line {}, column {}", error->line, error->column);
}

// The first error libfyaml collected, in our words where we have better ones.
std::string first_error(fy_diag* diag) {
  fy_diag_error* error = first_diag_error(diag);
  if (error == nullptr) return "invalid YAML";
  std::string where = diag_position(error);
  std::string_view msg = error->msg == nullptr ? "invalid YAML" : error->msg;
  if (msg == "duplicate key" && error->fyt != nullptr &&
      fy_token_get_type(error->fyt) == FYTT_SCALAR) {
    std::size_t len = 0;
    const char* key = fy_token_get_text(error->fyt, &len);
    if (key != nullptr) return duplicate_message(std::string_view(key, len), where);
  }
  return fmt::format("{}{}", msg, where);
}

void discard_output(fy_diag*, void*, const char*, size_t) {}

// The libfyaml objects of one parse, released in the right order.
class Parse {
 public:
  explicit Parse(std::string_view text) {
    fy_diag_cfg diag_cfg;
    fy_diag_cfg_default(&diag_cfg);
    // Messages are collected and returned as values, never printed to standard error.
    diag_cfg.fp = nullptr;
    diag_cfg.output_fn = discard_output;
    diag_cfg.colorize = false;
    diag_ = fy_diag_create(&diag_cfg);
    if (diag_ == nullptr) return;
    fy_diag_set_collect_errors(diag_, true);
    fy_parse_cfg cfg{};
    // Repeated keys are found by ExpansionCheck in one pass; libfyaml's check is quadratic.
    cfg.flags =
        static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_JSON_NONE | FYPCF_ALLOW_DUPLICATE_KEYS);
    cfg.diag = diag_;
    parser_ = fy_parser_create(&cfg);
    if (parser_ != nullptr && fy_parser_set_string(parser_, text.data(), text.size()) != 0) {
      fy_parser_destroy(parser_);
      parser_ = nullptr;
    }
  }
  ~Parse() {
    for (fy_document* doc : {second_, first_}) {
      if (doc != nullptr) fy_parse_document_destroy(parser_, doc);
    }
    if (parser_ != nullptr) fy_parser_destroy(parser_);
    if (diag_ != nullptr) fy_diag_destroy(diag_);
  }
  Parse(const Parse&) = delete;
  Parse& operator=(const Parse&) = delete;

  // Loads the one document of the text; ok with a null document when there is none.
  ReadResult load() {
    if (parser_ == nullptr) return fail(std::string("could not start the YAML parser"));
    first_ = fy_parse_load_document(parser_);
    if (first_ == nullptr) {
      if (fy_parser_get_stream_error(parser_)) return fail(first_error(diag_));
      return Ok{};
    }
    second_ = fy_parse_load_document(parser_);
    if (second_ != nullptr) {
      return fail(std::string("expected one YAML document, found more than one"));
    }
    if (fy_parser_get_stream_error(parser_)) return fail(first_error(diag_));
    // Aliases and merge keys are followed while the document is read (fy_document_resolve
    // would copy every alias, exponentially many for a hostile file, and its checks are
    // quadratic in the size of a mapping).
    return ExpansionCheck().run(fy_document_root(first_));
  }

  fy_node* root() const { return first_ == nullptr ? nullptr : fy_document_root(first_); }

 private:
  fy_diag* diag_ = nullptr;
  fy_parser* parser_ = nullptr;
  fy_document* first_ = nullptr;
  fy_document* second_ = nullptr;
};

// Whether a line holds an explicit key indicator: a "?" at the start of the line or after a
// blank (a value may itself be an explicit-key mapping: "a: ? b: c"), followed by a blank or
// the end of the line.
bool opens_explicit_key(std::string_view line) {
  for (std::size_t at = line.find('?'); at != std::string_view::npos;
       at = line.find('?', at + 1)) {
    const bool after_blank = at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t' ||
                             line[at - 1] == '-';
    const bool before_blank = at + 1 == line.size() || line[at + 1] == ' ' ||
                              line[at + 1] == '\t' || line[at + 1] == '\r';
    if (after_blank && before_blank) return true;
  }
  return false;
}

// libfyaml 0.7.12 (Debian 12) corrupts its parser state when it meets a tab inside the entry
// of an explicit key ("? a: <tab>:" reports "cannot use tab for indentation of block entry";
// the same happens to an explicit key opened after a value's colon) and then crashes while
// releasing the parser. Such a file is refused before the parser sees it: from the first line
// that opens an explicit key on, a tab is refused. Tabs are never valid YAML indentation, and
// a configuration file has no use for explicit keys.
std::optional<std::string> tab_after_explicit_key(std::string_view text) {
  bool explicit_key_seen = false;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // YAML ends a line at "\n", "\r\n" or a lone "\r".
    const bool lone_cr = i < text.size() && text[i] == '\r' &&
                         (i + 1 == text.size() || text[i + 1] != '\n');
    if (i == text.size() || text[i] == '\n' || lone_cr) {
      std::string_view content = text.substr(line_start, i - line_start);
      if (opens_explicit_key(content)) explicit_key_seen = true;
      if (explicit_key_seen) {
        if (const std::size_t tab = content.find('\t'); tab != std::string_view::npos) {
          return fmt::format(
              "tab character after an explicit key (\"? \") at line {}, column {}: use spaces",
              line, tab + 1);
        }
      }
      ++line;
      line_start = i + 1;
    }
  }
  return std::nullopt;
}

// libfyaml 0.7.12 misreads a single-quoted key holding two escaped quotes in a row: the key
// 'a''''b' is read as "a'''" instead of "a''", and from about five such quotes on it also leaks
// the buffer it unescaped them into. No configuration file has any use for four single quotes
// in a row, and telling a key from a value here would take a YAML scanner of our own, so such
// a file is refused wherever they stand, before the parser sees it.
std::optional<std::string> consecutive_escaped_quotes(std::string_view text) {
  const std::size_t at = text.find("''''");
  if (at == std::string_view::npos) return std::nullopt;
  const auto before = text.substr(0, at);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? at + 1 : at - line_start;
  return fmt::format("four single quotes in a row at line {}, column {}: not accepted", line,
                     column);
}

}  // namespace

ReadResult with_document(std::string_view text, const std::function<ReadResult(fy_node*)>& map) {
  if (auto refused = tab_after_explicit_key(text)) return fail(std::move(*refused));
  if (auto refused = consecutive_escaped_quotes(text)) return fail(std::move(*refused));
  Parse parse(text);
  ReadResult loaded = parse.load();
  if (!loaded) return loaded;
  return map(parse.root());
}

ReadResult read_value(fy_node* value, const Slot& slot, std::string& out) {
  constexpr std::string_view expected = "a string";
  if (value != nullptr && !fy_node_is_scalar(value)) return type_error(value, slot, expected);
  Scalar s = classify(value);
  if (s.kind == Kind::Null) return type_error(value, slot, expected);
  out = std::string(s.text);
  return Ok{};
}

ReadResult read_value(fy_node* value, const Slot& slot, std::optional<std::string>& out) {
  if (classify(value).kind == Kind::Null && (value == nullptr || fy_node_is_scalar(value))) {
    out.reset();
    return Ok{};
  }
  std::string text;
  ReadResult r = read_value(value, slot, text);
  if (r) out = std::move(text);
  return r;
}

ReadResult read_value(fy_node* value, const Slot& slot, bool& out) {
  constexpr std::string_view expected = "a boolean (true or false)";
  if (value != nullptr && !fy_node_is_scalar(value)) return type_error(value, slot, expected);
  Scalar s = classify(value);
  if (s.kind != Kind::Bool) return type_error(value, slot, expected);
  out = *bool_value(s.text);
  return Ok{};
}

ReadResult read_value(fy_node* value, const Slot& slot, std::uint64_t& out) {
  return read_unsigned(value, slot, out, "an unsigned 64-bit integer");
}

ReadResult read_value(fy_node* value, const Slot& slot, std::uint32_t& out) {
  return read_unsigned(value, slot, out, "an unsigned 32-bit integer");
}

ReadResult read_value(fy_node* value, const Slot& slot, std::uint8_t& out) {
  return read_unsigned(value, slot, out, "an unsigned 8-bit integer");
}

ReadResult read_value(fy_node* value, const Slot& slot, float& out) {
  constexpr std::string_view expected = "a number";
  if (value != nullptr && !fy_node_is_scalar(value)) return type_error(value, slot, expected);
  Scalar s = classify(value);
  std::optional<float> result;
  if (s.kind == Kind::Int && is_prefixed_int(s.text)) {
    IntValue v = parse_int(s.text);
    if (v.magnitude) result = static_cast<float>(*v.magnitude);
  } else if (s.kind == Kind::Float && is_special_float(s.text)) {
    // .inf, .Inf and .INF end in an f; the .nan spellings do not.
    if (s.text.back() == 'f' || s.text.back() == 'F') {
      float inf = std::numeric_limits<float>::infinity();
      result = s.text.front() == '-' ? -inf : inf;
    } else {
      result = std::numeric_limits<float>::quiet_NaN();
    }
  } else if (s.kind == Kind::Int || s.kind == Kind::Float) {
    result = decimal_to_float(s.text);
  } else {
    return type_error(value, slot, expected);
  }
  if (!result)
    return value_error(value, slot, fmt::format("{} does not fit in a 32-bit float", s.text));
  out = *result;
  return Ok{};
}

ReadResult read_value(fy_node* value, const Slot& slot, std::vector<std::string>& out) {
  if (value == nullptr || !fy_node_is_sequence(value)) {
    return type_error(value, slot, "a list of strings");
  }
  std::vector<std::string> items;
  void* it = nullptr;
  std::size_t index = 0;
  while (fy_node* item = fy_node_sequence_iterate(value, &it)) {
    std::string text;
    ReadResult r =
        read_value(target_of(item), Slot{fmt::format("{}[{}]", slot.path, index), slot.key}, text);
    if (!r) return r;
    items.push_back(std::move(text));
    ++index;
  }
  out = std::move(items);
  return Ok{};
}

ReadResult read_choice(fy_node* value, const Slot& slot, std::span<const std::string_view> names,
                       std::size_t& out) {
  std::string expected = "one of";
  for (std::size_t i = 0; i < names.size(); ++i) {
    expected += fmt::format("{}{}", i == 0 ? " " : ", ", names[i]);
  }
  std::string text;
  if (!read_value(value, slot, text)) return type_error(value, slot, expected);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) {
      out = i;
      return Ok{};
    }
  }
  return value_error(value, slot,
                     fmt::format("expected {}, found {}", expected, quoted_debug(shortened(text))));
}

ReadResult read_choice_list(fy_node* value, const Slot& slot,
                            std::span<const std::string_view> names,
                            std::vector<std::size_t>& out) {
  std::string expected = "a list of";
  for (std::size_t i = 0; i < names.size(); ++i) {
    expected += fmt::format("{}{}", i == 0 ? " " : i + 1 == names.size() ? " or " : ", ", names[i]);
  }
  if (value == nullptr || !fy_node_is_sequence(value)) return type_error(value, slot, expected);
  std::vector<std::size_t> items;
  void* it = nullptr;
  while (fy_node* item = fy_node_sequence_iterate(value, &it)) {
    std::size_t index = 0;
    ReadResult r =
        read_choice(target_of(item), Slot{fmt::format("{}[{}]", slot.path, items.size()), slot.key},
                    names, index);
    if (!r) return r;
    items.push_back(index);
  }
  out = std::move(items);
  return Ok{};
}

namespace {

struct Entry {
  fy_node* key;  // the key as written (its position is reported), maybe an alias
  std::string_view name;
  fy_node* value;
};

// The pairs of a mapping with scalar keys, merge keys applied: the mapping's own keys in
// document order, then the keys its merge sources add ("<<: *base" or "<<: [*a, *b]"), an
// earlier source and the mapping's own keys winning over later ones. Keys that are mappings or
// lists never name a field and are left out.
Result<std::vector<Entry>, std::string> entries_of(fy_node* node, const Slot& slot, int depth) {
  if (depth > max_walk_depth) return fail(std::string("merge keys nest too deeply"));
  std::vector<Entry> own;
  std::vector<fy_node*> sources;
  void* it = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(node, &it)) {
    fy_node* key = fy_node_pair_key(pair);
    if (is_merge_key(key)) {
      fy_node* value = target_of(fy_node_pair_value(pair));
      if (value != nullptr && fy_node_is_sequence(value)) {
        void* item_it = nullptr;
        while (fy_node* item = fy_node_sequence_iterate(value, &item_it)) {
          sources.push_back(target_of(item));
        }
      } else {
        sources.push_back(value);
      }
      continue;
    }
    fy_node* name_node = target_of(key);
    if (name_node == nullptr || !fy_node_is_scalar(name_node)) continue;
    own.push_back({key, scalar_text(name_node), fy_node_pair_value(pair)});
  }
  std::unordered_set<std::string_view> names;
  for (const auto& entry : own) names.insert(entry.name);
  for (fy_node* source : sources) {
    if (source == nullptr || !fy_node_is_mapping(source)) {
      return fail(
          fmt::format("invalid merge key in {}: `<<` takes a mapping or a list of "
                      "mappings, found {}{}",
                      subject(slot), describe(source), located(source, slot)));
    }
    auto merged = entries_of(source, slot, depth + 1);
    if (!merged) return merged;
    for (const auto& entry : *merged) {
      if (names.insert(entry.name).second) own.push_back(entry);
    }
  }
  return own;
}

}  // namespace

ReadResult read_mapping(fy_node* node, const Slot& slot, std::span<const Field> fields) {
  node = target_of(node);
  if (node == nullptr) return Ok{};
  if (!fy_node_is_mapping(node)) {
    if (fy_node_is_scalar(node) && classify(node).kind == Kind::Null) return Ok{};
    return type_error(node, slot, "a mapping");
  }
  auto entries = entries_of(node, slot, 0);
  if (!entries) return fail(std::move(entries).error());
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, name, value] : *entries) {
    std::size_t index = 0;
    while (index < fields.size() && fields[index].key != name) ++index;
    if (index == fields.size()) continue;
    if (seen[index]) return fail(duplicate_message(name, position_of(key)));
    seen[index] = true;
    Slot child{slot.path.empty() ? std::string(name) : fmt::format("{}.{}", slot.path, name), key};
    ReadResult r = fields[index].read(target_of(value), child);
    if (!r) return r;
  }
  return Ok{};
}

}  // namespace quillfen::config::yaml
