/*
 * Takes a chat request through intent classification, routing, context compression and image
 * decisions, and gathers what each stage produced in one PipelineResult. process() is the full
 * path: the classification picks the route, and the route decides whether messages are compressed
 * or handed on unchanged. A failed model classification does not end the request, because keywords
 * take over. The stages are const and keep their per-request state in locals, such as the tally
 * passed down through compression.
 */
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
  // Looked up on the first call and kept as a reference; the language makes that first
  // initialization safe between threads.
  static spdlog::logger& logger = logging::logger(logging::target_pipeline);
  return logger;
}

}  // namespace

std::uint64_t whole_millis(std::chrono::nanoseconds elapsed) {
  // Zero and negative spans stop here, since a negative count would become a huge unsigned number.
  // The rest is cut, not rounded: 1,999,999 ns gives 1.
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Members are initialized in the order the class declares them, not in the order of this list.
// config_ must stay declared after the members built from config, or they would read a moved-from
// object.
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
  // The client and the classifier read config, so both are built before it is moved into the
  // Pipeline. A client that cannot be created ends creation with its error.
  auto client = llm::LlmClient::create(config.llm, std::move(llm_redaction));
  if (!client) return fail(std::move(client).error());
  intent::IntentClassifier classifier(std::move(client).value(), config.routing);
  return Pipeline(std::move(config), std::move(classifier), std::move(metrics));
}

asio::awaitable<types::IntentClassification> Pipeline::classify_intent(
    const std::vector<ChatMessage>& messages) const {
  bool by_llm = false;
  co_return co_await classify(messages, by_llm);
}

