/*
 * Makes test images in memory and reads images back for assertions. The photo, alpha, terminal and
 * GIF makers draw with libvips, pass through srgb() and end in take(), which turns the encoder's
 * blob into a string. The BMP and the oversized PNG are written byte by byte with the put and
 * chunk helpers. libvips must be started before use: the functions here do so themselves, except
 * DecodedImage::pixel(), which relies on decode_image() having run.
 */
#include "support/image_fixtures.hpp"

#include <mutex>
#include <random>
#include <stdexcept>

#include <tesseract/capi.h>
#include <vips/vips8>
#include <zlib.h>

namespace quillfen::test {
namespace {

using vips::VImage;

// Consumes the caller's reference to the blob: the bytes are copied out before the unref, and the
// blob must not be used afterwards.
std::string take(VipsBlob* blob) {
  std::size_t size = 0;
  const void* data = vips_blob_get(blob, &size);
  std::string out(static_cast<const char*>(data), size);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

// The cast clips to 0..255 rather than wrapping, so a channel that noise pushes to -10 becomes 0.
// The tag makes savers treat the bands as sRGB.
VImage srgb(VImage image) {
  return image.cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

void put_u32_be(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The length field counts the data alone, while the CRC covers type and data together. An empty
// chunk therefore has length 0 but still a CRC over its four type letters.
void png_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32_be(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32_be(out, static_cast<std::uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

void start_test_vips() {
  static std::once_flag once;
  // If the start throws, the once flag stays unset and the next call tries again.
  std::call_once(once, [] {
    if (VIPS_INIT("quillfen-tests") != 0) throw std::runtime_error("libvips did not start");
    vips_concurrency_set(1);
  });
}

std::string photo_jpeg(int width, int height, int orientation, bool gps, int quality) {
  start_test_vips();
  VImage noise = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 12)->set("mean", 0));
  auto rgb = [](int w, int h, std::vector<double> colour) {
    return VImage::black(w, h, VImage::option()->set("bands", 3)) + colour;
  };
  VImage top = rgb(width, height / 2, {200, 40, 40});
  // The bottom takes the odd row: height 5 splits into 2 and 3, keeping the joined image at the
  // full height.
  VImage bottom = rgb(width, height - height / 2, {40, 40, 200});
  VImage base = top.join(bottom, VIPS_DIRECTION_VERTICAL);
  // The same noise band is added to all three channels, so the grain varies brightness and not
  // hue.
  VImage image = srgb(base + noise.bandjoin(noise).bandjoin(noise));
  // Only the tag is set; the pixels are not turned, so a reader must apply the orientation itself.
  image.set("orientation", orientation);
  if (gps) {
    image.set("exif-ifd0-Make", "QuillCam");
    image.set("exif-ifd3-GPSLatitudeRef", "N");
    image.set("exif-ifd3-GPSLatitude", "51/1 30/1 0/1");
  }
  return take(image.jpegsave_buffer(VImage::option()->set("Q", quality)));
}

std::string alpha_png(int width, int height) {
  start_test_vips();
  // Bit 16 of the column number is set for columns 16 to 31, 48 to 63 and so on, giving light and
  // dark stripes 16 pixels wide, starting with light.
  VImage stripes = VImage::xyz(width, height)[0].boolean_const(VIPS_OPERATION_BOOLEAN_AND, {16});
  VImage grey = (stripes == 0).ifthenelse(std::vector<double>{220}, std::vector<double>{60});
  VImage rgb = grey.bandjoin(grey).bandjoin(grey);
  VImage alpha = (VImage::xyz(width, height)[0] < (width / 2)).ifthenelse(
      std::vector<double>{255}, std::vector<double>{0});
  VImage image = srgb(rgb.bandjoin(alpha));
  return take(image.pngsave_buffer());
}

std::string terminal_png(int width, int height, const std::vector<std::string>& lines) {
  start_test_vips();
  std::string markup;
  for (const std::string& line : lines) {
    if (!markup.empty()) markup += "\n";
    for (char c : line) {
      // text() parses Pango markup, so these three characters must be escaped to be drawn
      // literally.
      if (c == '<') markup += "&lt;";
      else if (c == '>') markup += "&gt;";
      else if (c == '&') markup += "&amp;";
      else markup.push_back(c);
    }
  }
  VImage text = VImage::text(markup.c_str(), VImage::option()
                                                 ->set("font", "DejaVu Sans Mono 16")
                                                 ->set("dpi", 96)
                                                 ->set("width", width - 40));
  // text() gives coverage in one band: light grey ink on a near-black ground.
  VImage ink = text.cast(VIPS_FORMAT_FLOAT) / 255.0;
  auto rgb = [](int w, int h, std::vector<double> colour) {
    return VImage::black(w, h, VImage::option()->set("bands", 3)) + colour;
  };
  VImage ground = rgb(text.width(), text.height(), {24, 26, 30});
  VImage fg = rgb(text.width(), text.height(), {230, 232, 235});
  // Blends by coverage, the single ink band applying to all three channels. With ink at 0.5, red
  // becomes 24 * 0.5 + 230 * 0.5 = 127.
  VImage rendered = ground * (1.0 - ink) + fg * ink;
  VImage canvas = rgb(width, height, {24, 26, 30});
  canvas = canvas.insert(rendered, 20, 20);
  return take(srgb(canvas).pngsave_buffer());
}

std::string bitmap_bmp(int width, int height) {
  // BMP rows are padded to a multiple of four bytes: width 5 needs 15 bytes and gets 16.
  const int stride = (width * 3 + 3) / 4 * 4;
  std::string out = "BM";
  // The 54 bytes before the pixels are the 14-byte file header and the 40-byte info header. Field
  // order and widths below are fixed by the format.
  put_le(out, static_cast<std::uint32_t>(54 + stride * height), 4);
  put_le(out, 0, 4);
  put_le(out, 54, 4);
  put_le(out, 40, 4);
  put_le(out, static_cast<std::uint32_t>(width), 4);
  put_le(out, static_cast<std::uint32_t>(height), 4);
  put_le(out, 1, 2);
  put_le(out, 24, 2);
  put_le(out, 0, 4);
  put_le(out, static_cast<std::uint32_t>(stride * height), 4);
  put_le(out, 2835, 4);
  put_le(out, 2835, 4);
  put_le(out, 0, 4);
  put_le(out, 0, 4);
  for (int y = 0; y < height; ++y) {
    std::string row;
    for (int x = 0; x < width; ++x) {
      if (x < width / 2) {
        row += std::string("\x20\xC0\x20", 3);  // blue, green, red
      } else {
        row += std::string("\xFF\xFF\xFF", 3);
      }
    }
    row.resize(static_cast<std::size_t>(stride), '\0');
    out += row;
  }
  return out;
}

std::string animated_gif(int width, int height, int frames) {
  start_test_vips();
  std::vector<VImage> pages;
  for (int i = 0; i < frames; ++i) {
    pages.push_back(VImage::black(width, height, VImage::option()->set("bands", 3)) +
                    std::vector<double>{40.0 * i, 100, 200 - 40.0 * i});
  }
  VImage strip = VImage::arrayjoin(pages, VImage::option()->set("across", 1));
  strip = srgb(strip);
  // Frames are stacked in one tall image, and this height tells the saver where to cut: three
  // frames of height 20 form a strip of 60. The delay list needs one entry per frame.
  strip.set("page-height", height);
  strip.set("delay", std::vector<int>(static_cast<std::size_t>(frames), 100));
  strip.set("loop", 0);
  return take(strip.gifsave_buffer());
}

std::string bomb_png(std::uint32_t width, std::uint32_t height) {
  std::string out = "\x89PNG\r\n\x1A\n";
  std::string ihdr;
  put_u32_be(ihdr, width);
  put_u32_be(ihdr, height);
  // The explicit length is needed because the literal contains zero bytes, which would otherwise
  // end the string early.
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);  // 1 bit, greyscale
  png_chunk(out, "IHDR", ihdr);
  // One filter byte plus eight pixels per byte, rounded up: width 20000 gives 2501. At height
  // 20000 the raw buffer built here takes about 50 MB, which deflate shrinks roughly a
  // thousandfold.
  const std::size_t row = 1 + (width + 7) / 8;
  const std::string raw(row * height, '\0');
  // compressBound() gives the worst case; compress2() then overwrites size with the real length,
  // to which the string is cut.
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
            reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);
  packed.resize(size);
  png_chunk(out, "IDAT", packed);
  png_chunk(out, "IEND", "");
  return out;
}

// Coordinates are those of the upright image, whereas width and height hold the stored size. With
// orientation 6, a stored 40 x 20 image is addressed as 20 x 40. Each call decodes the bytes
// again.
std::vector<double> DecodedImage::pixel(int x, int y) const {
  VImage image = VImage::new_from_buffer(bytes.data(), bytes.size(), "").autorot();
  return image.getpoint(x, y);
}

DecodedImage decode_image(const std::string& bytes) {
  start_test_vips();
  DecodedImage out;
  out.bytes = bytes;
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (loader == nullptr) throw std::runtime_error("not an image");
  out.loader = loader;
  try {
    VImage image = VImage::new_from_buffer(bytes.data(), bytes.size(), "",
                                           VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR));
    // libvips loads lazily, so opening may read little more than the header. Copying to memory
    // forces every pixel through the decoder, making damaged data throw inside this try.
    image = image.copy_memory();
    out.width = image.width();
    out.height = image.height();
    out.bands = image.bands();
    VipsImage* raw = image.get_image();
    out.has_exif = vips_image_get_typeof(raw, VIPS_META_EXIF_NAME) != 0;
    out.has_xmp = vips_image_get_typeof(raw, VIPS_META_XMP_NAME) != 0;
    out.has_gps = vips_image_get_typeof(raw, "exif-ifd3-GPSLatitude") != 0;
    if (vips_image_get_typeof(raw, VIPS_META_ORIENTATION) != 0) {
      out.orientation = image.get_int(VIPS_META_ORIENTATION);
    }
    // The default load takes the first page only, so a GIF of three 20-pixel-high frames reports
    // height 20 and pages 3.
    if (vips_image_get_typeof(raw, VIPS_META_N_PAGES) != 0) {
      out.pages = image.get_int(VIPS_META_N_PAGES);
    }
  } catch (const vips::VError& e) {
    throw std::runtime_error(std::string("does not decode: ") + e.what());
  }
  return out;
}

// Reduces the image to one packed grey byte per pixel, which is what the 1 and image.width()
// passed to Tesseract describe. If the English data fails to load the result is empty, just as for
// an image without text.
std::string ocr_text(const std::string& bytes) {
  start_test_vips();
  VImage image = VImage::new_from_buffer(bytes.data(), bytes.size(), "");
  if (image.has_alpha()) image = image.flatten();
  if (image.bands() >= 3) image = image.colourspace(VIPS_INTERPRETATION_B_W);
  image = image.extract_band(0).cast(VIPS_FORMAT_UCHAR);
  // A low average means light text on a dark ground, as in terminal_png(); inverting gives
  // Tesseract dark text on light.
  if (image.avg() < 128) image = image.invert();
  std::size_t size = 0;
  // The caller owns this buffer, allocated by GLib, hence g_free() once Tesseract is finished.
  void* pixels = image.write_to_memory(&size);
  TessBaseAPI* api = TessBaseAPICreate();
  TessBaseAPISetVariable(api, "debug_file", "/dev/null");
  std::string text;
  if (TessBaseAPIInit3(api, nullptr, "eng") == 0) {
    TessBaseAPISetImage(api, static_cast<const unsigned char*>(pixels), image.width(),
                        image.height(), 1, image.width());
    TessBaseAPISetSourceResolution(api, 96);
    char* out = TessBaseAPIGetUTF8Text(api);
    if (out != nullptr) {
      text = out;
      TessDeleteText(out);
    }
    TessBaseAPIEnd(api);
  }
  TessBaseAPIDelete(api);
  g_free(pixels);
  return text;
}

std::string base64_encode(const std::string& bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  // One or two bytes remain, padded to four characters: "M" becomes "TQ==" and "Ma" becomes
  // "TWE=".
  if (i < bytes.size()) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Characters outside the alphabet, including padding and line breaks, are skipped without error.
// Bits short of a full byte at the end are dropped: "TQ==" supplies 12 bits, of which 8 form "M"
// and 4 are discarded.
std::string base64_decode(const std::string& text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace quillfen::test
