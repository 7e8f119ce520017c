// The metrics registry and its parts: bounded labels, histogram buckets, text escaping, and
// the rendered families. The exposition as a whole is validated by the Prometheus parser in
// the integration tests; these pin the arithmetic and the edge cases.
#include "metrics/registry.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "metrics/bounded_labels.hpp"
#include "metrics/exposition_writer.hpp"
#include "metrics/histogram.hpp"
#include "metrics/process_metrics.hpp"

namespace quillfen::metrics {
namespace {

using namespace std::chrono_literals;

// Plain substring search. Expected lines end in a line feed to pin the whole value: "} 1\n" is not
// found in "} 12\n".
bool contains(const std::string& text, const std::string& line) {
  return text.find(line) != std::string::npos;
}

// With capacity 3, slots 0 to 2 go to the first three distinct values in order of arrival, and
// slot 3 is shared by whatever comes later. A caller can therefore size its storage as capacity
// plus one.
TEST(BoundedLabels, AdmitsUpToCapacityThenSharesTheOverflowSlot) {
  BoundedLabels labels(3);
  EXPECT_EQ(labels.slot("a"), 0u);
  EXPECT_EQ(labels.slot("b"), 1u);
  EXPECT_EQ(labels.slot("a"), 0u);
  EXPECT_EQ(labels.slot("c"), 2u);
  EXPECT_EQ(labels.slot("d"), 3u);  // "other"
  EXPECT_EQ(labels.slot("e"), 3u);
  EXPECT_EQ(labels.slot("c"), 2u);  // admitted values keep their slot
  EXPECT_EQ(labels.slot(std::string(BoundedLabels::max_value_bytes + 1, 'x')), 3u);
  std::vector<std::string> seen;
  // Visits slots in ascending order, with the shared one last under the name "other".
  labels.for_each([&](std::size_t slot, std::string_view name) {
    seen.push_back(std::to_string(slot) + "=" + std::string(name));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"0=a", "1=b", "2=c", "3=other"}));
}

// Four threads ask for the same 150 names against a capacity of 100. A value admitted twice under
// a race would take two slots, and the threads would then disagree about the slot of some name.
TEST(BoundedLabels, ConcurrentFirstSightingsAdmitEachValueOnce) {
  BoundedLabels labels(100);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread appends to its own inner vector and needs no
  // lock.
  std::vector<std::vector<std::size_t>> slots(4);
  for (int t = 0; t < 4; ++t) {
    // The index t is copied because the loop goes on changing it; labels and slots are captured by
    // reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) slots[t].push_back(labels.slot("m" + std::to_string(i)));
    });
  }
  // The slot lists may be read only after the joins, which order the threads' writes before the
  // comparisons.
  for (auto& th : threads) th.join();
  for (int t = 1; t < 4; ++t) EXPECT_EQ(slots[t], slots[0]);
  std::size_t admitted = 0;
  // Slot 100 is the shared one and is left out of the sum, so the total counts admitted names
  // alone.
  labels.for_each([&](std::size_t slot, std::string_view) { admitted += slot < 100 ? 1 : 0; });
  EXPECT_EQ(admitted, 100u);
}

// Bounds are in seconds and a value equal to a bound belongs to that bucket. 0, -5 ns and 1 ms
// give 3 at 0.001, 1 ms + 1 ns makes 4 at 0.01, 50 ms makes 5 at 0.1, and 3 s is found just in the
// final unbounded bucket, which equals the count of 6.
TEST(Histogram, BucketsAreInclusiveCumulativeAndAgreeWithTheCount) {
  Histogram h({0.001, 0.01, 0.1});
  // The explicit conversions give the list's elements one type, which the range-for needs to
  // deduce it.
  for (auto d : {0ns, -5ns, std::chrono::nanoseconds(1ms), std::chrono::nanoseconds(1ms) + 1ns,
                 std::chrono::nanoseconds(50ms), std::chrono::nanoseconds(3s)}) {
    h.observe(d);
  }
  auto s = h.snapshot();
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{3, 4, 5, 6}));  // le=0.001 holds 1 ms
  EXPECT_EQ(s.count, 6u);
  // The negative duration counts as an observation but adds 0 to the sum; subtracting 5 ns would
  // already fail this comparison.
  EXPECT_DOUBLE_EQ(s.sum_secs, 0.001 + 0.001000001 + 0.05 + 3);
}

