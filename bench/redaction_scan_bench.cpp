// Secret redaction speed. The rule set's prefilter patterns in the two candidate engines,
// Vectorscan (the product's MatchEngine) and RE2::Set (which only says which patterns match,
// so each matching pattern then runs alone for its spans), over a 2 MiB message without
// secrets made of this project's own sources; then the whole scanner (engine + checks) on the
// same text, the Redactor on a typical 2 KB chat request, with and without a secret, and the
// restoring of a streamed answer (redaction.restore).
#include <benchmark/benchmark.h>

#include <re2/re2.h>
#include <re2/set.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "redaction/event_stream_restorer.hpp"
#include "redaction/match_engine.hpp"
#include "redaction/redactor.hpp"
#include "redaction/rule_set.hpp"

namespace {

using namespace quillfen;
namespace fs = std::filesystem;

constexpr std::size_t message_bytes = 2 << 20;

// 2 MiB of the project's C++ sources, repeated: code with key words such as "token",
// "secret" and URLs, but no secrets.
const std::string& clean_message() {
  static const std::string text = [] {
    std::string sources;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(QUILLFEN_SOURCE_DIR) / "src")) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      sources += s.str();
    }
    std::string out;
    while (out.size() < message_bytes) out += sources;
    out.resize(message_bytes);
    return out;
  }();
  return text;
}

std::vector<redaction::PatternSpec> rule_patterns() {
  std::vector<redaction::PatternSpec> specs;
  for (const auto& r : redaction::builtin_rules()) specs.push_back({r.pattern, r.caseless});
  return specs;
}

void BM_Vectorscan_Engine_NoSecrets(benchmark::State& state) {
  const auto specs = rule_patterns();
  auto engine = *redaction::MatchEngine::compile(specs);
  const std::string& text = clean_message();
  std::vector<redaction::RawMatch> matches;
  for (auto _ : state) {
    matches.clear();
    engine.scan(text, matches);
    benchmark::DoNotOptimize(matches.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["prefilter_matches"] = static_cast<double>(matches.size());
}
BENCHMARK(BM_Vectorscan_Engine_NoSecrets)->Unit(benchmark::kMillisecond);

// The same prefilters with RE2: one RE2::Set pass, then each pattern that matched finds its
// spans on its own.
class Re2Engine {
 public:
  explicit Re2Engine(const std::vector<redaction::PatternSpec>& specs)
      : set_(RE2::Options(), RE2::UNANCHORED) {
    for (const auto& s : specs) {
      RE2::Options options;
      options.set_case_sensitive(!s.caseless);
      options.set_log_errors(false);
      regexes_.push_back(std::make_unique<RE2>(s.regex, options));
      set_.Add((s.caseless ? "(?i)" : "") + s.regex, nullptr);
    }
    set_.Compile();
  }

  void scan(std::string_view text, std::vector<redaction::RawMatch>& out) const {
    std::vector<int> hit;
    if (!set_.Match(text, &hit)) return;
    for (int id : hit) {
      const RE2& re = *regexes_[static_cast<std::size_t>(id)];
      std::size_t pos = 0;
      re2::StringPiece m;
      while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
        const auto begin = static_cast<std::size_t>(m.data() - text.data());
        out.push_back({static_cast<unsigned>(id), begin, begin + m.size()});
        pos = begin + std::max<std::size_t>(m.size(), 1);
      }
    }
  }

 private:
  RE2::Set set_;
  std::vector<std::unique_ptr<RE2>> regexes_;
};

void BM_Re2Set_Engine_NoSecrets(benchmark::State& state) {
  Re2Engine engine(rule_patterns());
  const std::string& text = clean_message();
  std::vector<redaction::RawMatch> matches;
  for (auto _ : state) {
    matches.clear();
    engine.scan(text, matches);
    benchmark::DoNotOptimize(matches.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["prefilter_matches"] = static_cast<double>(matches.size());
}
BENCHMARK(BM_Re2Set_Engine_NoSecrets)->Unit(benchmark::kMillisecond);

void BM_Scanner_NoSecrets(benchmark::State& state) {
  auto scanner = *redaction::SecretScanner::create({}, {});
  const std::string& text = clean_message();
  for (auto _ : state) benchmark::DoNotOptimize(scanner.find(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Scanner_NoSecrets)->Unit(benchmark::kMillisecond);

// A typical agent request: a system prompt, a user question with a code excerpt, a tool call
// and its result; about 2 KB of text.
types::ChatCompletionRequest typical_request(bool with_secret) {
  const std::string& code = clean_message();
  types::ChatCompletionRequest r;
  r.model = "gpt-4o";
  r.messages.push_back({types::MessageRole::System,
                        "You are a coding assistant. Answer briefly and show code.", {}, {}, {}});
  r.messages.push_back({types::MessageRole::User,
                        "Why does this fail to build?\n```cpp\n" + code.substr(0, 1200) + "\n```",
                        {}, {}, {}});
  r.messages.push_back({types::MessageRole::Assistant, "", {}, {},
                        std::vector<types::ToolCall>{
                            {"c1", "function", {"read_file", R"({"path":"src/server/stream.cpp"})"}}}});
  std::string tool_output = code.substr(1200, 500);
  if (with_secret) tool_output += "\nAWS_ACCESS_KEY_ID=AKIA" + std::string("QWERTYUIOPASDFGH") + "\n";
  r.messages.push_back({types::MessageRole::Tool, tool_output, {}, "c1", {}});
  return r;
}

void redact_request(benchmark::State& state, bool with_secret) {
  auto redactor = *redaction::Redactor::create(config::RedactionConfig{});
  const auto request = typical_request(with_secret);
  for (auto _ : state) benchmark::DoNotOptimize(redactor.redact(request));
}

void BM_Redactor_Typical2KB_NoSecret(benchmark::State& state) { redact_request(state, false); }
void BM_Redactor_Typical2KB_OneSecret(benchmark::State& state) { redact_request(state, true); }
BENCHMARK(BM_Redactor_Typical2KB_NoSecret)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Redactor_Typical2KB_OneSecret)->Unit(benchmark::kMicrosecond);

// What redaction.restore adds to a streamed answer: 500 content events of ~40 bytes of code
// (brackets included, so some deltas end in a held-back "["), fed one event per chunk.
void BM_EventStreamRestorer_500Events(benchmark::State& state) {
  redaction::PlaceholderTable table;
  table.placeholder("github-token", "value-1");
  std::vector<std::string> events;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < 500; ++i) {
    std::string piece = clean_message().substr(i * 40, 40);
    std::string escaped;
    for (char c : piece) {
      if (c == '"' || c == '\\') escaped += '\\';
      if (c == '\n') {
        escaped += "\\n";
      } else if (static_cast<unsigned char>(c) >= 0x20) {
        escaped += c;
      }
    }
    events.push_back(R"(data: {"id":"s","object":"chat.completion.chunk","created":1,"model":"m",)"
                     R"("choices":[{"index":0,"delta":{"content":")" +
                     escaped +
                     R"("},"finish_reason":null}]})"
                     "\n\n");
    bytes += events.back().size();
  }
  for (auto _ : state) {
    redaction::EventStreamRestorer restorer(table);
    for (const auto& e : events) benchmark::DoNotOptimize(restorer.feed(e));
    benchmark::DoNotOptimize(restorer.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EventStreamRestorer_500Events)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
