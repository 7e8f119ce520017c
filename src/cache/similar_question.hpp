// What makes two requests "the same question asked differently": everything in the body that
// goes upstream except the text of the last message, which must be the user's. Two requests
// with the same context (same model, same earlier conversation, same settings) differ only in
// how the question is worded, and the cache may compare those wordings by their embeddings.
//
// Read from the forwarded body (after compression and redaction), the same for the three
// protocols: chat completions and Messages (`messages`, last one with role "user"), Responses
// (`input` as a string, or its last item a user message). Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/registry.hpp"

namespace quillfen::cache {

struct SimilarQuery {
  // The body with the last user message's text taken out, written in one fixed form.
  std::string context;
  // That text (text parts joined by a line feed); never empty.
  std::string text;
};

// nullopt when the body has no such last user message with text, or is not a JSON object.
std::optional<SimilarQuery> similar_query(metrics::Protocol protocol, std::string_view body);

// Cosine similarity of two vectors of the same length; 0 when they differ in length or one is
// all zeros.
double cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace quillfen::cache