// Label values stand between quotes in the exposition, so a quote is escaped there along with
// backslash and line feed. Help text is unquoted and keeps its quotes as they are.
TEST(Exposition, EscapesLabelValuesAndHelpAndFormatsNumbers) {
  EXPECT_EQ(escape_label_value("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  EXPECT_EQ(escape_help("say \"x\"\\\n"), "say \"x\"\\\\\\n");
  EXPECT_EQ(format_double(0.005), "0.005");
  EXPECT_EQ(format_double(120), "120");
  EXPECT_EQ(format_double(1e-05), "1e-05");
  EXPECT_EQ(format_double(std::numeric_limits<double>::infinity()), "+Inf");
}

TEST(Metrics, RendersCountedFiguresWithTheirLabels) {
  Metrics m;
  m.count_request(RequestPath::Routed, types::Route::LocalOnly, AnsweredBy::Local);
  // No route is rendered as route="none", and leaving out the protocol argument gives
  // protocol="chat".
  m.count_request(RequestPath::Stream, std::nullopt, AnsweredBy::Remote);
  m.count_request(RequestPath::Stream, std::nullopt, AnsweredBy::Remote);
  m.count_tokens("gpt-x", TokenSource::Stream, 7, 3);
  m.count_tokens("gpt-x", TokenSource::Remote, 0, 0);  // zeros make no series
  m.count_request(RequestPath::Bypass, std::nullopt, AnsweredBy::Remote, Protocol::Messages);
  // The counts are input, output, cache read and cache write, in that order: 5, 0, 40 and 9.
  m.count_tokens("claude-x", TokenSource::Remote, 5, 0, 40, 9);
  m.count_classification(ClassificationSource::Keywords, types::Intent::SimpleCode, 2ms);
  m.count_compressed_bytes(120);
  m.count_redactions("aws_access_key", 2);
  m.count_redactions("aws_access_key", 1);
  m.count_restored(2);
  m.count_upstream_error(UpstreamErrorReason::Status5xx);
  // 30 us is 3e-05 s: above the 2.5e-05 bound, which stays at 0, and within 5e-05, which shows 1,
  // as does +Inf.
  m.observe_overhead(30us);
  // Held until the test ends, so the rendering below sees one open stream.
  metrics::GaugeHold stream(m.open_streams());
  {
    metrics::GaugeHold connection(m.open_connections());
    // Moving hands over the hold instead of adding one. Both objects are gone before the
    // rendering, and the gauge must read exactly 0, which fails if the moved-from hold also counts
    // down.
    metrics::GaugeHold moved = std::move(connection);
  }
  const std::string text = m.render();
  // The rows mix series that were counted with ones that were not: the "connect" error reason and
  // the upstream duration count are rendered at 0 without a single event.
  for (const char* line : {
           "# TYPE quillfen_requests_total counter\n",
           "quillfen_requests_total{protocol=\"chat\",path=\"routed\",route=\"local_only\","
           "answered_by=\"local\"} 1\n",
           "quillfen_requests_total{protocol=\"chat\",path=\"stream\",route=\"none\","
           "answered_by=\"remote\"} 2\n",
           "quillfen_requests_total{protocol=\"messages\",path=\"bypass\",route=\"none\","
           "answered_by=\"remote\"} 1\n",
           "quillfen_tokens_total{model=\"claude-x\",direction=\"input\",source=\"remote\"} 5\n",
           "quillfen_tokens_total{model=\"claude-x\",direction=\"cache_read\",source=\"remote\"} "
           "40\n",
           "quillfen_tokens_total{model=\"claude-x\",direction=\"cache_write\",source=\"remote\"} "
           "9\n",
           "quillfen_tokens_total{model=\"gpt-x\",direction=\"input\",source=\"stream\"} 7\n",
           "quillfen_tokens_total{model=\"gpt-x\",direction=\"output\",source=\"stream\"} 3\n",
           "quillfen_classifications_total{source=\"keywords\",intent=\"SIMPLE_CODE\"} 1\n",
           "quillfen_compressed_bytes_total 120\n",
           "quillfen_redactions_total{kind=\"aws_access_key\"} 3\n",
           "quillfen_redactions_restored_total 2\n",
           "quillfen_upstream_errors_total{reason=\"status_5xx\"} 1\n",
           "quillfen_upstream_errors_total{reason=\"connect\"} 0\n",
           "quillfen_classification_duration_seconds_bucket{le=\"0.005\"} 1\n",
           "quillfen_classification_duration_seconds_count 1\n",
           "quillfen_overhead_seconds_bucket{le=\"2.5e-05\"} 0\n",
           "quillfen_overhead_seconds_bucket{le=\"5e-05\"} 1\n",
           "quillfen_overhead_seconds_bucket{le=\"+Inf\"} 1\n",
           "quillfen_upstream_duration_seconds_count 0\n",
           "quillfen_open_streams 1\n",
           "quillfen_open_connections 0\n",
           "# TYPE process_resident_memory_bytes gauge\n",
           "# TYPE process_cpu_seconds_total counter\n",
           "# TYPE process_start_time_seconds gauge\n",
           "# TYPE process_open_fds gauge\n",
       }) {
    EXPECT_TRUE(contains(text, line)) << line << "\n" << text;
  }
  // The pattern stops before the value, so even a series rendered at 0 would be caught.
  EXPECT_FALSE(contains(text, "model=\"gpt-x\",direction=\"input\",source=\"remote\"}")) << text;
  EXPECT_FALSE(contains(text, "kind=\"other\"")) << text;
}

