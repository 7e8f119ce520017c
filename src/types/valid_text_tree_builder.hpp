// Builds a JsonTree from a text already known to be valid JSON, without Boost.JSON: a
// tokenizer that needs no error handling, steps from quote to quote to find where a string
// ends and decodes escapes sixteen bytes at a time. Boost.JSON's escaped-string path was half the
// CPU of a chat request carrying pasted code; the tree built here is the one Boost.JSON's events
// build, node for node (a differential test and the chat_request fuzz target hold the two
// together).
#pragma once

#include <optional>
#include <string_view>

#include "types/json_tree.hpp"

namespace quillfen::types {

class ValidTextTreeBuilder {
 public:
  // The tree of `text`, which the caller has validated (nesting at most JsonTree::max_depth);
  // nullopt for anything this reader leaves to the full parser (a number whose exact reading
  // would differ, such as an underflowing double).
  static std::optional<JsonTree> build(std::string_view text);

 private:
  explicit ValidTextTreeBuilder(JsonTree& tree);

  bool value();
  bool container(JsonTree::Kind kind, char close);
  bool string(JsonTree::Kind kind);
  std::size_t closing_quote(std::size_t open) const;
  bool number();
  bool literal();
  void skip_whitespace();
  JsonTree::Node& push(JsonTree::Kind kind);

  JsonTree& tree_;
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace quillfen::types
