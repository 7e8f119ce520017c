// Chat request codec against the plain library round trip on a ~1 MiB body: our decode (with
// duplicate checks, schema errors and raw tool parameters) plus our encode should stay within
// 1.5x of boost::json::parse plus boost::json::serialize of the same bytes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/json.hpp>
#include <cstdio>
#include <map>
#include <string>

#include "types/chat_codec.hpp"
#include "types/json_tree.hpp"

namespace {

std::string make_body(std::size_t code_bytes = (1u << 20) - 8192) {
  // A long user message shaped like pasted source code: many short lines, quotes, tabs.
  std::string code;
  for (int i = 0; code.size() < code_bytes; ++i) {
    code += "\tif (value_" + std::to_string(i) + " != nullptr) { log(\"value \\\"" +
            std::to_string(i) + "\\\" is set\"); return compute(value_" + std::to_string(i) +
            ", 0.5); }\n";
  }
  boost::json::object message{{"role", "user"}, {"content", code}};
  boost::json::array tools;
  for (int t = 0; t < 4; ++t) {
    boost::json::object parameters{
        {"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}, {"description", "File to read"}}},
          {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 10000}}},
          {"ratio", {{"type", "number"}, {"default", 0.25}}}}},
        {"required", {"path"}}};
    tools.push_back(
        boost::json::object{{"type", "function"},
                            {"function",
                             {{"name", "tool_" + std::to_string(t)},
                              {"description", "Reads part of a file from the workspace"},
                              {"parameters", parameters}}}});
  }
  boost::json::object request{
      {"model", "gpt-4o"},
      {"messages",
       {boost::json::object{{"role", "system"}, {"content", "You are a careful assistant."}},
        message}},
      {"temperature", 0.7},
      {"max_tokens", 4096},
      {"tools", tools},
      {"tool_choice", "auto"}};
  return boost::json::serialize(request);
}

const std::string& body() {
  static const std::string text = make_body();
  return text;
}

void BM_CodecDecodeEncode(benchmark::State& state) {
  const std::string& input = body();
  for (auto _ : state) {
    auto request = quillfen::types::decode_chat_request(input);
    if (!request) state.SkipWithError("decode failed");
    std::string out = quillfen::types::encode_chat_request(*request);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_CodecDecodeEncode)->Unit(benchmark::kMicrosecond);

void BM_BoostParseSerialize(benchmark::State& state) {
  const std::string& input = body();
  for (auto _ : state) {
    boost::json::value value = boost::json::parse(input);
    std::string out = boost::json::serialize(value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_BoostParseSerialize)->Unit(benchmark::kMicrosecond);

void BM_CodecDecode(benchmark::State& state) {
  const std::string& input = body();
  for (auto _ : state) {
    auto request = quillfen::types::decode_chat_request(input);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_CodecDecode)->Unit(benchmark::kMicrosecond);

void BM_CodecEncode(benchmark::State& state) {
  const auto request = quillfen::types::decode_chat_request(body());
  for (auto _ : state) {
    std::string out = quillfen::types::encode_chat_request(*request);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_CodecEncode)->Unit(benchmark::kMicrosecond);

// The tree the codec reads, on a 200 KB body (the load comparison's long body): the quick
// validating pass with the reader of validated text, against Boost.JSON's parser.
const std::string& body_200k() {
  static const std::string text = make_body(200 * 1024);
  return text;
}

void BM_TreeParse200K(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = quillfen::types::JsonTree::parse(body_200k());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body_200k().size()));
}
BENCHMARK(BM_TreeParse200K)->Unit(benchmark::kMicrosecond);

void BM_TreeParseWithBoost200K(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = quillfen::types::JsonTree::parse_with_boost(body_200k());
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body_200k().size()));
}
BENCHMARK(BM_TreeParseWithBoost200K)->Unit(benchmark::kMicrosecond);

void BM_CodecDecodeEncode200K(benchmark::State& state) {
  for (auto _ : state) {
    auto request = quillfen::types::decode_chat_request(body_200k());
    if (!request) state.SkipWithError("decode failed");
    std::string out = quillfen::types::encode_chat_request(*request);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body_200k().size()));
}
BENCHMARK(BM_CodecDecodeEncode200K)->Unit(benchmark::kMicrosecond);

// Prints the console report, then the ratio the codec is held to.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median is used, otherwise the single run.
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median || (run.run_type == Run::RT_Iteration && run.repetitions <= 1)) {
        cpu_[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto ours = cpu_.find("BM_CodecDecodeEncode");
    const auto plain = cpu_.find("BM_BoostParseSerialize");
    if (ours != cpu_.end() && plain != cpu_.end() && plain->second > 0) {
      std::printf("codec decode+encode / boost parse+serialize (CPU time): %.2f\n",
                  ours->second / plain->second);
    }
  }

 private:
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  // Keep freed megabyte blocks in the process: otherwise glibc hands them back to the kernel
  // between iterations depending on the order earlier benchmarks allocated in, and the page
  // faults that follow swamp the difference being measured.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
