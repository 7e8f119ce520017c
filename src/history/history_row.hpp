// One row of the request history: what is known about one chat, Messages or Responses request
// once its answer is over. Figures and labels only — never message content, headers or
// credentials. Plain data, built by RequestRecord and stored by HistoryStore.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quillfen::history {

struct HistoryRow {
  std::int64_t id = 0;       // assigned by the store; 0 before it is written
  std::int64_t time_ms = 0;  // Unix time of the request's arrival, in milliseconds
  std::string request_id;    // the upstream's request id when it sent one, else Quillfen's own
  std::string protocol;      // "chat", "messages", "responses"
  std::string path;          // "routed", "bypass", "stream"
  bool stream = false;
  std::string model;
  std::optional<std::string> intent;  // e.g. "SIMPLE_CODE"
  std::optional<double> confidence;
  std::optional<std::string> classifier;   // "llm" or "keyword"
  std::optional<std::string> route;        // "local_only", "remote_only", ...
  std::optional<std::string> answered_by;  // "remote", "local", "cache"
  unsigned status = 0;
  std::uint64_t input_tokens = 0;  // all input, cached included
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t bytes_cut = 0;
  std::map<std::string, std::uint64_t> redactions;  // kind -> secrets replaced
  std::optional<std::string> cache;                 // "hit", "miss", "skipped"; null: not asked
  std::uint64_t images = 0;                         // images processed
  double duration_ms = 0;
  double upstream_head_ms = 0;
  double classification_ms = 0;
  double overhead_ms = 0;
  std::optional<std::string> error;  // "upstream_timeout", "upstream_status", ...

  std::uint64_t redaction_total() const {
    std::uint64_t n = 0;
    for (const auto& [kind, count] : redactions) n += count;
    return n;
  }
};

}  // namespace quillfen::history
