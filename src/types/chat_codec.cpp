/*
 * Decodes chat-completion JSON into typed records and writes requests back as JSON. A body is
 * parsed into a JsonTree, which a Decoder walks from node 0: most record functions give object() a
 * field table and a callback that decodes each known member. A path stack, a quiet counter and one
 * failure slot are shared by all of them, so a bad value becomes one message with path and
 * position. Unknown request members travel as source text in KeptMembers and are appended after a
 * record's own fields. A name added to a request's table is no longer kept that way, so its writer
 * must emit it.
 */
#include "types/chat_codec.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "types/json_text.hpp"
#include "types/json_tree.hpp"
#include "types/nearest_f32.hpp"

namespace quillfen::types {

namespace {

using Kind = JsonTree::Kind;
using NodeIndex = std::uint32_t;

// Reported at the content itself for any unusable form, and in place of the precise fault when a
// part in a list is bad.
constexpr std::string_view content_mismatch =
    "data did not match any variant of untagged enum MessageContent";
constexpr std::string_view tool_choice_mismatch =
    "data did not match any variant of untagged enum ToolChoice";

// The text a float is shown with in an "invalid type" message: shortest digits, never an
// exponent, and always a fractional part ("1.0", "1.5", "100000.0").
std::string float_description(double value) {
  // Non-finite values are handled first: they have no digits, and ".0" must not be added to them.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string text;
  append_fixed_shortest(text, value);
  // A whole value gets a fraction here, so that a message tells the float 2.0 from the integer 2.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// A string shown in a message: quoted, with quotes, backslashes and control characters escaped.
std::string quoted_description(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Compared as unsigned: where char is signed, the bytes of a multi-byte UTF-8 character are
    // negative and would pass for control characters below 0x20. As it is they are copied
    // unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          const auto end = std::to_chars(hex, hex + sizeof hex, c, 16).ptr;
          out += "\\u{";
          out.append(hex, end);
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// One step on the way from the root to the value being decoded. A null data pointer in key, not an
// empty length, marks an array index. The key is a view, so reject() copies it into the failure's
// text.
struct PathSegment {
  std::string_view key;  // empty data() for an array index
  std::size_t index = 0;
};

// Filled by reject(). The path is stored as finished text because path_ is popped again while the
// functions return, before schema_error() reads it.
struct Failure {
  NodeIndex node = 0;
  std::string path;
  std::string reason;
};

// Decodes records from a JsonTree, member by member in document order, so that the first
// offending value is the one reported. Every function returns false after recording the
// failure; inside an untagged alternative (`quiet_`) failures are not recorded, since only the
// alternative's own fixed text is reported. With `keep_unknown`, members that a record does
// not model are copied into its KeptMembers (requests); otherwise they are skipped (answers).
class Decoder {
 public:
  // The tree is held by reference and must outlive the decoder. It is not const because strings
  // are taken out of it, so one decoder makes one pass over a tree.
  Decoder(JsonTree& tree, bool keep_unknown) : tree_(tree), keep_unknown_(keep_unknown) {}

  bool request(ChatCompletionRequest& out);
  bool response(ChatCompletionResponse& out);

  DecodeError schema_error() const {
    std::string message = failure_.path;
    if (!message.empty()) message += ": ";
    message += failure_.reason;
    // Line and column are worked out only here, from the end of the offending node, so a body that
    // decodes has no cost for tracking them.
    const TextPosition at = text_position(tree_.text(), tree_.end_offset(failure_.node));
    message += " at line ";
    message += std::to_string(at.line);
    message += " column ";
    message += std::to_string(at.column);
    return DecodeError{DecodeError::Kind::Schema, std::move(message)};
  }

 private:
  const JsonTree::Node& node(NodeIndex index) const { return tree_.node(index); }
  bool is_null(NodeIndex index) const { return node(index).kind == Kind::Null; }

  // Returns false in every case, so that callers can write "return reject(...)". The path is built
  // from the segments on the stack: the key messages, index 0 and the key role give
  // "messages[0].role", with no dot before a bracket or at the start.
  bool reject(NodeIndex at, std::string_view reason) {
    if (quiet_ > 0) return false;
    failure_.node = at;
    failure_.reason = std::string(reason);
    failure_.path.clear();
    bool first = true;
    for (const auto& segment : path_) {
      if (segment.key.data() != nullptr) {
        if (!first) failure_.path += '.';
        failure_.path += segment.key;
      } else {
        failure_.path += '[';
        failure_.path += std::to_string(segment.index);
        failure_.path += ']';
      }
      first = false;
    }
    return false;
  }

  // Describes the value found, for the first half of a message. Strings and numbers are shown with
  // their value, while arrays and objects are named only by kind, which keeps large bodies out of
  // error texts.
  std::string unexpected(NodeIndex index) const {
    const JsonTree::Node& n = node(index);
    switch (n.kind) {
      case Kind::Null:
        return "null";
      case Kind::Bool:
        return n.boolean ? "boolean `true`" : "boolean `false`";
      case Kind::Int64:
        return "integer `" + std::to_string(n.int64) + "`";
      case Kind::Uint64:
        return "integer `" + std::to_string(n.uint64) + "`";
      case Kind::Double:
        return "floating point `" + float_description(n.number) + "`";
      case Kind::String:
      case Kind::Key:
        return "string " + quoted_description(tree_.string(index));
      case Kind::Array:
        return "sequence";
      case Kind::Object:
        return "map";
    }
    return "value";
  }

  bool invalid_type(NodeIndex at, std::string_view expected) {
    // reject() makes the same test, but only after its argument exists. Returning here avoids
    // building a description that would be thrown away inside an untagged alternative.
    if (quiet_ > 0) return false;
    return reject(at, "invalid type: " + unexpected(at) + ", expected " + std::string(expected));
  }

  // For a number of the right type but outside the range: -1 for a u32 is an "invalid value",
  // whereas 1.5 goes to invalid_type().
  bool invalid_integer(NodeIndex at, std::string_view expected) {
    if (quiet_ > 0) return false;
    return reject(at, "invalid value: " + unexpected(at) + ", expected " + std::string(expected));
  }

  // Offset of the first byte after the colon that follows a key.
  std::size_t after_colon(NodeIndex key) const {
    const std::string_view text = tree_.text();
    // A recorded end of zero means the literal has to be scanned again. That scan moves two bytes
    // at a backslash, so an escaped quote within the key does not end it.
    std::size_t i = node(key).source_end;
    if (i == 0) {
      // Key written with escapes: step over its literal from its opening quote.
      i = tree_.key_offset(key) + 1;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      // Steps past the closing quote. The search for the colon must start outside the literal,
      // since a key may itself contain a colon.
      ++i;
    }
    while (i < text.size() && text[i] != ':') ++i;
    // Only whitespace can lie between the key and its colon, because the body has already been
    // parsed as JSON.
    return i + 1;
  }

  // Appends one member that the record does not model, key and value as written.
  void keep(NodeIndex key, KeptMembers& kept) {
    const std::string_view text = tree_.text();
    // The separator goes before every member but the first. Two unknown members give "a":1,"b":2
    // with no comma at either end, which is the form append_kept() relies on.
    if (!kept.text.empty()) kept.text.push_back(',');
    append_compact_value(kept.text, text, tree_.key_offset(key));
    kept.text.push_back(':');
    append_compact_value(kept.text, text, after_colon(key));
  }

  // Walks the members of an object whose known fields are `fields` (at most 32). Calls
  // on_field(field_number, key_node, value_node) for each known field in document order;
  // unknown keys go to `kept` when given (and when keeping), else are skipped whatever their
  // value. A known field given twice, or a field of `required` (bit mask over `fields`) left
  // out, fails the decoding.
  template <std::size_t N, typename OnField>
  bool object(NodeIndex at, std::string_view expected,
              const std::array<std::string_view, N>& fields, std::uint32_t required,
              KeptMembers* kept, OnField&& on_field) {
    // Fields are tracked as bits of a 32-bit mask, and shifting by 32 or more would be undefined.
    static_assert(N <= 32);
    const JsonTree::Node& n = node(at);
    if (n.kind != Kind::Object) return invalid_type(at, expected);
    std::uint32_t seen = 0;
    // Nodes are laid out in document order: an object's first key comes right after it, each value
    // right after its key, and end is the index just past a whole subtree.
    NodeIndex child = at + 1;
    for (std::uint32_t member = 0; member < n.count; ++member) {
      const NodeIndex key = child;
      const NodeIndex value = child + 1;
      // Moves to the next key before the value is decoded, jumping over everything nested in it,
      // so the walk does not depend on what the callback reads.
      child = node(value).end;
      const std::string_view name = tree_.string(key);
      std::size_t f = 0;
      while (f < N && name != fields[f]) ++f;
      if (f == N) {
        // Unknown members are not checked for repeats: one given twice is kept twice, in its place
        // among the others.
        if (kept != nullptr && keep_unknown_) keep(key, *kept);
        continue;
      }
      const std::uint32_t bit = std::uint32_t{1} << f;
      // Tested before the key is pushed, so the path names the object that holds the duplicate
      // while the position is that of the second key.
      if (seen & bit) return reject(key, "duplicate field `" + std::string(name) + "`");
      seen |= bit;
      path_.push_back(PathSegment{name});
      const bool ok = on_field(f, key, value);
      // Popped before the result is looked at. A failure inside an untagged alternative does not
      // end the decoding at once, and the caller's own reject() needs the path as it was on entry.
      path_.pop_back();
      if (!ok) return false;
    }
    // Runs after all members, so a bad value is reported ahead of a missing field. Several missing
    // fields are reported by the first in table order: {} as a request names model, not messages.
    for (std::size_t f = 0; f < N; ++f) {
      const std::uint32_t bit = std::uint32_t{1} << f;
      if ((required & bit) && !(seen & bit)) {
        return reject(at, "missing field `" + std::string(fields[f]) + "`");
      }
    }
    return true;
  }

  // Decodes each element with the given function and reports it under its index. When one fails,
  // out keeps the elements before it, so callers must not use it after a false result.
  template <typename T, typename Decode>
  bool array(NodeIndex at, std::vector<T>& out, Decode&& decode) {
    const JsonTree::Node& n = node(at);
    if (n.kind != Kind::Array) return invalid_type(at, "a sequence");
    out.clear();
    out.reserve(n.count);
    NodeIndex child = at + 1;
    for (std::uint32_t i = 0; i < n.count; ++i) {
      // The empty view has a null data pointer, which is what makes this segment print as an
      // index.
      path_.push_back(PathSegment{{}, i});
      T item{};
      const bool ok = decode(child, item);
      path_.pop_back();
      if (!ok) return false;
      out.push_back(std::move(item));
      // Elements may be whole subtrees, so the next one starts at this one's end and not at child
      // + 1.
      child = node(child).end;
    }
    return true;
  }

  // JSON null and an absent key both leave an optional field without value.
  template <typename T, typename Decode>
  bool optional(NodeIndex at, std::optional<T>& out, Decode&& decode) {
    if (is_null(at)) {
      out.reset();
      return true;
    }
    // Decoded into a local first, so that out does not receive a half-filled value when decoding
    // fails.
    T value{};
    if (!decode(at, value)) return false;
    out = std::move(value);
    return true;
  }

  bool string(NodeIndex at, std::string& out) {
    if (node(at).kind != Kind::String) return invalid_type(at, "a string");
    // Takes the text out of the tree instead of viewing it. Nothing here reads the same value
    // again afterwards, even when an untagged alternative fails, since that reports a fixed text.
    out = tree_.take_string(at);
    return true;
  }

  bool optional_string(NodeIndex at, std::optional<std::string>& out) {
    return optional(at, out, [this](NodeIndex v, std::string& s) { return string(v, s); });
  }

  bool boolean(NodeIndex at, bool& out) {
    if (node(at).kind != Kind::Bool) return invalid_type(at, "a boolean");
    out = node(at).boolean;
    return true;
  }

  template <typename Unsigned>
  bool unsigned_integer(NodeIndex at, Unsigned& out, std::string_view expected) {
    const JsonTree::Node& n = node(at);
    constexpr auto max = std::numeric_limits<Unsigned>::max();
    if (n.kind == Kind::Int64) {
      // The sign is tested before the cast, which would turn -1 into a huge positive number. For a
      // u32, 4294967295 is accepted and 4294967296 is rejected.
      if (n.int64 < 0 || static_cast<std::uint64_t>(n.int64) > max) {
        return invalid_integer(at, expected);
      }
      out = static_cast<Unsigned>(n.int64);
      return true;
    }
    if (n.kind == Kind::Uint64) {
      if (n.uint64 > max) return invalid_integer(at, expected);
      out = static_cast<Unsigned>(n.uint64);
      return true;
    }
    // A number written with a fraction or an exponent is a float, even when integral.
    return invalid_type(at, expected);
  }

  bool f32(NodeIndex at, float& out) {
    const JsonTree::Node& n = node(at);
    switch (n.kind) {
      // Integers are accepted as well, so "temperature":1 decodes like 1.0. Large ones are rounded
      // to a value a float can hold.
      case Kind::Int64:
        out = static_cast<float>(n.int64);
        return true;
      case Kind::Uint64:
        out = static_cast<float>(n.uint64);
        return true;
      case Kind::Double:
        out = nearest_f32(n.number);  // 1e300 becomes infinity, written back as null
        return true;
      default:
        return invalid_type(at, "f32");
    }
  }

  // Matches the exact lower-case names, which are the ones to_string() writes back. The name is
  // only viewed, not taken from the tree, because message() still holds a view of it.
  bool role(NodeIndex at, MessageRole& out) {
    if (node(at).kind != Kind::String) return invalid_type(at, "enum MessageRole");
    const std::string_view name = tree_.string(at);
    if (name == "system") {
      out = MessageRole::System;
    } else if (name == "user") {
      out = MessageRole::User;
    } else if (name == "assistant") {
      out = MessageRole::Assistant;
    } else if (name == "tool") {
      out = MessageRole::Tool;
    } else if (name == "developer") {
      out = MessageRole::Developer;
    } else if (name == "function") {
      out = MessageRole::Function;
    } else {
      if (quiet_ > 0) return false;
      return reject(at, "unknown variant `" + std::string(name) +
                            "`, expected one of `system`, `user`, `assistant`, `tool`, "
                            "`developer`, `function`");
    }
    return true;
  }

  bool image_url(NodeIndex at, ImageUrl& out) {
    // Bit n of the required mask stands for entry n of the table: 0b1 asks for url and leaves
    // detail optional. Reordering a table means changing its mask and the numbers in its callback.
    static constexpr std::array<std::string_view, 2> fields = {"url", "detail"};
    return object(at, "struct ImageUrl", fields, 0b1, &out.kept,
                  [&](std::size_t f, NodeIndex, NodeIndex v) {
                    return f == 0 ? string(v, out.url) : optional_string(v, out.detail);
                  });
  }

  // Every member optional: a file is given by its data or by its id.
  bool file_input(NodeIndex at, FileInput& out) {
    static constexpr std::array<std::string_view, 3> fields = {"file_data", "file_id", "filename"};
    return object(at, "struct File", fields, 0, &out.kept,
                  [&](std::size_t f, NodeIndex, NodeIndex v) {
                    return optional_string(
                        v, f == 0 ? out.file_data : (f == 1 ? out.file_id : out.filename));
                  });
  }

  bool input_audio(NodeIndex at, InputAudio& out) {
    static constexpr std::array<std::string_view, 2> fields = {"data", "format"};
    return object(at, "struct InputAudio", fields, 0b11, &out.kept,
                  [&](std::size_t f, NodeIndex, NodeIndex v) {
                    return string(v, f == 0 ? out.data : out.format);
                  });
  }

  // Tagged by its "type" member; the tag is not a field of the variant itself.
  bool content_part(NodeIndex at, ContentPart& out) {
    // Works in two passes, because the tag may come after the payload, as in
    // {"text":"hi","type":"text"}. The first pass only looks for the tag; the second decodes the
    // members for the variant found.
    const JsonTree::Node& n = node(at);
    if (n.kind != Kind::Object) return invalid_type(at, "internally tagged enum ContentPart");
    std::optional<NodeIndex> tag;
    NodeIndex child = at + 1;
    for (std::uint32_t member = 0; member < n.count; ++member) {
      const NodeIndex key = child;
      child = node(key + 1).end;
      if (tree_.string(key) != "type") continue;
      // A second tag is rejected in this pass, before either is used to choose a variant.
      if (tag) return reject(key, "duplicate field `type`");
      tag = key + 1;
    }
    if (!tag) return reject(at, "missing field `type`");
    if (node(*tag).kind != Kind::String) return invalid_type(*tag, "variant identifier");
    const std::string_view variant = tree_.string(*tag);
    // The tag is listed as a field so that it is not kept: it is written back as the tag.
    if (variant == "text") {
      static constexpr std::array<std::string_view, 2> fields = {"text", "type"};
      TextPart part;
      // The mask asks only for the payload, as the tag is already known to be present. In the
      // callback, field 1 is that tag and is accepted without being decoded again.
      if (!object(at, "struct variant ContentPart::Text", fields, 0b1, &part.kept,
                  [&](std::size_t f, NodeIndex, NodeIndex v) {
                    return f == 1 || string(v, part.text);
                  })) {
        return false;
      }
      out = std::move(part);
      return true;
    }
    if (variant == "image_url") {
      static constexpr std::array<std::string_view, 2> fields = {"image_url", "type"};
      ImageUrlPart part;
      if (!object(at, "struct variant ContentPart::ImageUrl", fields, 0b1, &part.kept,
                  [&](std::size_t f, NodeIndex, NodeIndex v) {
                    return f == 1 || image_url(v, part.image_url);
                  })) {
        return false;
      }
      out = std::move(part);
      return true;
    }
    if (variant == "file") {
      static constexpr std::array<std::string_view, 2> fields = {"file", "type"};
      FilePart part;
      if (!object(at, "struct variant ContentPart::File", fields, 0b1, &part.kept,
                  [&](std::size_t f, NodeIndex, NodeIndex v) {
                    return f == 1 || file_input(v, part.file);
                  })) {
        return false;
      }
      out = std::move(part);
      return true;
    }
    if (variant == "input_audio") {
      static constexpr std::array<std::string_view, 2> fields = {"input_audio", "type"};
      InputAudioPart part;
      if (!object(at, "struct variant ContentPart::InputAudio", fields, 0b1, &part.kept,
                  [&](std::size_t f, NodeIndex, NodeIndex v) {
                    return f == 1 || input_audio(v, part.input_audio);
                  })) {
        return false;
      }
      out = std::move(part);
      return true;
    }
    // Reported at the tag's node, not at the part, so the position points to the name that was not
    // recognized.
    return reject(*tag, "unknown variant `" + std::string(variant) +
                            "`, expected one of `text`, `image_url`, `file`, `input_audio`");
  }

  // Untagged: a string is the text form, an array of valid parts the parts form.
  bool content(NodeIndex at, MessageContent& out) {
    const Kind kind = node(at).kind;
    if (kind == Kind::String) {
      out = MessageContent(tree_.take_string(at));
      return true;
    }
    if (kind == Kind::Array) {
      std::vector<ContentPart> parts;
      // Mutes the parts' own failures. The counter has to go down again on both outcomes before
      // reject() below, which would otherwise record nothing and leave an empty message.
      ++quiet_;
      const bool ok =
          array(at, parts, [this](NodeIndex v, ContentPart& p) { return content_part(v, p); });
      --quiet_;
      if (ok) {
        out = MessageContent(std::move(parts));
        return true;
      }
    }
    // Reached for null, numbers, booleans and objects as well as for a list with a bad part. The
    // path ends at the content in each case, as in "messages[2].content".
    return reject(at, content_mismatch);
  }

  bool tool_call(NodeIndex at, ToolCall& out) {
    static constexpr std::array<std::string_view, 3> fields = {"id", "type", "function"};
    // All three members are required. The inner function object is decoded in place by a nested
    // object() call, so its members are reported as "function.name" and its unknown ones are kept
    // apart from the call's own.
    return object(at, "struct ToolCall", fields, 0b111, &out.kept,
                  [&](std::size_t f, NodeIndex, NodeIndex v) {
                    switch (f) {
                      case 0:
                        return string(v, out.id);
                      case 1:
                        return string(v, out.type);
                      default: {
                        static constexpr std::array<std::string_view, 2> function_fields = {
                            "name", "arguments"};
                        return object(
                            v, "struct ToolCallFunction", function_fields, 0b11, &out.function.kept,
                            [&](std::size_t g, NodeIndex, NodeIndex w) {
                              return string(w, g == 0 ? out.function.name : out.function.arguments);
                            });
                      }
                    }
                  });
  }

  // The text of the message object's first "role" member when it is a string, looked up
  // before its members are decoded because the role decides whether content is required and
  // the role may come after the content.
  std::string_view role_name(NodeIndex at) const {
    const JsonTree::Node& n = node(at);
    // Something other than an object yields an empty name here; the object() call in message()
    // then reports the wrong type.
    if (n.kind != Kind::Object) return {};
    NodeIndex child = at + 1;
    for (std::uint32_t member = 0; member < n.count; ++member) {
      const NodeIndex key = child;
      child = node(key + 1).end;
      if (tree_.string(key) != "role") continue;
      // The first role decides, and a second one needs no care here because object() rejects the
      // duplicate.
      return node(key + 1).kind == Kind::String ? tree_.string(key + 1) : std::string_view();
    }
    return {};
  }

  // An assistant message that only carries tool calls may give its content as null or leave
  // it out; a legacy function message may give it as null (a function that returned nothing);
  // every other message must have a string or a parts list.
  bool message(NodeIndex at, ChatMessage& out) {
    static constexpr std::array<std::string_view, 5> fields = {"role", "content", "name",
                                                               "tool_call_id", "tool_calls"};
    const std::string_view role_text = role_name(at);
    const bool assistant = role_text == "assistant";
    // The two conditions differ: an assistant message may lack the content member altogether,
    // while a function message must have it but may set it to null.
    const bool null_content = assistant || role_text == "function";
    // Set beforehand for the case where the member is absent and the callback never runs for it.
    // The default content is an empty string, so without this the message would be written back
    // with "" instead of null.
    if (assistant) out.content = MessageContent::none();
    return object(
        at, "struct ChatMessage", fields, assistant ? 0b01 : 0b11, &out.kept,
        [&](std::size_t f, NodeIndex, NodeIndex v) {
          switch (f) {
            case 0:
              return role(v, out.role);
            case 1:
              // Has to come before content(), which treats null as a mismatch. For the other roles
              // null goes on to it and is rejected.
              if (null_content && is_null(v)) {
                out.content = MessageContent::none();
                return true;
              }
              return content(v, out.content);
            case 2:
              return optional_string(v, out.name);
            case 3:
              return optional_string(v, out.tool_call_id);
            default:
              // Null leaves the calls without a value, whereas an empty array is a present, empty
              // list and is written back as [].
              return optional(v, out.tool_calls, [this](NodeIndex w, std::vector<ToolCall>& calls) {
                return array(w, calls,
                             [this](NodeIndex x, ToolCall& c) { return tool_call(x, c); });
              });
          }
        });
  }

  // The value's own source text, compacted: member order, duplicates, number spellings and
  // string escapes stay as the client wrote them.
  bool raw(NodeIndex key, RawJson& out) {
    out.raw.clear();
    append_compact_value(out.raw, tree_.text(), after_colon(key));
    return true;
  }

  // `description` and `parameters` are optional: a tool without arguments has no parameters.
  // A present `parameters` is kept as written, null included.
  bool tool(NodeIndex at, Tool& out) {
    static constexpr std::array<std::string_view, 2> fields = {"type", "function"};
    return object(at, "struct Tool", fields, 0b11, &out.kept,
                  [&](std::size_t f, NodeIndex, NodeIndex v) {
                    if (f == 0) return string(v, out.type);
                    static constexpr std::array<std::string_view, 3> function_fields = {
                        "name", "description", "parameters"};
                    ToolFunction& function = out.function;
                    return object(v, "struct ToolFunction", function_fields, 0b1, &function.kept,
                                  [&](std::size_t g, NodeIndex key, NodeIndex w) {
                                    switch (g) {
                                      case 0:
                                        return string(w, function.name);
                                      case 1:
                                        return optional_string(w, function.description);
                                      default:
                                        // Does not go through optional(), which would drop a null.
                                        // emplace() makes the field present first, so null is
                                        // stored as the text "null" and written back.
                                        return raw(key, function.parameters.emplace());
                                    }
                                  });
                  });
  }

  bool tool_choice_object(NodeIndex at, ToolChoiceObject& out) {
    static constexpr std::array<std::string_view, 2> fields = {"type", "function"};
    // Both the type and a function with a name are needed for the object form. tool_choice() runs
    // this muted, so the specific reasons produced here are not shown.
    return object(at, "struct ToolChoiceObject", fields, 0b11, &out.kept,
                  [&](std::size_t f, NodeIndex, NodeIndex v) {
                    if (f == 0) return string(v, out.type);
                    static constexpr std::array<std::string_view, 1> function_fields = {"name"};
                    return object(v, "struct ToolChoiceFunction", function_fields, 0b1,
                                  &out.function.kept, [&](std::size_t, NodeIndex, NodeIndex w) {
                                    return string(w, out.function.name);
                                  });
                  });
  }

  // Untagged: any string first, then the object form.
  bool tool_choice(NodeIndex at, ToolChoice& out) {
    const Kind kind = node(at).kind;
    if (kind == Kind::String) {
      out = tree_.take_string(at);
      return true;
    }
    if (kind == Kind::Object) {
      ToolChoiceObject choice;
      // Same pattern as in content(): the attempt is muted, and the counter is restored before the
      // fixed mismatch text is reported at the choice itself.
      ++quiet_;
      const bool ok = tool_choice_object(at, choice);
      --quiet_;
      if (ok) {
        out = std::move(choice);
        return true;
      }
    }
    return reject(at, tool_choice_mismatch);
  }

  // One string, or an array whose elements must all be strings (an element that is not
  // is reported at its own path).
  bool stop(NodeIndex at, StopSequences& out) {
    const Kind kind = node(at).kind;
    if (kind == Kind::String) {
      out = tree_.take_string(at);
      return true;
    }
    if (kind != Kind::Array) return invalid_type(at, "a string or a sequence");
    std::vector<std::string> sequences;
    // Not muted, unlike the other values that take two forms, so a number in second place is
    // reported under "stop[1]" with its own reason.
    if (!array(at, sequences, [this](NodeIndex v, std::string& s) { return string(v, s); })) {
      return false;
    }
    out = std::move(sequences);
    return true;
  }

  bool stream_options(NodeIndex at, StreamOptions& out) {
    static constexpr std::array<std::string_view, 1> fields = {"include_usage"};
    // Once the object is given, include_usage must be in it: an empty object fails, while a null
    // or absent stream_options passes.
    return object(
        at, "struct StreamOptions", fields, 0b1, &out.kept,
        [&](std::size_t, NodeIndex, NodeIndex v) { return boolean(v, out.include_usage); });
  }

  bool usage(NodeIndex at, Usage& out) {
    static constexpr std::array<std::string_view, 3> fields = {"prompt_tokens", "completion_tokens",
                                                               "total_tokens"};
    // The null pointer for kept members means that extra counters in the usage object are skipped,
    // not copied.
    return object(
        at, "struct Usage", fields, 0b111, nullptr, [&](std::size_t f, NodeIndex, NodeIndex v) {
          std::uint32_t& target =
              f == 0 ? out.prompt_tokens : (f == 1 ? out.completion_tokens : out.total_tokens);
          return unsigned_integer(v, target, "u32");
        });
  }

  bool choice(NodeIndex at, ChatCompletionChoice& out) {
    static constexpr std::array<std::string_view, 3> fields = {"index", "message", "finish_reason"};
    // The finish reason must be a string, so an answer with null there is rejected. message() is
    // shared with requests and does pass its own kept members, but with keep_unknown_ off they
    // stay empty.
    return object(at, "struct ChatCompletionChoice", fields, 0b111, nullptr,
                  [&](std::size_t f, NodeIndex, NodeIndex v) {
                    switch (f) {
                      case 0:
                        return unsigned_integer(v, out.index, "u32");
                      case 1:
                        return message(v, out.message);
                      default:
                        return string(v, out.finish_reason);
                    }
                  });
  }

  JsonTree& tree_;
  bool keep_unknown_;
  // Pushed and popped by object() and array() around each member or element; empty whenever the
  // root itself is being judged.
  std::vector<PathSegment> path_;
  // How many untagged alternatives are being tried at the moment. Above zero, reject() and the
  // helpers around it return false without recording anything.
  int quiet_ = 0;
  Failure failure_;
};

bool Decoder::request(ChatCompletionRequest& out) {
  // The order matters: the case numbers in the callback are positions in this table, and mask 0b11
  // stands for its first two entries, model and messages.
  static constexpr std::array<std::string_view, 10> fields = {
      "model",  "messages",       "temperature", "top_p",       "max_tokens",
      "stream", "stream_options", "tools",       "tool_choice", "stop"};
  return object(
      0, "struct ChatCompletionRequest", fields, 0b11, &out.kept,
      [&](std::size_t f, NodeIndex, NodeIndex v) {
        // Shared by the two float fields. As they go through optional(), a null is taken as not
        // given.
        const auto f32_field = [this](NodeIndex w, float& x) { return f32(w, x); };
        switch (f) {
          case 0:
            return string(v, out.model);
          case 1:
            return array(v, out.messages,
                         [this](NodeIndex w, ChatMessage& m) { return message(w, m); });
          case 2:
            return optional(v, out.temperature, f32_field);
          case 3:
            return optional(v, out.top_p, f32_field);
          case 4:
            return optional(v, out.max_tokens, [this](NodeIndex w, std::uint32_t& x) {
              return unsigned_integer(w, x, "u32");
            });
          case 5:
            return optional(v, out.stream, [this](NodeIndex w, bool& x) { return boolean(w, x); });
          case 6:
            return optional(v, out.stream_options,
                            [this](NodeIndex w, StreamOptions& x) { return stream_options(w, x); });
          case 7:
            return optional(v, out.tools, [this](NodeIndex w, std::vector<Tool>& x) {
              return array(w, x, [this](NodeIndex y, Tool& t) { return tool(y, t); });
            });
          case 8:
            return optional(v, out.tool_choice,
                            [this](NodeIndex w, ToolChoice& x) { return tool_choice(w, x); });
          default:
            return optional(v, out.stop,
                            [this](NodeIndex w, StopSequences& x) { return stop(w, x); });
        }
      });
}

// Stricter than request(): all six members are required and null is accepted for none of them, so
// an answer without usage fails to decode.
bool Decoder::response(ChatCompletionResponse& out) {
  static constexpr std::array<std::string_view, 6> fields = {"id",    "object",  "created",
                                                             "model", "choices", "usage"};
  return object(0, "struct ChatCompletionResponse", fields, 0b111111, nullptr,
                [&](std::size_t f, NodeIndex, NodeIndex v) {
                  switch (f) {
                    case 0:
                      return string(v, out.id);
                    case 1:
                      return string(v, out.object);
                    case 2:
                      return unsigned_integer(v, out.created, "u64");
                    case 3:
                      return string(v, out.model);
                    case 4:
                      return array(v, out.choices, [this](NodeIndex w, ChatCompletionChoice& c) {
                        return choice(w, c);
                      });
                    default:
                      return usage(v, out.usage);
                  }
                });
}

// ---- writing ----

void append_f32(std::string& out, float value) {
  // JSON has no spelling for infinity or NaN. Infinity can get here from a client's own number, as
  // f32() turns 1e300 into it.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  if (value == 0.0f) {
    // "-0" would read back as the integer 0: a zero is written without its sign, so the text
    // of a re-encoded request does not change from one encoding to the next.
    out.push_back('0');
    return;
  }
  append_fixed_shortest(out, value);
}

void append_unsigned(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_bool(std::string& out, bool value) { out.append(value ? "true" : "false"); }

// Members the record does not model go after its own fields, before the closing brace.
void append_kept(std::string& out, const KeptMembers& kept) {
  if (kept.empty()) return;
  out.push_back(',');
  out.append(kept.text);
}

// Writes whichever form the content holds, so text stays a string and a list stays a list even
// with a single part. Each branch of the loop leaves its part's object open, and the line after
// the branches closes it.
void write_content(std::string& out, const MessageContent& content) {
  if (content.is_text()) {
    append_json_string(out, content.text());
    return;
  }
  if (content.is_none()) {
    out.append("null");
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const ContentPart& part : content.parts()) {
    if (!first) out.push_back(',');
    first = false;
    if (const auto* text = std::get_if<TextPart>(&part)) {
      out.append(R"({"type":"text","text":)");
      append_json_string(out, text->text);
      append_kept(out, text->kept);
    } else if (const auto* image_part = std::get_if<ImageUrlPart>(&part)) {
      const ImageUrl& image = image_part->image_url;
      out.append(R"({"type":"image_url","image_url":{"url":)");
      append_json_string(out, image.url);
      if (image.detail) {
        out.append(R"(,"detail":)");
        append_json_string(out, *image.detail);
      }
      // The image's kept members go in before the inner brace and the part's after it. Swapping
      // them would move a member from one object to the other.
      append_kept(out, image.kept);
      out.push_back('}');
      append_kept(out, image_part->kept);
    } else if (const auto* file_part = std::get_if<FilePart>(&part)) {
      const FileInput& file = file_part->file;
      out.append(R"({"type":"file","file":{)");
      // Every member is optional, so the first one written has no comma before it.
      bool first_member = true;
      const auto member = [&](std::string_view key, const std::optional<std::string>& value) {
        if (!value) return;
        if (!first_member) out.push_back(',');
        first_member = false;
        out.push_back('"');
        out.append(key);
        out.append("\":");
        append_json_string(out, *value);
      };
      member("file_data", file.file_data);
      member("file_id", file.file_id);
      member("filename", file.filename);
      // append_kept() would put a comma first, which is invalid when no member came before. A file
      // with only unknown members is written as "file":{"x":1}.
      if (!file.kept.empty()) {
        if (!first_member) out.push_back(',');
        out.append(file.kept.text);
      }
      out.push_back('}');
      append_kept(out, file_part->kept);
    } else {
      const InputAudioPart& audio_part = std::get<InputAudioPart>(part);
      const InputAudio& audio = audio_part.input_audio;
      out.append(R"({"type":"input_audio","input_audio":{"data":)");
      append_json_string(out, audio.data);
      out.append(R"(,"format":)");
      append_json_string(out, audio.format);
      append_kept(out, audio.kept);
      out.push_back('}');
      append_kept(out, audio_part.kept);
    }
    out.push_back('}');
  }
  out.push_back(']');
}

// Role and content are written for every message, with null for no content, while the other
// members appear only when set. The role needs no escaping, as to_string() returns only plain
// lower-case words.
void write_message(std::string& out, const ChatMessage& message) {
  out.append(R"({"role":")");
  out.append(to_string(message.role));
  out.append(R"(","content":)");
  write_content(out, message.content);
  if (message.name) {
    out.append(R"(,"name":)");
    append_json_string(out, *message.name);
  }
  if (message.tool_call_id) {
    out.append(R"(,"tool_call_id":)");
    append_json_string(out, *message.tool_call_id);
  }
  if (message.tool_calls) {
    out.append(R"(,"tool_calls":[)");
    bool first = true;
    for (const ToolCall& call : *message.tool_calls) {
      if (!first) out.push_back(',');
      first = false;
      out.append(R"({"id":)");
      append_json_string(out, call.id);
      out.append(R"(,"type":)");
      append_json_string(out, call.type);
      out.append(R"(,"function":{"name":)");
      append_json_string(out, call.function.name);
      out.append(R"(,"arguments":)");
      // Arguments are themselves JSON text, but on the wire they are a string, so they are escaped
      // and quoted here and not spliced in as a value.
      append_json_string(out, call.function.arguments);
      append_kept(out, call.function.kept);
      out.push_back('}');
      append_kept(out, call.kept);
      out.push_back('}');
    }
    out.push_back(']');
  }
  append_kept(out, message.kept);
  out.push_back('}');
}

void write_tool(std::string& out, const Tool& tool) {
  out.append(R"({"type":)");
  append_json_string(out, tool.type);
  out.append(R"(,"function":{"name":)");
  append_json_string(out, tool.function.name);
  if (tool.function.description) {
    out.append(R"(,"description":)");
    append_json_string(out, *tool.function.description);
  }
  // Inserted as it stands, without escaping, so code that builds a tool must supply valid JSON
  // here or the whole body becomes invalid.
  if (const auto& parameters = tool.function.parameters) {
    out.append(R"(,"parameters":)");
    // A tool built in code may carry no text at all; null keeps the body valid JSON.
    out.append(parameters->raw.empty() ? std::string_view("null")
                                       : std::string_view(parameters->raw));
  }
  append_kept(out, tool.function.kept);
  out.push_back('}');
  append_kept(out, tool.kept);
  out.push_back('}');
}

// Roughly the encoded size, so that the body is built in one allocation in the common case.
std::size_t estimated_size(const ChatCompletionRequest& request) {
  // The fixed amounts here and below allow for member names, quotes and braces. The result is only
  // a hint for reserve(): too small a value costs a reallocation and does not change the output.
  std::size_t size = 256 + request.model.size() + request.kept.text.size();
  for (const ChatMessage& message : request.messages) {
    size += 64 + message.kept.text.size();
    if (message.content.is_text()) {
      size += message.content.text().size();
    } else if (message.content.is_parts()) {
      // No content needs no branch of its own; the four letters of null fit in the per-message
      // allowance.
      for (const ContentPart& part : message.content.parts()) {
        size += 64;
        if (const auto* text = std::get_if<TextPart>(&part)) {
          size += text->text.size() + text->kept.text.size();
        } else if (const auto* image_part = std::get_if<ImageUrlPart>(&part)) {
          const ImageUrl& image = image_part->image_url;
          size += image.url.size() + (image.detail ? image.detail->size() : 0) +
                  image.kept.text.size() + image_part->kept.text.size();
        } else if (const auto* file_part = std::get_if<FilePart>(&part)) {
          const FileInput& file = file_part->file;
          const auto length = [](const std::optional<std::string>& value) {
            return value ? 16 + value->size() : 0;
          };
          size += length(file.file_data) + length(file.file_id) + length(file.filename) +
                  file.kept.text.size() + file_part->kept.text.size();
        } else {
          const InputAudioPart& audio_part = std::get<InputAudioPart>(part);
          size += audio_part.input_audio.data.size() + audio_part.input_audio.format.size() +
                  audio_part.input_audio.kept.text.size() + audio_part.kept.text.size();
        }
      }
    }
    if (message.name) size += 16 + message.name->size();
    if (message.tool_call_id) size += 16 + message.tool_call_id->size();
    if (message.tool_calls) {
      for (const ToolCall& call : *message.tool_calls) {
        size += 64 + call.id.size() + call.type.size() + call.function.name.size() +
                call.function.arguments.size() + call.kept.text.size() +
                call.function.kept.text.size();
      }
    }
  }
  if (request.tools) {
    for (const Tool& tool : *request.tools) {
      const ToolFunction& function = tool.function;
      size += 80 + tool.type.size() + function.name.size() +
              (function.description ? function.description->size() : 0) +
              (function.parameters ? function.parameters->raw.size() : 0) +
              function.kept.text.size() + tool.kept.text.size();
    }
  }
  if (request.stop) {
    if (const auto* one = std::get_if<std::string>(&*request.stop)) {
      size += one->size();
    } else {
      for (const std::string& stop : std::get<std::vector<std::string>>(*request.stop)) {
        size += 4 + stop.size();
      }
    }
  }
  if (request.tool_choice) {
    // Only the string form is measured; the object form and its kept members are not counted.
    if (const auto* name = std::get_if<std::string>(&*request.tool_choice)) size += name->size();
  }
  // Escapes (line feeds above all) make the text somewhat longer than the raw strings.
  return size + size / 16;
}

}  // namespace

Result<ChatCompletionRequest, DecodeError> decode_chat_request(std::string_view body) {
  auto tree = JsonTree::parse(body);
  // Text that is not JSON is reported as Syntax with the parser's own error. Valid JSON of the
  // wrong shape is reported as Schema further down, so callers can tell the two apart.
  if (!tree) return fail(DecodeError{DecodeError::Kind::Syntax, std::move(tree).error()});
  // True keeps the members that no field models, which encode_chat_request() needs to pass them
  // on.
  Decoder decoder(*tree, true);
  ChatCompletionRequest request;
  if (!decoder.request(request)) return fail(decoder.schema_error());
  return request;
}

Result<ChatCompletionResponse, DecodeError> decode_chat_response(std::string_view body) {
  auto tree = JsonTree::parse(body);
  if (!tree) return fail(DecodeError{DecodeError::Kind::Syntax, std::move(tree).error()});
  // False drops unknown members at every level, including those of the messages, as no function
  // here writes a response back.
  Decoder decoder(*tree, false);
  ChatCompletionResponse response;
  if (!decoder.response(response)) return fail(decoder.schema_error());
  return response;
}

// Appends to out without clearing it, so a caller may put other text in front. The members come
// out in a fixed order, not the client's, with unknown ones at the end.
void encode_chat_request(const ChatCompletionRequest& request, std::string& out) {
  // The text already in out is counted as well, since reserve() takes the total capacity and not
  // the amount to add.
  out.reserve(out.size() + estimated_size(request));
  out.append(R"({"model":)");
  append_json_string(out, request.model);
  out.append(R"(,"messages":[)");
  bool first = true;
  for (const ChatMessage& message : request.messages) {
    if (!first) out.push_back(',');
    first = false;
    write_message(out, message);
  }
  out.push_back(']');
  // Unset optionals are left out entirely, so a member the client sent as null is absent from the
  // written body.
  if (request.temperature) {
    out.append(R"(,"temperature":)");
    append_f32(out, *request.temperature);
  }
  if (request.top_p) {
    out.append(R"(,"top_p":)");
    append_f32(out, *request.top_p);
  }
  if (request.max_tokens) {
    out.append(R"(,"max_tokens":)");
    append_unsigned(out, *request.max_tokens);
  }
  if (request.stream) {
    out.append(R"(,"stream":)");
    append_bool(out, *request.stream);
  }
  if (request.stream_options) {
    out.append(R"(,"stream_options":{"include_usage":)");
    // Written whenever the options are present, false included, so decoding the result finds the
    // member it requires.
    append_bool(out, request.stream_options->include_usage);
    append_kept(out, request.stream_options->kept);
    out.push_back('}');
  }
  if (request.tools) {
    out.append(R"(,"tools":[)");
    bool first_tool = true;
    for (const Tool& tool : *request.tools) {
      if (!first_tool) out.push_back(',');
      first_tool = false;
      write_tool(out, tool);
    }
    out.push_back(']');
  }
  if (request.tool_choice) {
    out.append(R"(,"tool_choice":)");
    // Each form is written back as it came: "auto" stays a string, and an object keeps its type,
    // its function and the unknown members of both.
    if (const auto* name = std::get_if<std::string>(&*request.tool_choice)) {
      append_json_string(out, *name);
    } else {
      const ToolChoiceObject& choice = std::get<ToolChoiceObject>(*request.tool_choice);
      out.append(R"({"type":)");
      append_json_string(out, choice.type);
      out.append(R"(,"function":{"name":)");
      append_json_string(out, choice.function.name);
      append_kept(out, choice.function.kept);
      out.push_back('}');
      append_kept(out, choice.kept);
      out.push_back('}');
    }
  }
  if (request.stop) {
    out.append(R"(,"stop":)");
    // A single string is not turned into a one-element array, so the upstream sees the form the
    // client chose.
    if (const auto* one = std::get_if<std::string>(&*request.stop)) {
      append_json_string(out, *one);
    } else {
      out.push_back('[');
      bool first_stop = true;
      for (const std::string& stop : std::get<std::vector<std::string>>(*request.stop)) {
        if (!first_stop) out.push_back(',');
        first_stop = false;
        append_json_string(out, stop);
      }
      out.push_back(']');
    }
  }
  // The request's own unknown members come last. The comma in front of them is always right,
  // because model and messages have been written by then.
  append_kept(out, request.kept);
  out.push_back('}');
}

std::string encode_chat_request(const ChatCompletionRequest& request) {
  std::string out;
  encode_chat_request(request, out);
  return out;
}

// Gives the same text a float gets inside a request body: either zero becomes "0", and infinity or
// NaN becomes "null".
std::string format_f32_json(float value) {
  std::string out;
  append_f32(out, value);
  return out;
}

}  // namespace quillfen::types
