// Throughput of the SSE tap over a ~10 MB recorded stream, fed in 16 KiB chunks the way the
// upstream client hands them over; one usage event at the end, as a real stream has.
#include <benchmark/benchmark.h>

#include <string>

#include "server/sse_tap.hpp"

namespace {

std::string recorded_stream(std::size_t target_bytes) {
  std::string s;
  std::size_t i = 0;
  while (s.size() < target_bytes) {
    s += "data: {\"id\":\"chatcmpl-abc\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
         "\"model\":\"gpt-4o\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"token " +
         std::to_string(i++) + "\"},\"finish_reason\":null}]}\n\n";
  }
  s += "data: {\"id\":\"chatcmpl-abc\",\"choices\":[],\"usage\":{\"prompt_tokens\":1200,"
       "\"completion_tokens\":900,\"total_tokens\":2100}}\n\ndata: [DONE]\n\n";
  return s;
}

void BM_SseTap(benchmark::State& state) {
  const std::string stream = recorded_stream(10 * 1000 * 1000);
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  auto stats = std::make_shared<quillfen::server::Locked<quillfen::server::Stats>>();
  for (auto _ : state) {
    quillfen::server::SseTapStream tap("gpt-4o", nullptr, stats);
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
      tap.tap(std::string_view(stream).substr(pos, chunk));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_SseTap)->Arg(16 * 1024)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
