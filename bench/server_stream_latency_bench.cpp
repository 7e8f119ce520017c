// End-to-end streaming latency: the same event stream fetched straight from a loopback
// upstream and through the real quillfen binary. Reports time to first byte and the delay
// between the upstream writing a chunk and the client reading it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/http_test_client.hpp"
#include "support/quillfen_server.hpp"

namespace {

using namespace quillfen::test;
using Clock = std::chrono::steady_clock;
constexpr int events_per_stream = 20;

// Write times of the events of the stream in flight, indexed by event number.
struct Timeline {
  std::mutex mutex;
  std::vector<Clock::time_point> written;
};

// The upstream's handler and the client's read callback share this, and both benchmarks use it in
// turn. It holds the times of one stream, so requests have to run one after another.
Timeline timeline;

void stream_events(const RecordedRequest&, FakeConnection& c) {
  {
    std::lock_guard lock(timeline.mutex);
    // An event's index must equal its number, so the previous stream's times go first. Left in
    // place, they would put this stream's event 0 at index 20, and its delay would be measured
    // from the old entry at index 0.
    timeline.written.clear();
  }
  c.write(chunked_head(200, "text/event-stream"));
  for (int i = 0; i < events_per_stream; ++i) {
    const std::string event = "data: {\"n\":" + std::to_string(i) + ",\"choices\":[]}\n\n";
    {
      std::lock_guard lock(timeline.mutex);
      // The time is stored before the write, so an event the client can read already has its
      // entry. The lock is released before the write, so the callback never waits on the socket
      // through it.
      timeline.written.push_back(Clock::now());
    }
    if (!c.write(chunk(event))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  c.write(chunk("data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":20}}\n\ndata: [DONE]\n\n"));
  c.write(last_chunk());
}

void fetch_stream(benchmark::State& state, const std::string& url) {
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})";
  double ttfb_us_sum = 0;
  double relay_us_sum = 0;
  std::size_t relay_samples = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::optional<Clock::time_point> first_byte;
    std::string seen;
    int next_event = 0;
    RequestOptions options;
    options.method = "POST";
    options.headers = {"Content-Type: application/json"};
    options.body = body;
    options.on_data = [&](std::string_view piece) {
      const auto now = Clock::now();
      if (!first_byte) first_byte = now;
      // A piece may end in the middle of an event, so the search covers all the text received so
      // far.
      seen.append(piece);
      // Every event completed by this piece was relayed at `now`.
      for (;;) {
        // The comma closes the number, so the marker for event 1 cannot match event 10. A piece
        // that brings events 3 and 4 together gives two samples with the same `now`.
        const std::string marker = "{\"n\":" + std::to_string(next_event) + ",";
        if (next_event >= events_per_stream || seen.find(marker) == std::string::npos) break;
        std::lock_guard lock(timeline.mutex);
        if (static_cast<std::size_t>(next_event) < timeline.written.size()) {
          relay_us_sum += std::chrono::duration<double, std::micro>(
                              now - timeline.written[static_cast<std::size_t>(next_event)])
                              .count();
          ++relay_samples;
        }
        ++next_event;
      }
      return true;
    };
    auto result = http_request(url, options);
    if (!result.ok() || !first_byte) {
      state.SkipWithError(("request failed: " + result.error).c_str());
      return;
    }
    const double ttfb = std::chrono::duration<double>(*first_byte - start).count();
    ttfb_us_sum += ttfb * 1e6;
    // Only the wait for the first byte counts as the iteration's time. The stream is still read to
    // its end, which is where the relay samples come from.
    state.SetIterationTime(ttfb);
  }
  state.counters["ttfb_us"] = ttfb_us_sum / static_cast<double>(state.iterations());
  state.counters["write_to_read_us"] =
      relay_samples == 0 ? 0 : relay_us_sum / static_cast<double>(relay_samples);
}

FakeHttpServer& upstream() {
  static FakeHttpServer server(stream_events);
  return server;
}

QuillfenServer& quillfen() {
  // The initializer calls upstream(), so the upstream is constructed first and, as function
  // statics are destroyed in reverse order, outlives this server.
  static QuillfenServer server([] {
    QuillfenConfig config;
    config.upstream_url = upstream().base_url() + "/v1";
    config.log_level = "warn";
    return config;
  }());
  return server;
}

void BM_StreamDirect(benchmark::State& state) {
  fetch_stream(state, upstream().base_url() + "/v1/chat/completions");
}
void BM_StreamThroughQuillfen(benchmark::State& state) {
  fetch_stream(state, quillfen().url("/v1/chat/completions"));
}

// The count is fixed because the library would otherwise derive it from the short manual times,
// while the 20 pauses of 2 ms make each iteration last at least 40 ms.
BENCHMARK(BM_StreamDirect)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(BM_StreamThroughQuillfen)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