// by_llm is written after a suspension, so the caller's variable must live until the awaited call
// has finished. There is no error result: either the model or the keywords supply the
// classification.
asio::awaitable<types::IntentClassification> Pipeline::classify(
    const std::vector<ChatMessage>& messages, bool& by_llm) const {
  by_llm = false;
  // Taken before the model is asked, so the time recorded for a keyword fallback includes the
  // failed attempt.
  const auto start = std::chrono::steady_clock::now();
  auto classification = co_await intent_classifier_.classify(messages);
  if (classification) {
    if (metrics_) {
      metrics_->count_classification(metrics::ClassificationSource::Llm, classification->intent,
                                     std::chrono::steady_clock::now() - start);
    }
    by_llm = true;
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

// What compression did to one request: blocks shortened by kind, the bytes of the compressed
// roles' texts before and after, and the bytes cut (a text that came out longer, a marker line
// after very short lines, cut nothing).
struct Pipeline::CompressionTally {
  compression::CompressionResult blocks;
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  std::uint64_t bytes_cut = 0;

  // Counts one text, compressed or not.
  void add(std::string_view before, const compression::CompressionResult& result) {
    // For an unchanged text the result's own text is not consulted; the size before also counts as
    // the size after.
    const std::size_t after = result.changed ? result.text.size() : before.size();
    bytes_before += before.size();
    bytes_after += after;
    // Growth is not set off against savings. Texts going from 100 to 120 and from 1000 to 400
    // bytes give 1100 before, 520 after and 600 cut, not 580. The check also keeps the unsigned
    // subtraction from wrapping.
    if (before.size() > after) bytes_cut += before.size() - after;
    blocks.add_stats(result);
  }
  bool shortened() const {
    for (const auto& kind : blocks.by_kind) {
      if (kind.blocks != 0) return true;
    }
    return false;
  }
};

void Pipeline::report_compression(const CompressionTally& tally) const {
  if (!tally.shortened()) return;
  using compression::BlockKind;
  log().debug(
      "Context compression: {} -> {} bytes, blocks shortened: listing={}, file={}, diff={}, "
      "repetition={}",
      tally.bytes_before, tally.bytes_after, tally.blocks.of(BlockKind::Listing).blocks,
      tally.blocks.of(BlockKind::File).blocks, tally.blocks.of(BlockKind::Diff).blocks,
      tally.blocks.of(BlockKind::Repetition).blocks);
  // The metrics object is optional. Blocks can be shortened without saving bytes, so the cut is
  // tested separately.
  if (metrics_ && tally.bytes_cut != 0) metrics_->count_compressed_bytes(tally.bytes_cut);
}

// The stage on its own: its tally is discarded, so nothing is logged or counted, unlike in
// process().
Result<std::vector<ChatMessage>> Pipeline::compress_context(
    const std::vector<ChatMessage>& messages) const {
  CompressionTally tally;
  return compress_messages(messages, tally);
}

ChatMessage Pipeline::compress_message(const ChatMessage& message, CompressionTally& tally) const {
  // Only the content changes: the message's other members go out as the client sent them.
  auto with_content = [&message](types::MessageContent content) {
    // Filled by position, so this list must follow the field order of ChatMessage; a new field has
    // to be added here or it is lost from compressed messages.
    return ChatMessage{message.role,         std::move(content), message.name,
                       message.tool_call_id, message.tool_calls, message.kept};
  };
  if (message.content.is_text()) {
    auto result = context_compressor_.compress(message.content.text());
    tally.add(message.content.text(), result);
    return result.changed ? with_content(std::move(result.text)) : message;
  }
  // Content that is neither text nor parts goes on as it is and is not tallied.
  if (!message.content.is_parts()) return message;
  // Each text part is compressed in place, so the message keeps its form and its images. A
  // line reference in one part (the question) points into a file pasted in another.
  std::vector<compression::LineReference> references;
  // A full pass over the parts before any is compressed, because a reference may stand in a later
  // part than the file it points into.
  for (const auto& part : message.content.parts()) {
    if (const auto* text = std::get_if<types::TextPart>(&part)) {
      compression::merge_line_references(references, compression::find_line_references(text->text));
    }
  }
  // The parts (image data URLs can be large) are copied only when a text part changed.
  const auto& original = message.content.parts();
  // One result per part at the same index. Parts without text keep the default result, whose
  // changed flag must be false for the loop that writes the texts back.
  std::vector<compression::CompressionResult> results(original.size());
  bool changed = false;
  for (std::size_t i = 0; i < original.size(); ++i) {
    const auto* text = std::get_if<types::TextPart>(&original[i]);
    if (text == nullptr) continue;
    results[i] = context_compressor_.compress(text->text, references);
    tally.add(text->text, results[i]);
    changed = changed || results[i].changed;
  }
  if (!changed) return message;
  std::vector<types::ContentPart> parts = original;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // std::get throws if the part is not text, but changed is set only by the loop above, which
    // skips such parts.
    if (results[i].changed) std::get<types::TextPart>(parts[i]).text = std::move(results[i].text);
  }
  return with_content(std::move(parts));
}

// The output keeps the number and order of the messages. Roles that are not compressed are copied
// and stay out of the tally, so its byte totals do not cover the whole request.
Result<std::vector<ChatMessage>> Pipeline::compress_messages(
    const std::vector<ChatMessage>& messages, CompressionTally& tally) const {
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  for (const auto& message : messages) {
    if (!context_compressor_.compresses(message.role)) {
      out.push_back(message);
      continue;
    }
    out.push_back(compress_message(message, tally));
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

// The request is taken by value, so the coroutine owns the messages and images across its
// suspensions and can move them into the result.
asio::awaitable<Result<types::PipelineResult>> Pipeline::process(
    types::ProcessRequest request) const {
  const auto start = std::chrono::steady_clock::now();

  log().info("Stage 1: Intent Classification");
  types::PipelineResult result;
  const auto classification_start = std::chrono::steady_clock::now();
  // The flag is written straight into the result, which lives in this coroutine's frame while
  // classify() runs.
  result.classification = co_await classify(request.messages, result.classified_by_llm);
  result.classification_time = std::chrono::steady_clock::now() - classification_start;

  result.route = intent_classifier_.make_routing_decision(result.classification);
  result.is_local = result.route == types::Route::LocalOnly;

  switch (result.route) {
    case types::Route::LocalOnly:
      // select() reads the messages, so it must run before the next statement moves them away.
      result.local_commands = tool_preselector_.select(result.classification, request.messages);
      result.processed_messages = std::move(request.messages);
      break;
    case types::Route::LocalThenRemote:
    case types::Route::RemoteOnly: {
      log().info("Stage 2-4: Context Compression & Prompt Engineering");
      CompressionTally tally;
      auto compressed = compress_messages(request.messages, tally);
      if (!compressed) co_return fail(std::move(compressed).error());
      report_compression(tally);
      // Kept in the result as well, so the caller gets the saving even when no metrics object is
      // set.
      result.bytes_cut = tally.bytes_cut;
      result.processed_messages = std::move(compressed).value();
      break;
    }
    case types::Route::Cached:
      result.processed_messages = std::move(request.messages);
      break;
  }

  // Runs after every route, LocalOnly and Cached included; only the setting and an empty image
  // list skip it.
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
