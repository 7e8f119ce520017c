// What the image pipeline does to one image, taken from the `image-pipeline` section (and
// whether redaction is on, for the painting of secrets). The processed bytes are a pure
// function of an image's bytes and these settings, so they also key the image cache.
#pragma once

#include <cstdint>
#include <string>

#include "config/config.hpp"

namespace quillfen::images {

// Decompression bombs: a decoder never runs on an image with more pixels than this.
inline constexpr std::uint64_t default_max_pixels = 100'000'000;

struct ImageSettings {
  std::uint32_t max_dimension = 1024;
  int jpeg_quality = 75;
  bool strip_metadata = true;
  bool ocr = true;  // read the image and paint over secrets
  float ocr_threshold = 0.3f;
  std::uint64_t max_pixels = default_max_pixels;

  // OCR runs when ocr-engine is "tesseract" and redaction is on.
  static ImageSettings from(const config::ImagePipelineConfig& images, bool redaction_on);

  // A stable text naming every setting, for cache keys.
  std::string fingerprint() const;
};

}  // namespace quillfen::images
