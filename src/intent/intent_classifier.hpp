// IntentClassifier: asks the local LLM to classify the user's latest message and turns the
// model's answer into an IntentClassification; it also makes the routing decision from a
// classification and the routing settings. Built once by the pipeline and shared read-only by
// every request.
#pragma once

#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "error/result.hpp"
#include "llm/llm_client.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace quillfen::intent {

namespace asio = boost::asio;

class IntentClassifier {
 public:
  IntentClassifier(llm::LlmClient client, config::RoutingConfig routing)
      : client_(std::move(client)), routing_(std::move(routing)) {}

  // Sends only the last user message (its plain text) to the model. Without a user message,
  // or with an empty one, answers UNKNOWN 0.0 "No user message found" without a model call.
  // Every failure of the model call or of the answer is returned as an Error for the caller
  // to fall back on. Only reads the classifier; concurrent calls are fine. `messages` is read
  // before the first suspension only.
  asio::awaitable<Result<types::IntentClassification>> classify(
      const std::vector<types::ChatMessage>& messages) const;

  // Finds the JSON verdict inside the model's answer text (fenced, bare object or array, or the
  // trimmed whole text) and reads intent, confidence, reasoning and sub_intent from it.
  // Unparseable text is Error::Intent; missing or mistyped members get defaults.
  static Result<types::IntentClassification> parse_classification_response(std::string_view text);

  // Explicit lists first, then the confidence threshold, then the intent's fixed route; logs
  // one DEBUG line per decision under quillfen::intent. Never yields Route::Cached.
  types::Route make_routing_decision(const types::IntentClassification& classification) const;

  const config::RoutingConfig& routing() const { return routing_; }

 private:
  llm::LlmClient client_;
  config::RoutingConfig routing_;
};

}  // namespace quillfen::intent
