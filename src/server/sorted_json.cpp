/*
 * Serializes a JSON value recursively into one string, sorting the members of each object by key
 * on the way down and keeping array order. {"b":1,"a":[3,2]} becomes {"a":[3,2],"b":1}.
 */
#include "server/sorted_json.hpp"

#include <algorithm>
#include <vector>

#include <boost/json/serialize.hpp>

namespace quillfen::server {
namespace {

void write(const boost::json::value& value, std::string& out) {
  if (value.is_object()) {
    const auto& obj = value.as_object();
    // Pointers are sorted instead of members, so nothing is copied and the const input keeps its
    // own order. They stay valid because the value isn't changed during the walk.
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(obj.size());
    for (const auto& kv : obj) members.push_back(&kv);
    std::sort(members.begin(), members.end(),
              [](auto* a, auto* b) { return a->key() < b->key(); });
    out.push_back('{');
    bool first = true;
    for (const auto* kv : members) {
      if (!first) out.push_back(',');
      first = false;
      // The key goes through the serializer as a string value, which adds its quotes and escapes.
      out += boost::json::serialize(boost::json::value(kv->key()));
      out.push_back(':');
      write(kv->value(), out);
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : value.as_array()) {
      if (!first) out.push_back(',');
      first = false;
      write(item, out);
    }
    out.push_back(']');
  } else {
    // Only integers, strings, booleans and null are used here; doubles would come out in
    // exponent form, so callers never put one in.
    out += boost::json::serialize(value);
  }
}

}  // namespace

std::string serialize_sorted(const boost::json::value& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace quillfen::server
