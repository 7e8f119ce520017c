#include "types/valid_text_tree_builder.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "types/json_text.hpp"

namespace quillfen::types {
namespace {

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

ValidTextTreeBuilder::ValidTextTreeBuilder(JsonTree& tree) : tree_(tree), text_(tree.text_) {}

std::optional<JsonTree> ValidTextTreeBuilder::build(std::string_view text) {
  JsonTree tree;
  tree.text_ = text;
  tree.nodes_.reserve(64);
  tree.strings_.reserve(32);
  ValidTextTreeBuilder builder(tree);
  builder.skip_whitespace();
  if (!builder.value()) return std::nullopt;
  return tree;
}

JsonTree::Node& ValidTextTreeBuilder::push(JsonTree::Kind kind) {
  auto& nodes = tree_.nodes_;
  const auto index = static_cast<std::uint32_t>(nodes.size());
  JsonTree::Node& node = nodes.emplace_back();
  node.kind = kind;
  node.end = index + 1;
  return node;
}

void ValidTextTreeBuilder::skip_whitespace() {
  while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
}

bool ValidTextTreeBuilder::value() {
  switch (text_[pos_]) {
    case '{':
      return container(JsonTree::Kind::Object, '}');
    case '[':
      return container(JsonTree::Kind::Array, ']');
    case '"':
      return string(JsonTree::Kind::String);
    case 't':
    case 'f':
    case 'n':
      return literal();
    default:
      return number();
  }
}

// An object's members are a Key node then the value's nodes; the node of the container records
// how many members or elements it has and where its subtree ends.
bool ValidTextTreeBuilder::container(JsonTree::Kind kind, char close) {
  const auto index = static_cast<std::uint32_t>(tree_.nodes_.size());
  push(kind);
  ++pos_;
  skip_whitespace();
  std::uint32_t count = 0;
  while (text_[pos_] != close) {
    if (kind == JsonTree::Kind::Object) {
      if (!string(JsonTree::Kind::Key)) return false;
      skip_whitespace();
      ++pos_;  // the colon
      skip_whitespace();
    }
    if (!value()) return false;
    ++count;
    skip_whitespace();
    if (text_[pos_] == ',') {
      ++pos_;
      skip_whitespace();
    }
  }
  ++pos_;
  JsonTree::Node& node = tree_.nodes_[index];
  node.count = count;
  node.end = static_cast<std::uint32_t>(tree_.nodes_.size());
  return true;
}

bool ValidTextTreeBuilder::string(JsonTree::Kind kind) {
  const std::size_t open = pos_;
  const std::size_t close = closing_quote(open);
  if (close == text_.size()) return false;
  pos_ = close + 1;
  const std::string_view raw = text_.substr(open + 1, close - open - 1);
  const bool escaped = raw.find('\\') != std::string_view::npos;
  auto& strings = tree_.strings_;
  const auto string_index = static_cast<std::uint32_t>(strings.size());
  if (escaped) {
    strings.push_back(decode_json_string(raw));
  } else {
    strings.emplace_back(raw);
  }
  JsonTree::Node& node = push(kind);
  node.string_index = string_index;
  // Where a key written without escapes ends tells where its value's text starts; a key with
  // escapes is found by a scan when needed, as for the full parser's trees.
  if (kind == JsonTree::Kind::Key && !escaped) node.source_end = static_cast<std::uint32_t>(pos_);
  return true;
}

// The quote that ends the string opening at `open`: the next quote not escaped, that is, not
// preceded by an odd run of backslashes. Quotes are rarer than backslashes in pasted code, so
// this steps from quote to quote.
std::size_t ValidTextTreeBuilder::closing_quote(std::size_t open) const {
  const char* const begin = text_.data();
  const char* const end = begin + text_.size();
  const char* q = begin + open + 1;
  while (q < end) {
    q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
    if (q == nullptr) break;
    const char* run = q;
    while (run[-1] == '\\') --run;  // stops at the opening quote at the latest
    if ((q - run) % 2 == 0) return static_cast<std::size_t>(q - begin);
    ++q;
  }
  return text_.size();
}

bool ValidTextTreeBuilder::literal() {
  switch (text_[pos_]) {
    case 't':
      push(JsonTree::Kind::Bool).boolean = true;
      pos_ += 4;
      return true;
    case 'f':
      push(JsonTree::Kind::Bool).boolean = false;
      pos_ += 5;
      return true;
    default:
      push(JsonTree::Kind::Null);
      pos_ += 4;
      return true;
  }
}

// Integers are int64 where they fit, else uint64, else double; anything with a fraction or an
// exponent is a double, read with the correctly rounded std::from_chars.
bool ValidTextTreeBuilder::number() {
  const std::size_t start = pos_;
  bool integral = true;
  while (pos_ < text_.size() && is_number_byte(text_[pos_])) {
    const char c = text_[pos_];
    if (c == '.' || c == 'e' || c == 'E') integral = false;
    ++pos_;
  }
  const char* const first = text_.data() + start;
  const char* const last = text_.data() + pos_;
  if (integral) {
    std::int64_t i = 0;
    if (const auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
      push(JsonTree::Kind::Int64).int64 = i;
      return true;
    }
    std::uint64_t u = 0;
    if (const auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
      push(JsonTree::Kind::Uint64).uint64 = u;
      return true;
    }
  }
  double d = 0;
  const auto r = std::from_chars(first, last, d);
  if (r.ec != std::errc() || r.ptr != last) return false;
  push(JsonTree::Kind::Double).number = d;
  return true;
}

}  // namespace quillfen::types
