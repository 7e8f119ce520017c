// Reads the words of an image with Tesseract (English), for the painting of secrets. Each
// thread that reads keeps its own engine (Tesseract's engine is not thread-safe and costs
// about 100 ms to set up), created on its first use and kept for the thread's life; the image
// workers are the only threads that call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "images/ocr_word.hpp"

namespace quillfen::images {

class OcrReader {
 public:
  // Whether an engine can be set up here (the English data is installed). Checked once at
  // start-up, so that a configuration asking for OCR never runs without it.
  static bool available();

  // The words of a one-band 8-bit image (`pixels` holds width * height bytes, dark text on a
  // light ground reads best), in reading order. nullopt when the engine failed.
  static std::optional<std::vector<OcrWord>> read(const std::uint8_t* pixels, int width,
                                                  int height);
};

}  // namespace quillfen::images
