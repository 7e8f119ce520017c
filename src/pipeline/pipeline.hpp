// Pipeline: the per-request processing core between the HTTP server and the models. For each
// chat request that is not bypassed (streamed ones only with routing.process-streams) it
// classifies the intent (local LLM first, keywords as fallback), decides the route, compresses
// the messages for the remote routes or proposes local commands for the local one, and judges
// the images it was handed.
//
// Built at start-up and shared read-only by all requests: any number of runs proceed at once
// without locks. The object must outlive every run started on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "error/result.hpp"
#include "intent/intent_classifier.hpp"
#include "metrics/registry.hpp"
#include "pipeline/context_compressor.hpp"
#include "pipeline/image_processor.hpp"
#include "pipeline/tool_preselector.hpp"
#include "redaction/outbound_redaction.hpp"
#include "types/pipeline_records.hpp"

namespace quillfen::pipeline {

namespace asio = boost::asio;

class Pipeline {
 public:
  // Only the LLM client can fail to build; its error is returned unchanged. Nothing in the
  // configuration is validated here. With metrics, classifications and compression are
  // counted there. The classifier's prompts go out through `llm_redaction`.
  static Result<Pipeline> create(config::Config config,
                                 std::shared_ptr<metrics::Metrics> metrics = nullptr,
                                 redaction::OutboundRedaction llm_redaction = {});

  // One run: classification, routing, compression or command proposals by route, images.
  // Suspends only while the local LLM classifies. Classification failures are absorbed by the
  // keyword fallback; the error branch is reserved for the later stages.
  asio::awaitable<Result<types::PipelineResult>> process(types::ProcessRequest request) const;

  // The LLM classification, or the keyword classification when the LLM path fails (logged at
  // WARN). Never fails. `messages` must stay alive until the returned awaitable completes.
  asio::awaitable<types::IntentClassification> classify_intent(
      const std::vector<types::ChatMessage>& messages) const;

  // A new list of the same length and order: the messages of the compressed roles with their
  // structured blocks shortened (ContextCompressor), the others copied. A message in parts
  // form keeps its form: each text part is compressed in place, image parts are untouched.
  Result<std::vector<types::ChatMessage>> compress_context(
      const std::vector<types::ChatMessage>& messages) const;

  // One result per image, in input order. The classification is accepted but not consulted.
  Result<std::vector<types::ImageProcessingResult>> process_images(
      const std::vector<types::ImageInput>& images,
      const types::IntentClassification& classification) const;

  const config::Config& config() const { return config_; }
  const intent::IntentClassifier& intent_classifier() const { return intent_classifier_; }
  const ToolPreSelector& tool_preselector() const { return tool_preselector_; }

 private:
  Pipeline(config::Config config, intent::IntentClassifier classifier,
           std::shared_ptr<metrics::Metrics> metrics);
  struct CompressionTally;
  // classify_intent, telling in `by_llm` whether the local LLM answered.
  asio::awaitable<types::IntentClassification> classify(const std::vector<types::ChatMessage>& messages,
                                                        bool& by_llm) const;
  Result<std::vector<types::ChatMessage>> compress_messages(
      const std::vector<types::ChatMessage>& messages, CompressionTally& tally) const;
  types::ChatMessage compress_message(const types::ChatMessage& message,
                                      CompressionTally& tally) const;
  // One DEBUG line per request that had blocks shortened, and the bytes cut to the metrics.
  void report_compression(const CompressionTally& tally) const;

  intent::IntentClassifier intent_classifier_;
  ContextCompressor context_compressor_;
  ToolPreSelector tool_preselector_;
  ImageProcessor image_processor_;
  std::shared_ptr<metrics::Metrics> metrics_;  // may be null
  // Declared last: the components above copy their sections from the configuration before it
  // is moved in here.
  config::Config config_;
};

// Whole milliseconds of a duration, rounded down (1.9996 s is 1999 ms).
std::uint64_t whole_millis(std::chrono::nanoseconds elapsed);

}  // namespace quillfen::pipeline
