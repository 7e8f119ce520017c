// JsonTree: a JSON text parsed once into a flat, read-mostly node list for the chat codec.
// Unlike a DOM object it keeps every member of an object, duplicates included, so that the
// codec can reject a field given twice; strings are owned std::strings that the codec moves
// into its records instead of copying them. Source offsets are not kept per node (that would
// slow down every parse); when a decoding failure needs one, `end_offset` replays the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace quillfen::types {

// Line (1-based) and column (bytes of that line up to and including the last byte consumed).
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

TextPosition text_position(std::string_view text, std::size_t offset);

class JsonTree {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int64, Uint64, Double, String, Key, Array, Object };

  // Nodes are stored in document order. An object's children are its members as key/value
  // node pairs; a value's subtree ends at `end`, which is where its next sibling starts.
  struct Node {
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint32_t count = 0;       // members of an object, elements of an array
    std::uint32_t end = 0;         // one past the last node of this subtree
    std::uint32_t source_end = 0;  // keys: offset just past the closing quote; 0 when unknown
    union {
      std::int64_t int64;
      std::uint64_t uint64;
      double number;
      std::uint32_t string_index;  // String and Key
    };
    Node() : int64(0) {}
  };

  static constexpr std::size_t max_depth = 128;

  // Parses a complete JSON text (nesting limited to max_depth). The error is a syntax failure
  // message ending with " at line L column C".
  static Result<JsonTree, std::string> parse(std::string_view text);
  // The same, always through Boost.JSON's parser (the reference `parse` is held to).
  static Result<JsonTree, std::string> parse_with_boost(std::string_view text);

  std::string_view text() const { return text_; }
  const Node& node(std::uint32_t index) const { return nodes_[index]; }
  std::string_view string(std::uint32_t index) const {
    return strings_[nodes_[index].string_index];
  }
  // Node for node the same reading of a text: kinds, counts, values, strings and key ends.
  bool same_reading_as(const JsonTree& other) const;

  // Moves a String node's text out; the node reads as empty afterwards.
  std::string take_string(std::uint32_t index) {
    return std::move(strings_[nodes_[index].string_index]);
  }

  // Offset just past the last byte of the node's value (of the key, for a Key node).
  // Replays the parse up to that point: meant for failure reporting and rare fallbacks.
  std::size_t end_offset(std::uint32_t index) const;

  // Offset of the opening quote of a Key node in the source text. Free for a key written
  // without escapes; the first key written with escapes costs one scan of the whole text,
  // which then serves every other such key (linear time whatever the body holds).
  std::size_t key_offset(std::uint32_t index) const;

 private:
  friend struct JsonTreeBuilder;
  friend class ValidTextTreeBuilder;

  std::string_view text_;
  std::vector<Node> nodes_;
  std::vector<std::string> strings_;
  // Source offset per node index, filled for Key nodes only; built on first need.
  mutable std::vector<std::uint32_t> key_offsets_;
};

}  // namespace quillfen::types
