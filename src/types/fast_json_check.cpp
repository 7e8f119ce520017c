#include "types/fast_json_check.hpp"

#include <simdjson.h>

namespace quillfen::types {
namespace {

// simdjson keeps buffers sized to the largest document it has read; a parser per thread,
// bounded, keeps that memory small and allocated once. Larger bodies (up to the 32 MiB a
// Messages request may be) go to Boost.JSON, which needs no such buffers.
constexpr std::size_t fast_path_max_bytes = 1u << 20;

simdjson::dom::parser& thread_parser(std::size_t max_depth) {
  thread_local simdjson::dom::parser parser(fast_path_max_bytes);
  // The buffers grow with the documents read, keeping the depth bound set here.
  // With the same bound simdjson allows as many nested arrays as Boost.JSON and one object
  // level fewer: stricter, never looser (a test holds the walker at Boost.JSON's boundary).
  thread_local const bool ready = parser.allocate(4096, max_depth) == simdjson::SUCCESS;
  (void)ready;
  return parser;
}

// Boost.JSON refuses a number whose exponent does not fit in 32 bits ("0e72964294967296",
// "1e-99999999999") where simdjson reads it as zero: a double that reads as zero may be one of
// those, so such a text is left to Boost.JSON. (A zero written plainly, "0", is an integer.)
bool holds_zero_double(simdjson::dom::element value) {
  switch (value.type()) {
    case simdjson::dom::element_type::ARRAY:
      for (simdjson::dom::element child : simdjson::dom::array(value)) {
        if (holds_zero_double(child)) return true;
      }
      return false;
    case simdjson::dom::element_type::OBJECT:
      for (simdjson::dom::key_value_pair member : simdjson::dom::object(value)) {
        if (holds_zero_double(member.value)) return true;
      }
      return false;
    case simdjson::dom::element_type::DOUBLE:
      return double(value) == 0.0;
    default:
      return false;
  }
}

}  // namespace

bool certainly_valid_json(std::string_view text, std::size_t max_depth) {
  if (text.size() > fast_path_max_bytes) return false;
  simdjson::dom::parser& parser = thread_parser(max_depth);
  if (parser.max_depth() != max_depth) return false;
  simdjson::dom::element root;
  // Elsewhere simdjson is the stricter of the two (numbers beyond a double's range, integers
  // beyond 64 bits: Boost.JSON takes them as doubles), so its yes is Boost.JSON's yes.
  if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return false;
  return !holds_zero_double(root);
}

}  // namespace quillfen::types
