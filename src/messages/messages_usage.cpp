/*
 * Reads token counts out of Boost.JSON objects, tolerating absent or odd fields, and sums the
 * input counts.
 */
#include "messages/messages_usage.hpp"

#include <boost/json/parse.hpp>

namespace quillfen::messages {
namespace {

namespace json = boost::json;

// Boost.JSON stores an integer as int64 when it fits and as uint64 only above that, so both kinds
// are tried: 1200 arrives as int64. For -1, 3.5 or "5", out keeps its value.
bool read_count(const json::object& usage, std::string_view key, std::uint64_t& out) {
  const json::value* v = usage.if_contains(key);
  if (v == nullptr) return false;
  if (v->is_uint64()) {
    out = v->get_uint64();
    return true;
  }
  if (v->is_int64() && v->get_int64() >= 0) {
    out = static_cast<std::uint64_t>(v->get_int64());
    return true;
  }
  return false;
}

}  // namespace

std::uint64_t MessagesUsage::total_input() const { return input + cache_creation + cache_read; }

bool update_usage(MessagesUsage& into, const json::object& usage) {
  bool any = false;
  // `|=` evaluates its right side even when any is already true; `||` would skip the remaining
  // counts.
  any |= read_count(usage, "input_tokens", into.input);
  any |= read_count(usage, "cache_creation_input_tokens", into.cache_creation);
  any |= read_count(usage, "cache_read_input_tokens", into.cache_read);
  any |= read_count(usage, "output_tokens", into.output);
  return any;
}

std::optional<MessagesUsage> read_answer_usage(std::string_view body) {
  boost::system::error_code ec;
  const json::value doc = json::parse(body, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const json::value* usage = doc.get_object().if_contains("usage");
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  MessagesUsage out;
  // The result is ignored: an empty usage object yields zeros, not nullopt.
  update_usage(out, usage->get_object());
  return out;
}

}  // namespace quillfen::messages
