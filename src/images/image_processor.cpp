#include "images/image_processor.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <vips/vips8>

#include "images/bmp_decoder.hpp"
#include "images/ocr_reader.hpp"
#include "images/ocr_secret_finder.hpp"

namespace quillfen::images {
namespace {

using vips::VImage;
using vips::VOption;

// Pixels of padding around a painted word, so that no stroke of a character shows.
constexpr int paint_margin = 3;

struct Decoded {
  VImage image;
  bool had_metadata = false;
  bool resized = false;
};

ProcessedImage failed(ProcessedImage out, std::string why) {
  out.outcome = ImageOutcome::Failed;
  out.bytes.clear();
  out.failure = std::move(why);
  return out;
}

bool has_field(const VImage& image, const char* name) {
  return vips_image_get_typeof(image.get_image(), name) != 0;
}

// EXIF, XMP, IPTC and the comments each format can carry.
bool has_metadata(const VImage& image) {
  if (has_field(image, VIPS_META_EXIF_NAME) || has_field(image, VIPS_META_XMP_NAME) ||
      has_field(image, VIPS_META_IPTC_NAME) || has_field(image, "jpeg-comment") ||
      has_field(image, "gif-comment") || has_field(image, "webp-comment")) {
    return true;
  }
  char** fields = vips_image_get_fields(image.get_image());
  bool comment = false;
  for (char** f = fields; *f != nullptr; ++f) {
    if (std::strncmp(*f, "png-comment-", 12) == 0) comment = true;
  }
  g_strfreev(fields);
  return comment;
}

int page_count(const VImage& image) {
  return has_field(image, VIPS_META_N_PAGES) ? std::max(image.get_int(VIPS_META_N_PAGES), 1) : 1;
}

// Loader options: stop at the first error or truncation rather than invent missing pixels.
VOption* load_options() { return VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR); }

// Colours as sRGB when the profile that defines them is about to be stripped, and CMYK as RGB
// (the APIs read RGB only).
VImage to_srgb_if_needed(VImage image, bool strip) {
  if (strip && has_field(image, VIPS_META_ICC_NAME)) {
    image = image.icc_transform("srgb", VImage::option()->set("embedded", true));
  }
  if (image.interpretation() == VIPS_INTERPRETATION_CMYK) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  return image;
}

// A one-band 8-bit copy for the OCR engine: alpha flattened onto white, and a dark ground (a
// terminal) inverted to dark text on light, which reads best.
std::vector<std::uint8_t> ocr_pixels(VImage image) {
  if (image.format() == VIPS_FORMAT_USHORT) {
    // 16-bit PNGs: to 8 bits first, so that nothing below clips to white.
    image = (image / 257.0).cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set(
        "interpretation",
        image.bands() >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
  }
  if (image.has_alpha()) {
    image = image.flatten(VImage::option()->set("background", std::vector<double>{255, 255, 255}));
  }
  if (image.bands() >= 3) image = image.colourspace(VIPS_INTERPRETATION_B_W);
  if (image.bands() > 1) image = image.extract_band(0);
  image = image.cast(VIPS_FORMAT_UCHAR);
  if (image.avg() < 128) image = image.invert();
  std::size_t size = 0;
  void* memory = image.write_to_memory(&size);
  std::vector<std::uint8_t> pixels(static_cast<std::uint8_t*>(memory),
                                   static_cast<std::uint8_t*>(memory) + size);
  g_free(memory);
  return pixels;
}

VImage paint_boxes(VImage image, const std::vector<PixelBox>& boxes) {
  image = image.copy_memory();
  std::vector<double> ink(static_cast<std::size_t>(image.bands()), 0.0);
  if (image.has_alpha()) ink.back() = image.format() == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
  for (const PixelBox& b : boxes) {
    const int left = std::max(b.left - paint_margin, 0);
    const int top = std::max(b.top - paint_margin, 0);
    const int right = std::min(b.left + b.width + paint_margin, image.width());
    const int bottom = std::min(b.top + b.height + paint_margin, image.height());
    if (right <= left || bottom <= top) continue;
    image.draw_rect(ink, left, top, right - left, bottom - top,
                    VImage::option()->set("fill", true));
  }
  return image;
}

std::string take_blob(VipsBlob* blob) {
  std::size_t size = 0;
  const void* data = vips_blob_get(blob, &size);
  std::string out(static_cast<const char*>(data), size);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

// The encoded image in its family.
std::string encode(const VImage& image, ImageFormat format, const ImageSettings& s) {
  switch (format) {
    case ImageFormat::Jpeg:
      return take_blob(image.jpegsave_buffer(VImage::option()
                                                 ->set("Q", s.jpeg_quality)
                                                 ->set("strip", s.strip_metadata)
                                                 ->set("optimize_coding", true)));
    case ImageFormat::Webp:
      return take_blob(image.webpsave_buffer(
          VImage::option()->set("Q", s.jpeg_quality)->set("strip", s.strip_metadata)));
    case ImageFormat::Gif:
      return take_blob(image.gifsave_buffer(VImage::option()->set("strip", s.strip_metadata)));
    default:  // PNG, and BMP which goes on as PNG
      return take_blob(image.pngsave_buffer(
          VImage::option()->set("compression", 9)->set("strip", s.strip_metadata)));
  }
}

ImageFormat output_format(ImageFormat in) { return in == ImageFormat::Bmp ? ImageFormat::Png : in; }

}  // namespace

std::string_view to_string(ImageOutcome outcome) {
  switch (outcome) {
    case ImageOutcome::Resized:
      return "resized";
    case ImageOutcome::Recompressed:
      return "recompressed";
    case ImageOutcome::Unchanged:
      return "unchanged";
    case ImageOutcome::Failed:
      break;
  }
  return "failed";
}

ProcessedImage ImageProcessor::process(std::string_view bytes) const {
  ProcessedImage out;
  out.format = sniff_format(bytes);
  if (out.format == ImageFormat::Unknown) return failed(std::move(out), "not a known image format");
  const ImageSettings& s = settings_;
  const int target = static_cast<int>(std::min<std::uint32_t>(s.max_dimension, 1u << 30));
  try {
    VImage image;
    bool had_metadata = false;
    // A memory image only refers to its pixels: the bitmap outlives every use of the image.
    DecodedBitmap bitmap;
    if (out.format == ImageFormat::Bmp) {
      auto decoded = decode_bmp(bytes, s.max_pixels);
      if (!decoded) return failed(std::move(out), "bitmap: " + decoded.error());
      bitmap = std::move(*decoded);
      image = VImage::new_from_memory(bitmap.rgb.data(), bitmap.rgb.size(),
                                      static_cast<int>(bitmap.width),
                                      static_cast<int>(bitmap.height), 3, VIPS_FORMAT_UCHAR)
                  .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    } else {
      // Only the header is read here: the pixel limit is checked before any pixel is decoded.
      image = VImage::new_from_buffer(bytes.data(), bytes.size(), "",
                                      load_options()->set("access", VIPS_ACCESS_SEQUENTIAL));
      had_metadata = has_metadata(image);
    }
    out.width_in = out.width_out = static_cast<std::uint32_t>(image.width());
    out.height_in = out.height_out = static_cast<std::uint32_t>(image.height());
    // Animated (GIF, WebP): shrinking would keep the first frame only, so it goes on untouched,
    // and no frame is decoded.
    const bool animated = out.format == ImageFormat::Gif || out.format == ImageFormat::Webp;
    if (animated && page_count(image) > 1) return out;
    if (static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height()) >
        s.max_pixels) {
      return failed(std::move(out), "over the pixel limit");
    }

    const bool resize = std::max(image.width(), image.height()) > target;
    if (out.format == ImageFormat::Bmp) {
      if (resize) {
        image = image.thumbnail_image(target, VImage::option()
                                                  ->set("height", target)
                                                  ->set("size", VIPS_SIZE_DOWN));
      }
    } else if (resize) {
      // Shrink-on-load where the format has it (JPEG, WebP), orientation applied.
      VipsBlob* blob = vips_blob_copy(bytes.data(), bytes.size());
      try {
        image = VImage::thumbnail_buffer(blob, target, VImage::option()
                                                           ->set("height", target)
                                                           ->set("size", VIPS_SIZE_DOWN)
                                                           ->set("option_string", "fail_on=error"));
      } catch (...) {
        vips_area_unref(VIPS_AREA(blob));
        throw;
      }
      vips_area_unref(VIPS_AREA(blob));
    } else {
      image = VImage::new_from_buffer(bytes.data(), bytes.size(), "", load_options()).autorot();
    }
    image = to_srgb_if_needed(image, s.strip_metadata);

    if (s.ocr && scanner_) {
      image = image.copy_memory();  // decoded once, read by OCR and by the encoder
      const std::vector<std::uint8_t> pixels = ocr_pixels(image);
      auto words = OcrReader::read(pixels.data(), image.width(), image.height());
      // Counted and logged like any image that could not be processed.
      if (!words) return failed(std::move(out), "OCR failed");
      SecretPaint paint = find_secret_words(*words, *scanner_, s.ocr_threshold);
      if (!paint.boxes.empty()) image = paint_boxes(image, paint.boxes);
      out.painted = std::move(paint.summary);
    }

    const ImageFormat format = output_format(out.format);
    std::string encoded = encode(image, format, s);
    out.width_out = static_cast<std::uint32_t>(image.width());
    out.height_out = static_cast<std::uint32_t>(image.height());
    const bool must_replace = resize || (s.strip_metadata && had_metadata) ||
                              !out.painted.empty() || out.format == ImageFormat::Bmp;
    if (!must_replace && encoded.size() >= bytes.size()) {
      out.width_out = out.width_in;
      out.height_out = out.height_in;
      return out;
    }
    out.outcome = resize ? ImageOutcome::Resized : ImageOutcome::Recompressed;
    out.format = format;
    out.bytes = std::move(encoded);
    return out;
  } catch (const vips::VError&) {
    vips_error_clear();
    return failed(std::move(out), "undecodable or truncated");
  } catch (const std::exception&) {
    return failed(std::move(out), "undecodable");
  }
}

}  // namespace quillfen::images
