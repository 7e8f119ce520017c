// What the metrics cost on the request path: the counting one chat request does (request,
// tokens for its model, overhead and upstream durations), on 1 to 4 threads at once, beside
// the /stats update under its write lock for scale; and one /metrics rendering with 100 models.
#include <benchmark/benchmark.h>

#include <mutex>
#include <shared_mutex>
#include <string>

#include "metrics/registry.hpp"

namespace {

using namespace quillfen::metrics;

Metrics& shared_metrics() {
  static Metrics m;
  return m;
}

void BM_CountOneRequest(benchmark::State& state) {
  Metrics& m = shared_metrics();
  const std::string model = "gpt-4o-" + std::to_string(state.thread_index() % 2);
  for (auto _ : state) {
    m.count_request(RequestPath::Routed, quillfen::types::Route::RemoteOnly, AnsweredBy::Remote);
    m.count_tokens(model, TokenSource::Remote, 1200, 300);
    m.observe_overhead(std::chrono::microseconds(40));
    m.observe_upstream_duration(std::chrono::milliseconds(800));
  }
}
BENCHMARK(BM_CountOneRequest)->ThreadRange(1, 4)->UseRealTime();

// The same four additions under one reader/writer lock, the way /stats counts.
void BM_LockedCountersForScale(benchmark::State& state) {
  static std::shared_mutex mu;
  static std::uint64_t counters[4];
  for (auto _ : state) {
    std::unique_lock lock(mu);
    counters[0] += 1;
    counters[1] += 1200;
    counters[2] += 300;
    counters[3] += 1;
    benchmark::DoNotOptimize(counters);
  }
}
BENCHMARK(BM_LockedCountersForScale)->ThreadRange(1, 4)->UseRealTime();

void BM_RenderWith100Models(benchmark::State& state) {
  Metrics m;
  for (int i = 0; i < 120; ++i)
    m.count_tokens("model-" + std::to_string(i), TokenSource::Stream, 5, 7);
  for (auto _ : state) benchmark::DoNotOptimize(m.render());
}
BENCHMARK(BM_RenderWith100Models)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
