// Throughput of the per-request text work on a large paste: context compression (alone and
// through Pipeline::compress_context) and the keyword classifier, on a 2 MiB user message of
// 50,000 lines that matches no keyword (the classifier's worst case: every search runs). The
// lines differ only in their numbers, so compression reads them as one run of repetition; the
// mixed message of compression_mixed_bench is the realistic case.
#include <cstddef>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "intent/fast_classifier.hpp"
#include "pipeline/context_compressor.hpp"
#include "pipeline/pipeline.hpp"

namespace {

using namespace quillfen;

constexpr std::size_t message_bytes = 2 * 1024 * 1024;
constexpr std::size_t message_lines = 50'000;

std::string make_message() {
  const std::size_t base = message_bytes / message_lines;    // bytes per line, line feed included
  std::size_t extra = message_bytes - base * message_lines;  // lines that get one more byte
  std::string text;
  text.reserve(message_bytes);
  const std::string words = "Lorem Ipsum dolor sit amet, consectetur adipiscing elit sed do";
  for (std::size_t i = 0; i < message_lines; ++i) {
    std::size_t length = base - 1 + (extra > 0 ? 1 : 0);
    if (extra > 0) --extra;
    std::string line = std::to_string(i) + " " + words;
    line.resize(length, '.');
    text += line;
    text.push_back('\n');
  }
  return text;
}

const std::string& message() {
  static const std::string text = make_message();
  return text;
}

void BM_ContextCompressorCompress(benchmark::State& state) {
  const pipeline::ContextCompressor compressor{config::TextCompressionConfig()};
  const std::string& text = message();
  for (auto _ : state) {
    auto out = compressor.compress(text);
    benchmark::DoNotOptimize(out.text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ContextCompressorCompress);

void BM_PipelineCompressContext(benchmark::State& state) {
  auto pipeline = pipeline::Pipeline::create(config::Config());
  if (!pipeline) {
    state.SkipWithError("pipeline could not be built");
    return;
  }
  const std::vector<types::ChatMessage> messages = {{types::MessageRole::User,
                                                     types::MessageContent(message()), std::nullopt,
                                                     std::nullopt, std::nullopt}};
  for (auto _ : state) {
    auto out = pipeline->compress_context(messages);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message().size()));
}
BENCHMARK(BM_PipelineCompressContext);

void BM_FastClassifierNoMatch(benchmark::State& state) {
  const std::vector<types::ChatMessage> messages = {{types::MessageRole::User,
                                                     types::MessageContent(message()), std::nullopt,
                                                     std::nullopt, std::nullopt}};
  for (auto _ : state) {
    auto result = intent::FastClassifier::classify_fast(messages);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message().size()));
}
BENCHMARK(BM_FastClassifierNoMatch);

}  // namespace

BENCHMARK_MAIN();
