/*
 * Parses JSON text into a flat array of nodes, each container ahead of its contents, and maps
 * nodes back to their place in the source bytes. Text that a preliminary check vouches for goes to
 * one builder; the rest, and whatever that builder declines, goes through Boost.JSON's push
 * parser, whose events append nodes and strings. When that parser fails, the offset where it
 * stopped and the half-built tree are turned into a message with line and column. Key starts come
 * from an offset recorded during the build or from a token scan, value ends from a second parse
 * that halts at the node. Scan and second parse must count nodes in the builder's order, or an
 * index would point at the wrong value.
 */
#include "types/json_tree.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>

#include "types/fast_json_check.hpp"
#include "types/valid_text_tree_builder.hpp"

namespace quillfen::types {

namespace json = boost::json;

namespace {

// Node indices and offsets are 32-bit; request bodies are far below this.
constexpr std::size_t max_text_bytes = std::numeric_limits<std::uint32_t>::max() - 1;

// basic_parser reads these four constants from its handler type. They equal the length cap that
// both parse functions test first, so the parser's own size limits cannot reject a text that
// passed that test.
struct Limits {
  static constexpr std::size_t max_object_size = max_text_bytes;
  static constexpr std::size_t max_array_size = max_text_bytes;
  static constexpr std::size_t max_key_size = max_text_bytes;
  static constexpr std::size_t max_string_size = max_text_bytes;
};

// Shared by the building parse and the replay in end_offset, so that a text accepted by the first
// is not stopped at a different depth by the second.
json::parse_options tree_parse_options() {
  json::parse_options options;
  options.max_depth = JsonTree::max_depth;
  return options;
}

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether `offset` lies inside a string literal, for a prefix the parser accepted.
bool inside_string(std::string_view text, std::size_t offset) {
  bool in_string = false;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
    } else if (c == '\\') {
      ++i;
    } else if (c == '"') {
      in_string = false;
    }
  }
  return in_string;
}

// Yields '\0' when nothing but whitespace precedes `offset`, a value that matches none of the
// characters the callers compare it with.
char previous_token_char(std::string_view text, std::size_t offset) {
  while (offset > 0 && is_whitespace(text[offset - 1])) --offset;
  return offset > 0 ? text[offset - 1] : '\0';
}

bool follows_high_surrogate_escape(std::string_view text, std::size_t offset) {
  if (offset < 6) return false;
  const std::string_view escape = text.substr(offset - 6, 6);
  return escape[0] == '\\' && escape[1] == 'u' && (escape[2] == 'd' || escape[2] == 'D') &&
         std::string_view("89abAB").find(escape[3]) != std::string_view::npos;
}

std::string with_position(std::string reason, std::string_view text, std::size_t offset) {
  const TextPosition at = text_position(text, offset);
  reason += " at line ";
  reason += std::to_string(at.line);
  reason += " column ";
  reason += std::to_string(at.column);
  return reason;
}

// Finds where one node's value ends by replaying the parse and stopping right there.
// Counts nodes exactly as JsonTreeBuilder creates them.
struct NodeLocator : Limits {
  std::uint32_t target = 0;
  std::uint32_t seen = 0;
  int depth = -1;  // >= 0 while inside the target container
  std::size_t extra = 0;
  bool found = false;

  // Counts one leaf or key and stops the parse when it is the target. Returning false makes the
  // parser halt, and `extra` holds the bytes from that halt to the end of the value. Inside a
  // target container nothing is counted, because the search is then for its closing bracket.
  bool node_event(std::size_t bytes_after_stop) {
    if (depth >= 0) return true;
    if (seen++ != target) return true;
    extra = bytes_after_stop;
    found = true;
    return false;
  }
  bool begin_container() {
    if (depth >= 0) {
      ++depth;
    } else if (seen++ == target) {
      // The target's own depth is 0 and nested containers raise it from there, so the bracket that
      // closes the target is the one met at depth 0.
      depth = 0;
    }
    return true;
  }
  bool end_container() {
    if (depth == 0) {
      extra = 1;  // the parser stops before the closing bracket
      found = true;
      return false;
    }
    if (depth > 0) --depth;
    return true;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return begin_container(); }
  bool on_object_end(std::size_t, json::error_code&) { return end_container(); }
  bool on_array_begin(json::error_code&) { return begin_container(); }
  bool on_array_end(std::size_t, json::error_code&) { return end_container(); }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  // Strings and keys stop before their closing quote, numbers right after their last digit,
  // literals before their first letter.
  bool on_key(json::string_view, std::size_t, json::error_code&) { return node_event(1); }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return node_event(1); }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return node_event(0); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return node_event(0); }
  bool on_double(double, json::string_view, json::error_code&) { return node_event(0); }
  // The parser halts before the first letter, so the whole word is still to be added: `true` at
  // offset 5 ends at 5 + 4 = 9.
  bool on_bool(bool b, json::error_code&) { return node_event(b ? 4 : 5); }
  bool on_null(json::error_code&) { return node_event(4); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

}  // namespace

