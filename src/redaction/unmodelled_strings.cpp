#include "redaction/unmodelled_strings.hpp"

#include <algorithm>
#include <string_view>

namespace quillfen::redaction {
namespace {

using types::JsonKind;
using types::JsonSpan;
using types::JsonSpanWalker;

// Members whose string values are identifiers, tags or enumerations: ids that another part
// of the conversation refers to, type tags, names of functions and tools, and the settings
// the API reads as a fixed set of words. A placeholder in any of them would break the call.
// Credentials addressed to a connector the upstream runs for the client (an MCP server's
// token) are the client's deliberate choice, like the API key itself, and go as written.
constexpr std::string_view opaque_keys[] = {
    "id",           "call_id",          "tool_use_id",     "tool_call_id", "item_id",
    "response_id",  "previous_response_id", "file_id",     "container_id", "approval_request_id",
    "type",         "role",             "model",           "name",         "object",
    "status",       "signature",        "media_type",      "format",       "detail",
    "effort",       "service_tier",     "truncation",      "stop_reason",  "file_data",
    "encrypted_content", "prompt_cache_key", "authorization_token", "authorization",
};

bool is_opaque_key(std::string_view key) {
  return std::find(std::begin(opaque_keys), std::end(opaque_keys), key) != std::end(opaque_keys);
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=' || c == '-' || c == '_';
}

// Below this, a run of base64 characters may be a key itself (an AWS secret is 40).
constexpr std::size_t min_binary_bytes = 256;

// Inline binary data: a base64 data URL, or a long string of nothing but base64 characters.
// Raw bytes of the literal are enough: neither form is ever written with escapes other than
// "\/", which only a data URL's reader would undo.
bool is_inline_binary(std::string_view literal) {
  const std::string_view body = literal.substr(1, literal.size() - 2);
  if (body.starts_with("data:")) return body.find(";base64,") != std::string_view::npos;
  if (body.size() < min_binary_bytes) return false;
  return std::all_of(body.begin(), body.end(), is_base64_char);
}

class Sweep {
 public:
  Sweep(const JsonSpanWalker& walker, std::span<const std::size_t> collected)
      : walker_(walker), collected_(collected) {}

  void value(JsonSpan v, std::string_view key = {}) {
    if (is_collected(v)) return;
    switch (walker_.kind(v)) {
      case JsonKind::Object:
        object(v);
        break;
      case JsonKind::Array:
        walker_.for_each_element(v, [&](JsonSpan element) { value(element); });
        break;
      case JsonKind::String:
        if (!is_inline_binary(walker_.raw(v))) out_.push_back(UnmodelledString{v, std::string(key)});
        break;
      case JsonKind::Other:
        break;
    }
  }

  std::vector<UnmodelledString> take() && { return std::move(out_); }

 private:
  void object(JsonSpan v) {
    if (is_thinking_block(v)) return;
    walker_.for_each_member(v, [&](std::string_view key, JsonSpan member) {
      if (is_opaque_key(key) && walker_.kind(member) != JsonKind::Object &&
          walker_.kind(member) != JsonKind::Array) {
        return;
      }
      if (key == "encrypted_content") return;  // whatever its form
      value(member, key);
    });
  }

  bool is_thinking_block(JsonSpan v) const {
    bool thinking = false;
    walker_.for_each_member(v, [&](std::string_view key, JsonSpan member) {
      if (key != "type" || walker_.kind(member) != JsonKind::String) return;
      const std::string_view raw = walker_.raw(member);
      thinking = thinking || raw == "\"thinking\"" || raw == "\"redacted_thinking\"";
    });
    return thinking;
  }

  bool is_collected(JsonSpan v) const {
    return std::binary_search(collected_.begin(), collected_.end(), v.offset);
  }

  const JsonSpanWalker& walker_;
  std::span<const std::size_t> collected_;
  std::vector<UnmodelledString> out_;
};

}  // namespace

std::vector<UnmodelledString> unmodelled_strings(const types::JsonSpanWalker& walker,
                                                 std::span<const std::size_t> collected) {
  Sweep sweep(walker, collected);
  sweep.value(walker.root());
  return std::move(sweep).take();
}

}  // namespace quillfen::redaction
