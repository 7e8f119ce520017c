#include "images/image_settings.hpp"

#include <fmt/format.h>

namespace quillfen::images {

ImageSettings ImageSettings::from(const config::ImagePipelineConfig& images, bool redaction_on) {
  ImageSettings s;
  s.max_dimension = images.max_dimension;
  s.jpeg_quality = images.jpeg_quality;
  s.strip_metadata = images.strip_metadata;
  s.ocr = redaction_on && images.ocr_engine == "tesseract";
  s.ocr_threshold = images.ocr_fallback_threshold;
  return s;
}

std::string ImageSettings::fingerprint() const {
  // The version leads, so that a change in how images are processed never serves an old result.
  return fmt::format("v1;dim={};q={};strip={};ocr={};th={:.4f};px={}", max_dimension,
                     jpeg_quality, strip_metadata, ocr, ocr_threshold, max_pixels);
}

}  // namespace quillfen::images