// Bytes add up over the outcomes, failures included: 4000 + 3000 + 50 = 7050 in and 1000 + 900 +
// 50 = 1950 out. Results that did not occur still appear with 0. Of the two durations, 120 ms
// falls within 0.25 s, and 2 s joins it in the cumulative 2.5 s bucket.
TEST(Metrics, RendersImageOutcomesBytesCacheHitsAndTimes) {
  Metrics m;
  m.count_image(ImageResult::Resized, 4000, 1000);
  m.count_image(ImageResult::Resized, 3000, 900);
  m.count_image(ImageResult::Failed, 50, 50);
  m.count_image_cache_hit();
  m.observe_image_duration(120ms);
  m.observe_image_duration(2s);
  const std::string text = m.render();
  EXPECT_TRUE(contains(text, "quillfen_images_total{result=\"resized\"} 2\n"));
  EXPECT_TRUE(contains(text, "quillfen_images_total{result=\"recompressed\"} 0\n"));
  EXPECT_TRUE(contains(text, "quillfen_images_total{result=\"unchanged\"} 0\n"));
  EXPECT_TRUE(contains(text, "quillfen_images_total{result=\"failed\"} 1\n"));
  EXPECT_TRUE(contains(text, "quillfen_image_bytes_total{stage=\"in\"} 7050\n"));
  EXPECT_TRUE(contains(text, "quillfen_image_bytes_total{stage=\"out\"} 1950\n"));
  EXPECT_TRUE(contains(text, "quillfen_image_cache_hits_total 1\n"));
  EXPECT_TRUE(contains(text, "quillfen_image_seconds_bucket{le=\"0.25\"} 1\n"));
  EXPECT_TRUE(contains(text, "quillfen_image_seconds_bucket{le=\"2.5\"} 2\n"));
  EXPECT_TRUE(contains(text, "quillfen_image_seconds_count 2\n"));
}

TEST(ProcessMetrics, ReadsPlausibleFiguresOfThisProcess) {
  auto f = read_process_figures();
  // The figures are optional, so their presence is asserted before they are dereferenced.
  ASSERT_TRUE(f.resident_memory_bytes && f.open_fds && f.start_time_seconds && f.cpu_seconds);
  EXPECT_GT(*f.resident_memory_bytes, 100u * 1024);
  EXPECT_GE(*f.open_fds, 3u);  // at least the standard streams
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Allows the computed start time to lie up to a second ahead of the clock, and expects the test
  // process to be less than an hour old.
  EXPECT_LE(*f.start_time_seconds, now + 1);
  EXPECT_GT(*f.start_time_seconds, now - 3600);
}

}  // namespace
}  // namespace quillfen::metrics
