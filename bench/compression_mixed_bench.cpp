// Throughput of context compression on a 200 KB user message of mixed blocks, as an assistant
// sends it: prose, a find listing, an ls -l listing, pasted files (fenced and tag-wrapped),
// a git diff, a build log with repeated warnings, a stack trace, and the question at the end.
// Target: at least 300 MB/s on one core. Also the scan alone and the reference finder alone.
#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>

#include "compression/block_scanner.hpp"
#include "compression/line_references.hpp"
#include "compression/text_compressor.hpp"

namespace {

using namespace quillfen::compression;

// Size at which the generated text is cut; the question is added after that, so the benchmarked
// message is slightly longer. Helpers append one block each to a shared string, make_message
// repeats them in rounds until this size is reached, and message keeps the one result that all
// three benchmarks read. Throughput is therefore comparable between full compression, the scan
// alone and the reference finder alone.
constexpr std::size_t message_bytes = 200 * 1024;

void add_prose(std::string& s, int round) {
  s += "I am working on the order service (round " + std::to_string(round) +
       ") and the totals are off by a cent for some currencies. Below are the files, the\n"
       "listing of the module, my diff so far and the failing build. Please keep the public\n"
       "signatures and explain the rounding rule you choose.\n\n";
}

// The round number goes into each path, so a later round lists different files. The ls listing,
// the tagged file, the diff and the log take no round and recur byte for byte.
void add_find_listing(std::string& s, int round) {
  s += "$ find src -name '*.py'\n";
  for (int i = 0; i < 40; ++i) {
    s += "./src/orders/module_" + std::to_string(round) + "_" + std::to_string(i) + ".py\n";
  }
  s += "\n";
}

void add_ls_listing(std::string& s) {
  s += "$ ls -l\ntotal 96\n";
  for (int i = 0; i < 30; ++i) {
    // Minutes run from 10 to 39 over the 30 rows, so they stay two digits without padding; the day
    // wraps after 28, giving row 28 day 1 again.
    s += "-rw-r--r--  1 dev staff  " + std::to_string(1000 + i * 37) + " Mar  " +
         std::to_string(1 + i % 28) + " 10:" + std::to_string(10 + i % 50) + " report_" +
         std::to_string(i) + ".csv\n";
  }
  s += "\n";
}

void add_fenced_file(std::string& s, int round) {
  s += "```python\n";
  for (int i = 0; i < 120; ++i) {
    // The round sits in the comment of each def line, so those lines change between rounds while
    // the return lines are identical throughout.
    s += "def total_" + std::to_string(i) + "(order):  # round " + std::to_string(round) +
         "\n    return sum(item.price * item.qty for item in order.items)\n";
  }
  s += "```\n\n";
}

void add_tag_file(std::string& s) {
  s += "<file path=\"src/orders/rounding.py\">\n";
  for (int i = 1; i <= 90; ++i) {
    s += "    value_" + std::to_string(i) + " = Decimal(amount).quantize(CENT, ROUND_HALF_EVEN)\n";
  }
  s += "</file>\n\n";
}

void add_diff(std::string& s) {
  for (int f = 0; f < 3; ++f) {
    const std::string path = "src/orders/file_" + std::to_string(f) + ".py";
    s += "diff --git a/" + path + " b/" + path + "\nindex 1a2b3c4..5d6e7f8 100644\n--- a/" + path +
         "\n+++ b/" + path + "\n";
    for (int h = 0; h < 6; ++h) {
      // The header counts must match the body below: three context lines plus one removed make 4
      // old lines, and three plus one added make 4 new ones. With h = 5 the header reads "@@
      // -101,4 +101,4 @@".
      s += "@@ -" + std::to_string(h * 20 + 1) + ",4 +" + std::to_string(h * 20 + 1) +
           ",4 @@ def total(order):\n     items = order.items\n-    total = sum(items)\n"
           "+    total = round_half_even(sum(items))\n     return total\n     # end\n";
    }
  }
  s += "\n";
}

void add_log(std::string& s) {
  s += "[12/40] Building CXX object src/orders.cpp.o\n";
  for (int i = 0; i < 60; ++i) {
    // The warnings differ only in second, delay and attempt. Seconds stay within 10 to 59, so
    // attempt 50 shows second 10 again.
    s += "2025-03-02T10:00:" + std::to_string(10 + i % 50) + "Z WARN pool exhausted, retrying in " +
         std::to_string(i * 5) + " ms (attempt " + std::to_string(i) + ")\n";
  }
  s += "Traceback (most recent call last):\n  File \"/srv/app/orders.py\", line 88, in total\n"
       "    return rounding.apply(total)\nValueError: bad rounding mode\n\n";
}

std::string make_message() {
  std::string s;
  s.reserve(message_bytes + 16 * 1024);
  for (int round = 0; s.size() < message_bytes; ++round) {
    add_prose(s, round);
    add_find_listing(s, round);
    add_ls_listing(s);
    add_fenced_file(s, round);
    add_tag_file(s);
    add_diff(s);
    add_log(s);
  }
  // The last round normally overshoots, so this cuts it wherever the limit falls, even inside a
  // block. The question must be appended afterwards, or the cut could remove it.
  s.resize(message_bytes);
  s += "\nWhy is the total at orders.py:88 off by one cent, and which of these files should "
       "change?\n";
  return s;
}

// Built on the first call and kept for the whole run. The benchmarks call it before their timed
// loops, so generating the text is not measured.
const std::string& message() {
  static const std::string text = make_message();
  return text;
}

void BM_CompressMixedMessage(benchmark::State& state) {
  const std::string& text = message();
  const Settings settings;
  for (auto _ : state) {
    CompressionResult result = compress_text(text, settings);
    benchmark::DoNotOptimize(result.text.data());
  }
  // One extra untimed run supplies the size counter. When nothing changed, the input size is
  // reported instead of the size of the result's text.
  const CompressionResult once = compress_text(text, settings);
  state.counters["out_bytes"] = static_cast<double>(once.changed ? once.text.size() : text.size());
  // Counts input bytes, not output bytes, so the reported rate does not depend on how much the
  // text shrinks.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CompressMixedMessage);

void BM_ScanBlocksOnly(benchmark::State& state) {
  const std::string& text = message();
  for (auto _ : state) {
    // The result lives inside the loop body, so its destruction is timed along with the scan, as
    // it is in the other two benchmarks.
    ScannedText scanned = scan_blocks(text, 20);
    benchmark::DoNotOptimize(scanned.blocks.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScanBlocksOnly);

void BM_FindLineReferencesOnly(benchmark::State& state) {
  const std::string& text = message();
  for (auto _ : state) {
    auto refs = find_line_references(text);
    benchmark::DoNotOptimize(refs.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FindLineReferencesOnly);

}  // namespace

BENCHMARK_MAIN();