TextPosition text_position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  TextPosition at;
  at.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t newline = before.rfind('\n');
  at.column = newline == std::string_view::npos ? offset : offset - newline - 1;
  return at;
}

struct JsonTreeBuilder : Limits {
  explicit JsonTreeBuilder(JsonTree* out) : tree(out) {}

  JsonTree* tree;
  std::vector<std::uint32_t> open;  // containers not yet closed
  std::string pending;              // a string or key delivered in parts
  bool pending_used = false;
  bool number_in_parts = false;
  bool last_was_key = false;  // for the wording of syntax errors
  // Bounds of the input as integers, used to tell whether a view from the parser points into the
  // input or into a buffer of the parser's own. Both stay 0 until parse_with_boost sets them, and
  // then no view counts as part of the input.
  std::uintptr_t text_begin = 0;
  std::uintptr_t text_end = 0;

  // Appends a node whose `end` is right for a leaf; close() overwrites it for containers. The
  // returned reference is valid only until the next push, which may reallocate the array.
  JsonTree::Node& push(JsonTree::Kind kind) {
    auto& nodes = tree->nodes_;
    const auto index = static_cast<std::uint32_t>(nodes.size());
    JsonTree::Node& node = nodes.emplace_back();
    node.kind = kind;
    node.end = index + 1;
    last_was_key = kind == JsonTree::Kind::Key;
    return node;
  }

  // Joins the final part to the earlier ones, if there were any, and returns the index of the
  // stored string. It also clears `pending` and `pending_used`, so the next string starts empty.
  std::uint32_t store_string(json::string_view last_part) {
    auto& strings = tree->strings_;
    const auto index = static_cast<std::uint32_t>(strings.size());
    if (pending_used) {
      pending.append(last_part.data(), last_part.size());
      strings.push_back(std::move(pending));
      pending = std::string();
      pending_used = false;
    } else {
      strings.emplace_back(last_part.data(), last_part.size());
    }
    return index;
  }

