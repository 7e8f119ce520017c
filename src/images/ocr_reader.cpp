#include "images/ocr_reader.hpp"

#include <memory>

#include <tesseract/capi.h>

namespace quillfen::images {
namespace {

struct EngineDeleter {
  void operator()(TessBaseAPI* api) const {
    TessBaseAPIEnd(api);
    TessBaseAPIDelete(api);
  }
};
using Engine = std::unique_ptr<TessBaseAPI, EngineDeleter>;

Engine make_engine() {
  Engine api(TessBaseAPICreate());
  if (!api) return nullptr;
  // Tesseract writes its own diagnostics to stderr; they hold recognised text at times.
  TessBaseAPISetVariable(api.get(), "debug_file", "/dev/null");
  if (TessBaseAPIInit3(api.get(), nullptr, "eng") != 0) return nullptr;
  return api;
}

TessBaseAPI* thread_engine() {
  thread_local Engine engine = make_engine();
  return engine.get();
}

struct IteratorDeleter {
  void operator()(TessResultIterator* it) const { TessResultIteratorDelete(it); }
};

}  // namespace

bool OcrReader::available() { return make_engine() != nullptr; }

std::optional<std::vector<OcrWord>> OcrReader::read(const std::uint8_t* pixels, int width,
                                                    int height) {
  TessBaseAPI* api = thread_engine();
  if (api == nullptr) return std::nullopt;
  TessBaseAPISetImage(api, pixels, width, height, 1, width);
  TessBaseAPISetSourceResolution(api, 96);  // screen pixels; saves the engine's estimate
  if (TessBaseAPIRecognize(api, nullptr) != 0) {
    TessBaseAPIClear(api);
    return std::nullopt;
  }
  std::vector<OcrWord> words;
  std::unique_ptr<TessResultIterator, IteratorDeleter> it(TessBaseAPIGetIterator(api));
  if (it) {
    std::size_t line = 0;
    bool first = true;
    do {
      const TessPageIterator* page = TessResultIteratorGetPageIterator(it.get());
      char* text = TessResultIteratorGetUTF8Text(it.get(), tesseract::RIL_WORD);
      if (text == nullptr) continue;
      if (!first && TessPageIteratorIsAtBeginningOf(page, tesseract::RIL_TEXTLINE)) ++line;
      first = false;
      int left = 0, top = 0, right = 0, bottom = 0;
      TessPageIteratorBoundingBox(page, tesseract::RIL_WORD, &left, &top, &right, &bottom);
      OcrWord word;
      word.text = text;
      TessDeleteText(text);
      word.confidence = TessResultIteratorConfidence(it.get(), tesseract::RIL_WORD) / 100.0f;
      word.box = PixelBox{left, top, right - left, bottom - top};
      word.line = line;
      words.push_back(std::move(word));
    } while (TessResultIteratorNext(it.get(), tesseract::RIL_WORD));
  }
  it.reset();
  TessBaseAPIClear(api);
  return words;
}

}  // namespace quillfen::images
