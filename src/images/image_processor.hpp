// ImageProcessor: one inline image in, the bytes to forward out. Decodes within a pixel limit,
// applies the EXIF orientation, shrinks to max-dimension, paints over secrets that OCR finds,
// strips metadata and re-encodes in the image's own family (BMP becomes PNG; an animated GIF
// passes untouched). The result replaces the original only when it is smaller, or was
// resized, painted or had metadata to strip. A pure function of the bytes and the settings;
// process() is safe to call from several threads at once (each keeps its own OCR engine).
// Called by the image workers, never on a network thread: it takes milliseconds to seconds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "images/image_format.hpp"
#include "images/image_settings.hpp"
#include "redaction/redaction_summary.hpp"
#include "redaction/secret_scanner.hpp"

namespace quillfen::images {

enum class ImageOutcome { Resized, Recompressed, Unchanged, Failed };

std::string_view to_string(ImageOutcome outcome);

struct ProcessedImage {
  ImageOutcome outcome = ImageOutcome::Unchanged;
  // The bytes to forward for Resized and Recompressed; empty otherwise (the original goes on).
  std::string bytes;
  ImageFormat format = ImageFormat::Unknown;  // of `bytes`, or of the original
  std::uint32_t width_in = 0, height_in = 0;    // as stored (before orientation)
  std::uint32_t width_out = 0, height_out = 0;  // as sent
  redaction::RedactionSummary painted;          // secrets painted over, by kind
  std::string failure;                          // Failed: why, never the data
};

class ImageProcessor {
 public:
  // `scanner` may be null when settings.ocr is false. Precondition: start_vips() succeeded.
  ImageProcessor(ImageSettings settings, std::shared_ptr<const redaction::SecretScanner> scanner)
      : settings_(std::move(settings)), scanner_(std::move(scanner)) {}

  ProcessedImage process(std::string_view bytes) const;

  const ImageSettings& settings() const { return settings_; }

 private:
  ImageSettings settings_;
  std::shared_ptr<const redaction::SecretScanner> scanner_;
};

}  // namespace quillfen::images
