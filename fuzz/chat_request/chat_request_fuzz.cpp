// The chat request decoder, fed arbitrary bodies. A request that decodes must encode, and the
// encoding must decode to a request that encodes to the same text (the forwarded body is
// stable); decoding the local model's answer shape runs on the same bytes. The tree the codec
// reads must be the one Boost.JSON's parser builds, whichever reader built it: the same
// acceptance, the same error text, node for node the same reading.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "types/chat_codec.hpp"
#include "types/json_tree.hpp"

namespace {

void check_tree_readers_agree(std::string_view body) {
  using quillfen::types::JsonTree;
  const auto tree = JsonTree::parse(body);
  const auto reference = JsonTree::parse_with_boost(body);
  if (static_cast<bool>(tree) != static_cast<bool>(reference) ||
      (!tree && tree.error() != reference.error()) ||
      (tree && !tree->same_reading_as(*reference))) {
    std::fprintf(stderr, "the quick tree reader disagrees with Boost.JSON's: %s / %s\n%.*s\n",
                 tree ? "accepted" : tree.error().c_str(),
                 reference ? "accepted" : reference.error().c_str(), static_cast<int>(body.size()),
                 body.data());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillfen::types;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check_tree_readers_agree(body);
  (void)decode_chat_response(body);
  auto request = decode_chat_request(body);
  if (!request) return 0;
  // A temperature or top_p beyond the f32 range becomes infinity, which is written as null
  // (JSON has no infinity): such a request is not expected to read back the same.
  if ((request->temperature && !std::isfinite(*request->temperature)) ||
      (request->top_p && !std::isfinite(*request->top_p))) {
    return 0;
  }
  const std::string once = encode_chat_request(*request);
  auto again = decode_chat_request(once);
  if (!again) {
    std::fprintf(stderr, "our own encoding does not decode: %s\n%s\n",
                 again.error().message.c_str(), once.c_str());
    std::abort();
  }
  const std::string twice = encode_chat_request(*again);
  if (twice != once) {
    std::fprintf(stderr, "encoding is not stable:\n%s\n%s\n", once.c_str(), twice.c_str());
    std::abort();
  }
  return 0;
}
