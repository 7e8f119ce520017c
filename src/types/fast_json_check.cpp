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

}  // namespace

bool certainly_valid_json(std::string_view text, std::size_t max_depth) {
  if (text.size() > fast_path_max_bytes) return false;
  simdjson::dom::parser& parser = thread_parser(max_depth);
  if (parser.max_depth() != max_depth) return false;
  simdjson::dom::element root;
  // simdjson is the stricter of the two where they differ (numbers beyond a double's range,
  // integers beyond 64 bits: Boost.JSON takes them as doubles), so its yes is Boost.JSON's yes.
  return parser.parse(text.data(), text.size()).get(root) == simdjson::SUCCESS;
}

}  // namespace quillfen::types
