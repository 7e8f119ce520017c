/*
 * Updates the overall counters together with the entry of the model concerned, so a remote request
 * with 10 input and 5 output tokens adds these to both.
 */
#include "server/stats.hpp"

namespace quillfen::server {

// Unsigned arithmetic wraps on overflow, which is what the counters are meant to do.

ModelStats& Stats::model(std::string_view name) {
  // The map's transparent comparison looks up the view directly; a string is built only for a new
  // name.
  auto it = per_model.find(name);
  if (it == per_model.end()) it = per_model.emplace(std::string(name), ModelStats{}).first;
  return it->second;
}

void Stats::record_bypass(std::string_view model_name) {
  bypass_requests += 1;
  model(model_name).requests += 1;
}

void Stats::record_remote(std::string_view model_name, std::uint64_t input, std::uint64_t output) {
  remote_requests += 1;
  input_tokens += input;
  output_tokens += output;
  auto& m = model(model_name);
  m.requests += 1;
  m.input_tokens += input;
  m.output_tokens += output;
}

void Stats::record_stream(std::string_view model_name) {
  stream_requests += 1;
  model(model_name).stream_requests += 1;
}

std::string modified_model_name(std::string_view model) { return std::string(model); }

}  // namespace quillfen::server
