// FastClassifier: a keyword classifier that needs no model. It looks for fixed keywords in the
// user's latest message and takes the first rule that matches. The pipeline uses it whenever
// the LLM classification fails, so it must never fail and never wait.
#pragma once

#include <vector>

#include "types/chat.hpp"
#include "types/intent.hpp"

namespace quillfen::intent {

class FastClassifier {
 public:
  // Classifies by the last user message; sub_intent is always absent. Stateless and
  // thread-safe: any number of callers may use it at once.
  static types::IntentClassification classify_fast(const std::vector<types::ChatMessage>& messages);
};

}  // namespace quillfen::intent
