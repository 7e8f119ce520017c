// Decodes Windows bitmaps (BMP) to RGB pixels. libvips reads BMP only through ImageMagick,
// which the pipeline keeps switched off for untrusted input; the APIs do not accept BMP either,
// so a bitmap is decoded here and sent on as PNG. Covers what screenshot tools write:
// uncompressed 24- and 32-bit pixels (BI_RGB, or BI_BITFIELDS with the usual masks) and 8-bit
// palettes, bottom-up or top-down. Anything else is reported as unsupported.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace quillfen::images {

struct DecodedBitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgb;  // width * height * 3 bytes, top row first
};

// Fails with a short reason (never the data) on truncated, malformed or unsupported input,
// and before allocating when width * height exceeds `max_pixels`.
Result<DecodedBitmap, std::string> decode_bmp(std::string_view bytes, std::uint64_t max_pixels);

}  // namespace quillfen::images
