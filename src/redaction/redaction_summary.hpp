// What one request's redaction removed: how many secrets of each kind, never their values.
// Gives the WARN line logged under quillfen::redaction and the per-kind counts that a metrics
// endpoint can add to a counter labelled by kind.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace quillfen::redaction {

struct RedactionSummary {
  std::map<std::string, std::uint64_t> per_kind;  // kind -> secrets replaced, kinds in order

  void add(const std::string& kind) { ++per_kind[kind]; }
  std::uint64_t total() const;
  bool empty() const { return per_kind.empty(); }
};

// "Redacted {n} secret(s) before forwarding: {kind}×{count}, ..." (kinds in byte order).
std::string warn_line(const RedactionSummary& summary);

// Logs warn_line at WARN under quillfen::redaction when anything was redacted.
void log_summary(const RedactionSummary& summary);

}  // namespace quillfen::redaction
