// The byte-keeping request path on a 200 KB Messages body shaped like an agent's turn (pasted
// source with many escaped line feeds, tool definitions): the walker's validating pass, the
// walk that finds every string's span, and the validating pass alone against simdjson's.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "types/json_span_walker.hpp"

#if defined(QUILLFEN_BENCH_SIMDJSON)
#include <simdjson.h>
#endif

namespace {

using quillfen::types::JsonKind;
using quillfen::types::JsonSpan;
using quillfen::types::JsonSpanWalker;

std::string make_body() {
  std::string code;
  // The limit applies to the text before escaping: the loop stops with the first line that brings
  // it to 204800 bytes or more.
  for (int i = 0; code.size() < 200 * 1024; ++i) {
    code += "\tif (value_" + std::to_string(i) + " != nullptr) { log(\"value \\\"" +
            std::to_string(i) + "\\\" is set\"); return compute(value_" + std::to_string(i) +
            ", 0.5); }\n";
  }
  boost::json::array tools;
  for (int t = 0; t < 4; ++t) {
    tools.push_back(boost::json::object{
        {"name", "tool_" + std::to_string(t)},
        {"description", "Reads part of a file from the workspace"},
        {"input_schema",
         {{"type", "object"},
          {"properties", {{"path", {{"type", "string"}}}, {"limit", {{"type", "integer"}}}}}}}});
  }
  boost::json::object request{
      {"model", "claude-sonnet"},
      {"max_tokens", 4096},
      {"system", "You are a careful assistant."},
      {"messages",
       {boost::json::object{{"role", "user"},
                            {"content", {boost::json::object{{"type", "text"}, {"text", code}}}}}}},
      {"tools", tools}};
  // Serializing adds a backslash before each quote and backslash and writes tabs and line feeds as
  // two characters. A source line has four quotes, two backslashes, one tab and one line feed, so
  // it grows by 8 bytes and the body ends up longer than `code`.
  return boost::json::serialize(request);
}

// Built on the first call and kept until the program ends, so the benchmarks all work on the same
// bytes and their throughput figures can be compared.
const std::string& body() {
  static const std::string text = make_body();
  return text;
}

// Appends the spans of all string values below `value`, depth first and in the order the walker
// visits them. Member names are passed over. Recursion goes as deep as the JSON is nested. For
// make_body() that is 25 spans: model, system, role, type and text, then five for each of the four
// tools. The caller clears `out`, since this only appends.
void collect_strings(const JsonSpanWalker& walker, JsonSpan value, std::vector<JsonSpan>& out) {
  switch (walker.kind(value)) {
    case JsonKind::Object:
      walker.for_each_member(
          value, [&](std::string_view, JsonSpan member) { collect_strings(walker, member, out); });
      break;
    case JsonKind::Array:
      walker.for_each_element(value,
                              [&](JsonSpan element) { collect_strings(walker, element, out); });
      break;
    case JsonKind::String:
      out.push_back(value);
      break;
    // Values that are neither containers nor strings end the recursion without a span, as the
    // number in max_tokens does.
    case JsonKind::Other:
      break;
  }
}

void BM_WalkerCreate(benchmark::State& state) {
  for (auto _ : state) {
    auto walker = JsonSpanWalker::create(body());
    benchmark::DoNotOptimize(walker);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_WalkerCreate)->Unit(benchmark::kMicrosecond);

void BM_WalkerCreateAndWalk(benchmark::State& state) {
  std::vector<JsonSpan> strings;
  for (auto _ : state) {
    auto walker = JsonSpanWalker::create(body());
    // Clearing keeps the vector's capacity, so once the first iteration has grown it, later ones
    // measure the walk and not the allocation.
    strings.clear();
    collect_strings(*walker, walker->root(), strings);
    benchmark::DoNotOptimize(strings.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_WalkerCreateAndWalk)->Unit(benchmark::kMicrosecond);

// The walk alone, on a body already validated: what skipping subtrees and strings costs.
void BM_WalkOnly(benchmark::State& state) {
  // Created outside the loop, so the validating pass stays out of the timing that
  // BM_WalkerCreateAndWalk includes.
  auto walker = JsonSpanWalker::create(body());
  std::vector<JsonSpan> strings;
  for (auto _ : state) {
    strings.clear();
    collect_strings(*walker, walker->root(), strings);
    benchmark::DoNotOptimize(strings.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_WalkOnly)->Unit(benchmark::kMicrosecond);

#if defined(QUILLFEN_BENCH_SIMDJSON)
void BM_SimdjsonValidate(benchmark::State& state) {
  // The parser lives across iterations because simdjson reuses its internal buffers, so their
  // allocation is not paid on every parse.
  simdjson::dom::parser parser;
  // The copy into padded memory is made once, before the timed loop, which leaves only the parse
  // to be measured.
  const simdjson::padded_string padded(body());
  for (auto _ : state) {
    auto result = parser.parse(padded);
    // Asking for the error alone is enough: the DOM parser has gone through the whole document by
    // the time parse() returns.
    benchmark::DoNotOptimize(result.error());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_SimdjsonValidate)->Unit(benchmark::kMicrosecond);

// What the product would pay: the body arrives unpadded, so simdjson copies it first.
void BM_SimdjsonValidateWithCopy(benchmark::State& state) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto result = parser.parse(body());
    benchmark::DoNotOptimize(result.error());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_SimdjsonValidateWithCopy)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
BENCHMARK_MAIN();
