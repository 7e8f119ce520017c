// Request and token counters, shared by every request and reported at /stats.
// Stats itself is plain data; AppState keeps it behind a reader/writer lock, and callers hold
// the write lock around every record_* call and any direct update that goes with it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quillfen::server {

struct ModelStats {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t stream_requests = 0;
};

struct Stats {
  std::map<std::string, ModelStats, std::less<>> per_model;  // ordered: /stats lists keys sorted
  std::uint64_t local_requests = 0;
  std::uint64_t local_input_tokens_estimated = 0;
  std::uint64_t remote_requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t stream_requests = 0;
  std::uint64_t stream_input_tokens = 0;
  std::uint64_t stream_output_tokens = 0;
  std::uint64_t bypass_requests = 0;

  // The model's entry, created with zeros on first use.
  ModelStats& model(std::string_view name);

  void record_bypass(std::string_view model_name);
  void record_remote(std::string_view model_name, std::uint64_t input, std::uint64_t output);
  void record_stream(std::string_view model_name);
};

// The statistics key of a request's model: the name itself, copied.
std::string modified_model_name(std::string_view model);

}  // namespace quillfen::server
