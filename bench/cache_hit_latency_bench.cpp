// What the response cache costs and saves at one connection: the same 2 KB streamed answer
// fetched straight from a loopback upstream, through the real quillfen binary with the cache
// off (a relayed call), through it as a miss (a cacheable request whose answer is stored each
// time: the recording and the writer's work), and as a hit (served from cache.sqlite3).
// Streams that skip the pipeline are used so that no classification takes part. Reports the
// median (p50_us) and the 90th percentile (p90_us) of the whole exchange.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/http_test_client.hpp"
#include "support/quillfen_server.hpp"

namespace {

using namespace quillfen::test;
using Clock = std::chrono::steady_clock;

// About 2 KB of events: content deltas, a usage event and [DONE].
std::string answer_events() {
  std::string events;
  const std::string piece(80, 'w');
  for (int i = 0; i < 20; ++i) {
    events += "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + piece + "\"}}]}\n\n";
  }
  events += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":20}}\n\n";
  return events + "data: [DONE]\n\n";
}

void upstream(const RecordedRequest&, FakeConnection& c) {
  static const std::string events = answer_events();
  c.write(chunked_head(200, "text/event-stream") + chunk(events) + last_chunk());
}

std::atomic<int> counter{0};

// A request body; `unique` makes each one a new cache key (a miss every time).
std::string body(bool unique) {
  std::string text = "hi";
  if (unique) text += " " + std::to_string(counter.fetch_add(1));
  return R"({"model":"m","temperature":0,"stream":true,"messages":[{"role":"user","content":")" +
         text + R"("}]})";
}

void measure(benchmark::State& state, const std::string& url, bool unique) {
  std::vector<double> samples;
  for (auto _ : state) {
    RequestOptions options;
    options.method = "POST";
    options.headers = {"Content-Type: application/json", "Authorization: Bearer sk-bench"};
    options.body = body(unique);
    const auto start = Clock::now();
    const HttpResult r = http_request(url, options);
    const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (r.status != 200) {
      state.SkipWithError("request failed");
      return;
    }
    samples.push_back(took);
  }
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return;
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p90_us"] = samples[samples.size() * 9 / 10];
}

struct Servers {
  FakeHttpServer up{upstream};
  std::unique_ptr<QuillfenServer> cache_off;
  std::unique_ptr<QuillfenServer> cache_on;

  Servers() {
    QuillfenConfig config;
    config.upstream_url = up.base_url() + "/v1";
    config.log_level = "warn";
    config.extra_yaml = "history:\n  enabled: false\ncache:\n  enabled: false\n";
    cache_off = std::make_unique<QuillfenServer>(config);
    config.extra_yaml = "history:\n  enabled: false\n";
    cache_on = std::make_unique<QuillfenServer>(config);
  }
};

Servers& servers() {
  static Servers s;
  return s;
}

void BM_Direct(benchmark::State& state) {
  measure(state, servers().up.base_url() + "/v1/chat/completions", false);
}

void BM_CacheOff(benchmark::State& state) {
  measure(state, servers().cache_off->url("/v1/chat/completions"), false);
}

void BM_CacheMiss(benchmark::State& state) {
  measure(state, servers().cache_on->url("/v1/chat/completions"), true);
}

void BM_CacheHit(benchmark::State& state) {
  const std::string url = servers().cache_on->url("/v1/chat/completions");
  // Stored by the first request; the writer commits within milliseconds.
  RequestOptions options;
  options.method = "POST";
  options.headers = {"Content-Type: application/json", "Authorization: Bearer sk-bench"};
  options.body = body(false);
  for (int i = 0; i < 200; ++i) {
    if (http_request(url, options).header("x-quillfen-cache") == "hit") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  measure(state, url, false);
}

BENCHMARK(BM_Direct)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CacheOff)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CacheMiss)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CacheHit)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
