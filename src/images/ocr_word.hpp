// One word as OCR recognised it: its text, how sure the engine was, where it sits and which
// line it belongs to. Produced by OcrReader, judged by OcrSecretFinder.
#pragma once

#include <cstddef>
#include <string>

namespace quillfen::images {

struct PixelBox {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelBox&) const = default;
};

struct OcrWord {
  std::string text;
  float confidence = 0;  // 0 to 1
  PixelBox box;
  std::size_t line = 0;  // words of one line share it; lines are numbered in reading order
};

}  // namespace quillfen::images
