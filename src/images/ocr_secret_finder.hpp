// Decides which recognised words of an image hide a secret, so that they are painted over
// before the image leaves the machine. OCR misreads (AKIA read as AKTA, 0/O and 1/l swapped
// inside a key), so exact patterns are not enough; a word is painted when:
//   - the text scanner finds a secret in the recognised text (each line as text, the lines
//     joined by line feeds), every word the secret touches;
//   - it is the value of a secret-named assignment (PASSWORD=..., "api_key": ...), whatever it
//     reads as and however unsure the engine was;
//   - it starts with a known key prefix when letters and digits OCR confuses are taken as one
//     (0/O, 1/l/I, 5/S, 8/B, I/T);
//   - it is 20 or more characters of mixed letters and digits that look random.
// Words read with less confidence than the threshold count only in the second case. A painted
// hash costs the model little; a leaked key costs a lot. Pure function of its inputs.
#pragma once

#include <vector>

#include "images/ocr_word.hpp"
#include "redaction/redaction_summary.hpp"
#include "redaction/secret_scanner.hpp"

namespace quillfen::images {

struct SecretPaint {
  std::vector<PixelBox> boxes;           // the areas to cover, in the words' coordinates
  redaction::RedactionSummary summary;  // one count per secret, by kind
};

// `words` in reading order (OcrWord::line ascending); `threshold` 0 to 1.
SecretPaint find_secret_words(const std::vector<OcrWord>& words,
                              const redaction::SecretScanner& scanner, float threshold);

}  // namespace quillfen::images