  // A long string with escapes (a pasted file: every line feed is one) arrives in many parts.
  // Its source length bounds its decoded length, so one allocation replaces the doubling
  // growth and its copies of a message that can be a megabyte long.
  void reserve_for_rest_of_string(json::string_view first_part) {
    const auto data = reinterpret_cast<std::uintptr_t>(first_part.data());
    // A first part outside the input says nothing about where the literal ends, so no reservation
    // is made and `pending` simply grows.
    if (data < text_begin || data >= text_end) return;
    const char* const end = reinterpret_cast<const char*>(text_end);
    const char* p = first_part.data() + first_part.size();
    while (p < end) {
      const auto* quote = static_cast<const char*>(std::memchr(p, '"', end - p));
      if (quote == nullptr) return;
      const char* escapes = quote;
      while (escapes > first_part.data() && escapes[-1] == '\\') --escapes;
      // A quote closes the string when an even number of backslashes stands before it: \\" is an
      // escaped backslash and then the end, while \" is an escaped quote and the search goes on.
      if ((quote - escapes) % 2 == 0) {
        pending.reserve(static_cast<std::size_t>(quote - first_part.data()));
        return;
      }
      p = quote + 1;
    }
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    // The index is taken before push, while the node count still equals the position the new node
    // will get.
    open.push_back(static_cast<std::uint32_t>(tree->nodes_.size()));
    push(JsonTree::Kind::Object);
    return true;
  }
  bool on_array_begin(json::error_code&) {
    open.push_back(static_cast<std::uint32_t>(tree->nodes_.size()));
    push(JsonTree::Kind::Array);
    return true;
  }
  // `end` becomes the index just past the container's last descendant. In [1,{"a":2}] the nodes
  // are array 0, number 1, object 2, key 3 and number 4, so both containers get end 5, with count
  // 2 for the array and 1 for the object.
  bool close(std::size_t n) {
    JsonTree::Node& node = tree->nodes_[open.back()];
    open.pop_back();
    node.count = static_cast<std::uint32_t>(n);
    node.end = static_cast<std::uint32_t>(tree->nodes_.size());
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code&) { return close(n); }
  bool on_array_end(std::size_t n, json::error_code&) { return close(n); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    pending.append(s.data(), s.size());
    pending_used = true;
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    // An unescaped key arrives as one view into the input text, which tells where it ends;
    // the codec uses that to find the source text of a value kept verbatim.
    std::uint32_t source_end = 0;
    const auto data = reinterpret_cast<std::uintptr_t>(s.data());
    // The strict bound keeps the read of the byte after the key inside the input. In {"ab":1} the
    // view starts at offset 2 with size 2, so source_end is 5. Zero can mean "not known" because a
    // real key ends at offset 3 or later.
    if (!pending_used && data >= text_begin && data + s.size() < text_end &&
        s.data()[s.size()] == '"') {
      source_end = static_cast<std::uint32_t>(data + s.size() - text_begin + 1);
    }
    // Has to come after the test above, because it clears `pending_used`. Otherwise a key that
    // arrived in parts could record a source_end, and key_offset would subtract a decoded length
    // that differs from the source length.
    const std::uint32_t string_index = store_string(s);
    JsonTree::Node& node = push(JsonTree::Kind::Key);
    node.string_index = string_index;
    node.source_end = source_end;
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    // Reserves on the first part alone; the later parts find `pending_used` set and just append.
    if (!pending_used) reserve_for_rest_of_string(s);
    pending.append(s.data(), s.size());
    pending_used = true;
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    const std::uint32_t string_index = store_string(s);
    push(JsonTree::Kind::String).string_index = string_index;
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) {
    // Once a number has been split, the final event's text is not the whole spelling, so on_double
    // must not read it again.
    number_in_parts = true;
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number_in_parts = false;
    push(JsonTree::Kind::Int64).int64 = i;
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number_in_parts = false;
    push(JsonTree::Kind::Uint64).uint64 = u;
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code&) {
    // Re-read the spelling with the correctly rounded std::from_chars so that a temperature
    // narrowed to f32 later is exactly what the client wrote; out-of-range spellings keep the
    // parser's value (infinity or zero).
    if (!number_in_parts) {
      double exact = 0;
      const auto result = std::from_chars(s.data(), s.data() + s.size(), exact);
      // The result is taken only if from_chars succeeded and used the whole spelling; otherwise
      // `d` keeps the parser's value.
      if (result.ec == std::errc() && result.ptr == s.data() + s.size()) d = exact;
    }
    number_in_parts = false;
    push(JsonTree::Kind::Double).number = d;
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    push(JsonTree::Kind::Bool).boolean = b;
    return true;
  }
  bool on_null(json::error_code&) {
    push(JsonTree::Kind::Null);
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

namespace {

// Chooses the wording for a failed parse. Truncated input and the specific error codes are settled
// first; a plain syntax error is then judged from the bytes around `offset` and the innermost open
// container. The order of the tests matters, since later ones assume that strings, numbers and
// misspelled literals have been ruled out.
std::string syntax_reason(std::string_view text, std::size_t offset, json::error_code ec,
                          const JsonTreeBuilder& builder) {
  if (ec == json::error::incomplete) {
    if (inside_string(text, text.size())) return "EOF while parsing a string";
    const char previous = previous_token_char(text, text.size());
    // A colon comes first because {"a": still has its object open although a value is what is
    // missing. In an array, [1, lacks a value while [1 lacks the rest of the list.
    if (builder.open.empty() || previous == ':') return "EOF while parsing a value";
    const bool in_object = builder.tree->node(builder.open.back()).kind == JsonTree::Kind::Object;
    if (in_object) return "EOF while parsing an object";
    return previous == ',' ? "EOF while parsing a value" : "EOF while parsing a list";
  }
  if (ec == json::error::too_deep) return "recursion limit exceeded";
  if (ec == json::error::exponent_overflow) return "number out of range";
  if (ec == json::error::illegal_leading_surrogate ||
      ec == json::error::illegal_trailing_surrogate) {
    return "lone surrogate in hex escape";
  }
  if (ec == json::error::expected_hex_digit || ec == json::error::expected_utf16_escape) {
    return "invalid escape";
  }
  if (ec != json::error::syntax) return "input too large";

  const auto c = static_cast<unsigned char>(offset < text.size() ? text[offset] : '\0');
  if (inside_string(text, offset)) {
    if (c < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (c >= 0x80) return "invalid UTF-8 in string";
    if (follows_high_surrogate_escape(text, offset)) return "lone surrogate in hex escape";
    return "invalid escape";
  }
  const auto is_digit = [](char d) { return d >= '0' && d <= '9'; };
  const char adjacent = offset > 0 ? text[offset - 1] : '\0';
  const char before_adjacent = offset > 1 ? text[offset - 2] : '\0';
  // Judged by the byte before the offending one: -x, 1.x and 1ex break off inside a number, and a
  // digit after a digit covers a leading zero such as 01. The e must follow a digit or a point, so
  // that the last letter of `true` in truex is not taken for an exponent.
  if (adjacent == '-' || adjacent == '+' || adjacent == '.' ||
      ((adjacent == 'e' || adjacent == 'E') &&
       (is_digit(before_adjacent) || before_adjacent == '.')) ||
      (is_digit(adjacent) && is_digit(static_cast<char>(c)))) {
    return "invalid number";
  }
  if (c == 't' || c == 'f' || c == 'n') {
    const std::string_view rest = text.substr(offset);
    // A correctly spelled literal in the wrong place, as in [1 true], passes this test and is
    // reported by the container checks below.
    if (rest.rfind("true", 0) != 0 && rest.rfind("false", 0) != 0 && rest.rfind("null", 0) != 0) {
      return "expected ident";
    }
  }
  const char previous = previous_token_char(text, offset);
  if (builder.open.empty()) return "expected value";
  const bool in_object = builder.tree->node(builder.open.back()).kind == JsonTree::Kind::Object;
  if (in_object) {
    if (previous == '{' || previous == ',') return "key must be a string";
    if (previous == ':') return "expected value";
    // `last_was_key` separates {"a" 1}, where the colon is missing, from {"a":"b" 1}, where the
    // quote before the offending byte closes a value and a comma or brace was due.
    if (builder.last_was_key && previous == '"') return "expected `:`";
    return "expected `,` or `}`";
  }
  if (previous == '[' || previous == ',') return "expected value";
  return "expected `,` or `]`";
}

}  // namespace

// Error messages for malformed text come from parse_with_boost alone: text that the check does not
// vouch for, or that the first builder returns nothing for, is parsed again there from the start.
Result<JsonTree, std::string> JsonTree::parse(std::string_view text) {
  if (text.size() > max_text_bytes) return fail(std::string("input too large at line 1 column 0"));
  if (certainly_valid_json(text, max_depth)) {
    if (auto tree = ValidTextTreeBuilder::build(text)) return std::move(*tree);
  }
  return parse_with_boost(text);
}

Result<JsonTree, std::string> JsonTree::parse_with_boost(std::string_view text) {
  if (text.size() > max_text_bytes) return fail(std::string("input too large at line 1 column 0"));
  JsonTree tree;
  tree.text_ = text;
  tree.nodes_.reserve(64);
  tree.strings_.reserve(32);

  // The builder keeps a pointer to `tree`, so `tree` must stay where it is until write_some has
  // returned.
  json::basic_parser<JsonTreeBuilder> parser(tree_parse_options(), &tree);
  JsonTreeBuilder& builder = parser.handler();
  builder.text_begin = reinterpret_cast<std::uintptr_t>(text.data());
  builder.text_end = builder.text_begin + text.size();

  json::error_code ec;
  // `false` tells the parser that no more input follows, so a truncated text comes back as
  // error::incomplete instead of waiting for another chunk.
  const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    const std::string reason = syntax_reason(text, consumed, ec, builder);
    // At the end of the input the last byte is the position; otherwise the offending byte.
    const std::size_t at = ec == json::error::incomplete ? text.size() : consumed + 1;
    return fail(with_position(reason, text, at));
  }
  // The parser stops after one complete value without an error, so leftover bytes have to be
  // caught here: {}x leaves consumed at 2 and reports column 3.
  if (consumed < text.size()) return fail(with_position("trailing characters", text, consumed + 1));
  return tree;
}

namespace {

// The offset just past the string literal that opens at `quote`.
std::size_t skip_string(std::string_view text, std::size_t quote) {
  std::size_t i = quote + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  // The two-byte step over an escape can pass the end of a text cut off after a backslash, hence
  // the clamp. For "a\"b" with its opening quote at 0, the loop goes 1, 2, 4, 5 and the result is
  // 6.
  return std::min(i + 1, text.size());
}

// Source offsets of the Key nodes of a valid JSON text, found by walking its tokens in the
// order in which JsonTreeBuilder creates nodes (one node per container, key and scalar).
std::vector<std::uint32_t> scan_key_offsets(std::string_view text, std::size_t node_count) {
  std::vector<std::uint32_t> offsets(node_count, 0);
  std::vector<bool> in_object;  // per open container
  bool expect_key = false;
  std::size_t node = 0;
  std::size_t i = 0;
  while (i < text.size() && node < node_count) {
    const char c = text[i];
    switch (c) {
      case '{':
      case '[':
        in_object.push_back(c == '{');
        expect_key = c == '{';
        ++node;
        ++i;
        break;
      case '}':
      case ']':
        in_object.pop_back();
        expect_key = false;
        ++i;
        break;
      case ',':
        // After a comma the innermost container decides: in an object the next string is a key, in
        // an array it is a value.
        expect_key = !in_object.empty() && in_object.back();
        ++i;
        break;
      case '"':
        if (expect_key) offsets[node] = static_cast<std::uint32_t>(i);
        expect_key = false;
        ++node;
        i = skip_string(text, i);
        break;
      case ':':
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++i;
        break;
      default:  // number or literal: one node, up to the next delimiter
        ++node;
        // The colon can be left out of the delimiters because in valid JSON it follows a key
        // string, not a number or literal.
        while (i < text.size() &&
               std::string_view(",]} \t\n\r").find(text[i]) == std::string_view::npos) {
          ++i;
        }
    }
  }
  return offsets;
}

}  // namespace

// Compares the node arrays position by position, including `source_end`, so two trees whose keys
// were located differently count as different. Strings are compared by content, as their indices
// may differ between trees. The source text and the cached key offsets are not compared.
bool JsonTree::same_reading_as(const JsonTree& other) const {
  if (nodes_.size() != other.nodes_.size()) return false;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const Node& a = nodes_[i];
    const Node& b = other.nodes_[i];
    if (a.kind != b.kind || a.count != b.count || a.end != b.end || a.source_end != b.source_end) {
      return false;
    }
    switch (a.kind) {
      case Kind::Bool:
        if (a.boolean != b.boolean) return false;
        break;
      case Kind::Int64:
        if (a.int64 != b.int64) return false;
        break;
      case Kind::Uint64:
        if (a.uint64 != b.uint64) return false;
        break;
      case Kind::Double:
        // Compares the bytes, so 0.0 and -0.0 are told apart, which == would not do.
        if (std::memcmp(&a.number, &b.number, sizeof a.number) != 0) return false;
        break;
      case Kind::String:
      case Kind::Key:
        if (strings_[a.string_index] != other.strings_[b.string_index]) return false;
        break;
      case Kind::Null:
      case Kind::Array:
      case Kind::Object:
        break;
    }
  }
  return true;
}

// `index` must be a Key node. A nonzero source_end belongs to an unescaped key, whose decoded size
// equals its source size, so subtracting that and the two quotes gives the opening quote: for
// {"ab":1}, 5 - 2 - 2 = 1. For other keys the first call scans the whole text and, although the
// method is const, stores the offsets for later calls.
std::size_t JsonTree::key_offset(std::uint32_t index) const {
  const Node& key = nodes_[index];
  if (key.source_end != 0) return key.source_end - 2 - strings_[key.string_index].size();
  if (key_offsets_.empty()) key_offsets_ = scan_key_offsets(text_, nodes_.size());
  return key_offsets_[index];
}

// Parses from the start of the text again, so each call costs time in proportion to the bytes
// before the value's end. In {"a":"xy"} node 2 halts at its closing quote, offset 8, and one extra
// byte gives 9.
std::size_t JsonTree::end_offset(std::uint32_t index) const {
  json::basic_parser<NodeLocator> parser(tree_parse_options());
  parser.handler().target = index;
  json::error_code ec;
  const std::size_t consumed = parser.write_some(false, text_.data(), text_.size(), ec);
  // An index with no matching node leaves `found` unset, and the end of the text is returned.
  if (!parser.handler().found) return text_.size();
  return std::min(consumed + parser.handler().extra, text_.size());
}

}  // namespace quillfen::types
