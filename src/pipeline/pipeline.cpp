#include "pipeline/pipeline.hpp"

#include <utility>
#include <variant>

#include <boost/asio/use_awaitable.hpp>

#include "intent/fast_classifier.hpp"
#include "logging/logging.hpp"

namespace quillfen::pipeline {
namespace {

using types::ChatMessage;
using types::MessageRole;

spdlog::logger& log() {
  static spdlog::logger& logger = logging::logger(logging::target_pipeline);
  return logger;
}

bool has_image_parts(const types::MessageContent& content) {
  if (!content.is_parts()) return false;
  for (const auto& part : content.parts()) {
    if (std::holds_alternative<types::ImageUrlPart>(part)) return true;
  }
  return false;
}

}  // namespace

std::uint64_t whole_millis(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

Pipeline::Pipeline(config::Config config, intent::IntentClassifier classifier,
                   std::shared_ptr<metrics::Metrics> metrics)
    : intent_classifier_(std::move(classifier)),
      context_compressor_(config.text_compression),
      tool_preselector_(config.tool_execution),
      image_processor_(config.image_pipeline),
      metrics_(std::move(metrics)),
      config_(std::move(config)) {}

Result<Pipeline> Pipeline::create(config::Config config, std::shared_ptr<metrics::Metrics> metrics,
                                  redaction::OutboundRedaction llm_redaction) {
  auto client = llm::LlmClient::create(config.llm, std::move(llm_redaction));
  if (!client) return fail(std::move(client).error());
  intent::IntentClassifier classifier(std::move(client).value(), config.routing);
  return Pipeline(std::move(config), std::move(classifier), std::move(metrics));
}

asio::awaitable<types::IntentClassification> Pipeline::classify_intent(
    const std::vector<ChatMessage>& messages) const {
  const auto start = std::chrono::steady_clock::now();
  auto classification = co_await intent_classifier_.classify(messages);
  if (classification) {
    if (metrics_) {
      metrics_->count_classification(metrics::ClassificationSource::Llm, classification->intent,
                                     std::chrono::steady_clock::now() - start);
    }
    co_return std::move(classification).value();
  }
  log().warn("LLM classification failed: {}, falling back to fast classifier",
             classification.error().display());
  auto fallback = intent::FastClassifier::classify_fast(messages);
  if (metrics_) {
    metrics_->count_classification(metrics::ClassificationSource::Keywords, fallback.intent,
                                   std::chrono::steady_clock::now() - start);
  }
  co_return fallback;
}

// Bytes that compression took out of the user messages; a cut message that came out longer
// (a marker line after very short lines) removed nothing.
void Pipeline::count_compression(const std::vector<ChatMessage>& before,
                                 const std::vector<ChatMessage>& after) const {
  if (!metrics_ || before.size() != after.size()) return;
  std::uint64_t removed = 0;
  std::string before_storage;
  std::string after_storage;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i].role != MessageRole::User) continue;
    const std::size_t was = before[i].content.text_view(before_storage).size();
    const std::size_t now = after[i].content.text_view(after_storage).size();
    if (was > now) removed += was - now;
  }
  if (removed != 0) metrics_->count_compressed_bytes(removed);
}

Result<std::vector<ChatMessage>> Pipeline::compress_context(
    const std::vector<ChatMessage>& messages) const {
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  for (const auto& message : messages) {
    if (message.role != MessageRole::User) {
      out.push_back(message);
      continue;
    }
    auto user_message = [&message](types::MessageContent content) {
      // Only the content changes: the message's other members go out as the client sent them.
      return ChatMessage{MessageRole::User,    std::move(content), message.name,
                         message.tool_call_id, message.tool_calls, message.kept};
    };
    if (message.content.is_text()) {
      // compress() copies a fitting text unchanged, so the text is read and copied once.
      out.push_back(user_message(context_compressor_.compress(message.content.text())));
      continue;
    }
    std::string text = message.content.text_content();
    if (!has_image_parts(message.content)) {
      if (!context_compressor_.fits(text)) text = context_compressor_.compress(text);
      out.push_back(user_message(std::move(text)));
      continue;
    }
    // Flattening to text would silently drop the user's images, so they are kept: the whole
    // message when its text fits, otherwise the cut text first and the images after it.
    if (context_compressor_.fits(text)) {
      out.push_back(message);
      continue;
    }
    std::vector<types::ContentPart> parts;
    parts.push_back(types::TextPart{context_compressor_.compress(text)});
    for (const auto& part : message.content.parts()) {
      if (std::holds_alternative<types::ImageUrlPart>(part)) parts.push_back(part);
    }
    out.push_back(user_message(std::move(parts)));
  }
  return out;
}

Result<std::vector<types::ImageProcessingResult>> Pipeline::process_images(
    const std::vector<types::ImageInput>& images,
    const types::IntentClassification& /*classification*/) const {
  std::vector<types::ImageProcessingResult> results;
  results.reserve(images.size());
  for (const auto& image : images) results.push_back(image_processor_.process(image));
  return results;
}

asio::awaitable<Result<types::PipelineResult>> Pipeline::process(
    types::ProcessRequest request) const {
  const auto start = std::chrono::steady_clock::now();

  log().info("Stage 1: Intent Classification");
  types::PipelineResult result;
  const auto classification_start = std::chrono::steady_clock::now();
  result.classification = co_await classify_intent(request.messages);
  result.classification_time = std::chrono::steady_clock::now() - classification_start;

  result.route = intent_classifier_.make_routing_decision(result.classification);
  result.is_local = result.route == types::Route::LocalOnly;

  switch (result.route) {
    case types::Route::LocalOnly:
      result.local_commands = tool_preselector_.select(result.classification, request.messages);
      result.processed_messages = std::move(request.messages);
      break;
    case types::Route::LocalThenRemote:
    case types::Route::RemoteOnly: {
      log().info("Stage 2-4: Context Compression & Prompt Engineering");
      auto compressed = compress_context(request.messages);
      if (!compressed) co_return fail(std::move(compressed).error());
      count_compression(request.messages, *compressed);
      result.processed_messages = std::move(compressed).value();
      break;
    }
    case types::Route::Cached:
      result.processed_messages = std::move(request.messages);
      break;
  }

  if (config_.image_pipeline.enabled && !request.images.empty()) {
    log().info("Stage 5-8: Image Processing ({} images)", request.images.size());
    auto images = process_images(request.images, result.classification);
    if (!images) co_return fail(std::move(images).error());
    result.image_results = std::move(images).value();
  }

  const std::uint64_t elapsed_ms = whole_millis(std::chrono::steady_clock::now() - start);
  log().info("Pipeline completed in {}ms, intent={}, route={}", elapsed_ms,
             types::to_string(result.classification.intent), types::to_string(result.route));
  co_return result;
}

}  // namespace quillfen::pipeline
