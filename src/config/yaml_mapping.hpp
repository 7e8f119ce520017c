// Typed reading of a YAML document onto plain records, on top of libfyaml. libfyaml parses and
// hands scalars back as text, so the YAML core-schema typing (true, 300, .nan, ~) and the fit
// of each value into its field's type are decided here. Repeated keys are found here too, and
// aliases and merge keys are followed while reading instead of being expanded: a few nested
// aliases can name billions of nodes, so a document that would expand beyond a fixed number of
// nodes is refused before anything is read. Used by the configuration loader (config_loader.cpp); every
// error is a message that names the key path and, where known, the line and column.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

struct fy_node;

namespace quillfen::config::yaml {

// Success, or the message saying why the document does not fit.
using ReadResult = Result<Ok, std::string>;

// Parses text holding at most one YAML document, checks its aliases, and calls map with the
// root node, or with nullptr when the text holds no document at all (empty, or only comments).
// The node is valid only during the call. Syntax errors, duplicate keys, unknown or cyclic
// aliases, a document expanding beyond 100,000 nodes, nesting deeper than 64 levels and more
// than one document fail without calling map.
ReadResult with_document(std::string_view text, const std::function<ReadResult(fy_node*)>& map);

// Where a value sits: its dotted key path (file keys, e.g. "image-pipeline.jpeg-quality") and
// its key node, whose position is reported when the value itself has none (a mapping or list).
struct Slot {
  std::string path;
  fy_node* key = nullptr;
};

// Readers of one value into a field. A plain scalar is typed by the core schema; a quoted
// scalar, or one tagged !!str, is a string. Strings accept any non-null scalar as its text.
ReadResult read_value(fy_node* value, const Slot& slot, std::string& out);
ReadResult read_value(fy_node* value, const Slot& slot, std::optional<std::string>& out);
ReadResult read_value(fy_node* value, const Slot& slot, bool& out);
ReadResult read_value(fy_node* value, const Slot& slot, std::uint64_t& out);
ReadResult read_value(fy_node* value, const Slot& slot, std::uint32_t& out);
ReadResult read_value(fy_node* value, const Slot& slot, std::uint8_t& out);
// Stored as the nearest 32-bit float; integers are accepted.
ReadResult read_value(fy_node* value, const Slot& slot, float& out);
ReadResult read_value(fy_node* value, const Slot& slot, std::vector<std::string>& out);

// A word out of a fixed set: the scalar's text must equal one of names exactly; out is its
// position in names.
ReadResult read_choice(fy_node* value, const Slot& slot, std::span<const std::string_view> names,
                       std::size_t& out);

// A list of words out of a fixed set, each read as by read_choice; out holds their positions
// in names, in list order. An empty list is accepted.
ReadResult read_choice_list(fy_node* value, const Slot& slot,
                            std::span<const std::string_view> names, std::vector<std::size_t>& out);

// One key of a record and how its value is read.
struct Field {
  std::string_view key;
  std::function<ReadResult(fy_node* value, const Slot& slot)> read;
};

// A field read with the read_value overload of its type. target must outlive the Field.
template <typename T>
Field field(std::string_view key, T& target) {
  return {key,
          [&target](fy_node* value, const Slot& slot) { return read_value(value, slot, target); }};
}

// Reads a mapping into fields, keys in document order. A null value (nothing after the colon,
// ~, null) counts as an empty mapping; any other non-mapping is an error. Keys that match no
// field are skipped whatever their value; a field's key seen twice fails with
// "duplicate field `<key>`". Fields whose key is absent are left untouched, so the caller
// decides their defaults. path is the mapping's own key path, empty for the document root.
ReadResult read_mapping(fy_node* node, const Slot& slot, std::span<const Field> fields);

}  // namespace quillfen::config::yaml
