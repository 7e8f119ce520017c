// Test images made with libvips at test time (no binary fixtures in the tree): a photo with
// EXIF GPS and an orientation tag, a screenshot with an alpha channel, a rendered terminal
// holding secrets, a bitmap, an animated GIF, damaged files and a decompression bomb; and the
// reading side, which decodes what a fake upstream received.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillfen::test {

// Starts libvips for the test process (once).
void start_test_vips();

// A JPEG of width x height stored pixels: the stored top half red, the bottom half blue, with
// fine noise so that it compresses like a photo. `orientation` is written as the EXIF
// Orientation tag; with `gps`, GPS latitude and a camera make are written too.
std::string photo_jpeg(int width, int height, int orientation, bool gps, int quality = 92);

// An RGBA PNG: the left half opaque light grey with dark stripes, the right half transparent.
std::string alpha_png(int width, int height);

// A width x height terminal: light monospace text on a dark ground, one line per entry.
std::string terminal_png(int width, int height, const std::vector<std::string>& lines);

// A 24-bit bottom-up BMP, green on the left half and white on the right.
std::string bitmap_bmp(int width, int height);

// A GIF of `frames` frames of width x height.
std::string animated_gif(int width, int height, int frames);

// A PNG whose header announces width x height one-bit pixels, all zero: megabytes of pixels
// from kilobytes of file.
std::string bomb_png(std::uint32_t width, std::uint32_t height);

struct DecodedImage {
  int width = 0;
  int height = 0;
  int bands = 0;
  int pages = 1;
  std::string loader;  // "jpegload_buffer", "pngload_buffer", ...
  bool has_exif = false;
  bool has_gps = false;
  bool has_xmp = false;
  int orientation = 1;  // 1 when no tag
  // Pixel values (all bands) at a point.
  std::vector<double> pixel(int x, int y) const;
  std::string bytes;
};

// Throws std::runtime_error when the bytes do not decode.
DecodedImage decode_image(const std::string& bytes);

// The words Tesseract reads in the image, joined by spaces (lines by line feeds).
std::string ocr_text(const std::string& bytes);

std::string base64_encode(const std::string& bytes);
std::string base64_decode(const std::string& text);

}  // namespace quillfen::test
