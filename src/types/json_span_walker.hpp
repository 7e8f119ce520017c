// Byte spans inside a JSON text that is forwarded as the client wrote it: where each member of
// an object and each element of an array starts and ends, and what kind of value starts at an
// offset. The request readers of the protocols forwarded as the client wrote them (Messages,
// Responses) use it to find the strings a later step may rewrite
// without building a DOM, so that every other byte of the body can be copied as it arrived.
//
// The text is validated once by Boost.JSON when the walker is made, and one more pass notes
// where every object and array ends, so that skipping a subtree is a lookup rather than a
// rescan of its bytes at every level of the walk down to it. Strings are scanned when
// visited. Every function stays inside the text even if a value were cut short. Object members are
// reported in document order, duplicates included: a key given twice is seen twice.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "types/json_tree.hpp"

namespace quillfen::types {

enum class JsonKind { Object, Array, String, Other };

// The bytes [offset, offset + length) of one JSON value in the walked text.
struct JsonSpan {
  std::size_t offset = 0;
  std::size_t length = 0;

  std::size_t end() const { return offset + length; }
  bool operator==(const JsonSpan&) const = default;
};

class JsonSpanWalker {
 public:
  // The same bound as the chat codec: deeper nesting is refused as invalid JSON.
  static constexpr std::size_t max_depth = types::JsonTree::max_depth;

  // Validates `text` as one JSON value (whitespace around it allowed, UTF-8 checked, nesting
  // at most max_depth). The error is the chat codec's syntax message, "<reason> at line L
  // column C". The walker keeps a view of `text`: the caller keeps the bytes alive and in
  // place while it walks.
  static Result<JsonSpanWalker, std::string> create(std::string_view text);

  std::string_view text() const { return text_; }

  // The top-level value.
  JsonSpan root() const;

  JsonKind kind(JsonSpan value) const;

  // The value's source bytes.
  std::string_view raw(JsonSpan value) const { return text_.substr(value.offset, value.length); }

  // The text of a string value, escapes resolved. Precondition: kind(value) == String.
  std::string decoded_string(JsonSpan value) const;

  // Calls fn(std::string_view key, JsonSpan value) for each member of the object `object`, in
  // document order, with the key's escapes resolved. Does nothing for a value of another kind.
  template <typename Fn>
  void for_each_member(JsonSpan object, Fn&& fn) const;

  // Calls fn(JsonSpan element) for each element of the array `array`, in order. Does nothing
  // for a value of another kind.
  template <typename Fn>
  void for_each_element(JsonSpan array, Fn&& fn) const;

 private:
  // Where one object or array of the text starts and one past where it ends.
  struct ContainerSpan {
    std::size_t open = 0;
    std::size_t end = 0;
  };

  explicit JsonSpanWalker(std::string_view text) : text_(text) {}

  // Fills containers_ in one pass over the validated text.
  void index_containers();
  std::size_t indexed_container_end(std::size_t open) const;
  // The bracket-counting scan, for a container the index does not know.
  std::size_t scanned_container_end(std::size_t open) const;

  std::size_t skip_whitespace(std::size_t pos) const;
  // One past the value that starts at `pos`; text().size() where the text ends first.
  std::size_t value_end(std::size_t pos) const;
  // One past the closing quote of the string literal whose opening quote is at `open`.
  std::size_t string_end(std::size_t open) const;
  JsonSpan span_at(std::size_t pos) const { return JsonSpan{pos, value_end(pos) - pos}; }

  std::string_view text_;
  std::vector<ContainerSpan> containers_;  // in order of `open`
};

// ---- implementation ----

template <typename Fn>
void JsonSpanWalker::for_each_member(JsonSpan object, Fn&& fn) const {
  if (kind(object) != JsonKind::Object) return;
  std::string decoded_key;  // only used for keys written with escapes
  std::size_t pos = skip_whitespace(object.offset + 1);
  while (pos < text_.size() && text_[pos] == '"') {
    const std::size_t key_end = string_end(pos);
    std::string_view key = text_.substr(pos + 1, key_end - pos - 1);
    if (!key.empty() && key.back() == '"') key.remove_suffix(1);
    if (key.find('\\') != std::string_view::npos) {
      decoded_key = decoded_string(JsonSpan{pos, key_end - pos});
      key = decoded_key;
    }
    pos = skip_whitespace(key_end);
    if (pos < text_.size() && text_[pos] == ':') ++pos;
    pos = skip_whitespace(pos);
    const JsonSpan value = span_at(pos);
    fn(key, value);
    pos = skip_whitespace(value.end());
    if (pos >= text_.size() || text_[pos] != ',') return;
    pos = skip_whitespace(pos + 1);
  }
}

template <typename Fn>
void JsonSpanWalker::for_each_element(JsonSpan array, Fn&& fn) const {
  if (kind(array) != JsonKind::Array) return;
  std::size_t pos = skip_whitespace(array.offset + 1);
  if (pos >= text_.size() || text_[pos] == ']') return;
  while (pos < text_.size()) {
    const JsonSpan element = span_at(pos);
    fn(element);
    pos = skip_whitespace(element.end());
    if (pos >= text_.size() || text_[pos] != ',') return;
    pos = skip_whitespace(pos + 1);
  }
}

}  // namespace quillfen::types
