// The bitmap decoder, which reads untrusted bytes before libvips sees any pixel. Input: the
// file itself. It must never read outside the input or crash; a bitmap it accepts has exactly
// width x height x 3 bytes of pixels within the pixel limit; and base64 of the input decodes
// back to the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "images/base64.hpp"
#include "images/bmp_decoder.hpp"

namespace {

// Small, so that the fuzzer reaches the pixel loops without spending its time in allocation.
constexpr std::uint64_t max_pixels = 1u << 16;

void fail(const char* what) {
  std::fprintf(stderr, "bmp_decoder fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto bitmap = quillfen::images::decode_bmp(bytes, max_pixels);
  if (bitmap) {
    const std::uint64_t pixels = std::uint64_t{bitmap->width} * bitmap->height;
    if (pixels == 0 || pixels > max_pixels) fail("accepted a bitmap outside the limits");
    if (bitmap->rgb.size() != pixels * 3) fail("pixel buffer of the wrong size");
  }
  auto round_trip = quillfen::images::decode_base64(quillfen::images::encode_base64(bytes));
  if (!round_trip || *round_trip != bytes) fail("base64 round trip changed the bytes");
  return 0;
}
