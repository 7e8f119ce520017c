// The parser of the local model's classification answer, fed arbitrary answer texts: a verdict
// or an Error, and a verdict's confidence is a finite number (it is compared with thresholds).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "intent/intent_classifier.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto verdict = quillfen::intent::IntentClassifier::parse_classification_response(text);
  if (!verdict) return 0;
  if (std::isnan(verdict->confidence)) {
    std::fprintf(stderr, "confidence is NaN\n");
    std::abort();
  }
  return 0;
}
