/*
 * Sums the per-kind counts and turns them into one warning line, which log_summary() sends to the
 * logger.
 */
#include "redaction/redaction_summary.hpp"

#include <fmt/format.h>

#include "logging/logging.hpp"

namespace quillfen::redaction {

std::uint64_t RedactionSummary::total() const {
  std::uint64_t n = 0;
  for (const auto& [kind, count] : per_kind) n += count;
  return n;
}

// With key = 2 and token = 1 the total is 3 and the list reads "key×2, token×1".
std::string warn_line(const RedactionSummary& summary) {
  std::string line = fmt::format("Redacted {} secret(s) before forwarding: ", summary.total());
  bool first = true;
  for (const auto& [kind, count] : summary.per_kind) {
    if (!first) line += ", ";
    first = false;
    line += fmt::format("{}\u00d7{}", kind, count);
  }
  return line;
}

void log_summary(const RedactionSummary& summary) {
  if (summary.empty()) return;
  // Passed as an argument, so braces in a kind stay literal text.
  logging::logger(logging::target_redaction).warn("{}", warn_line(summary));
}

}  // namespace quillfen::redaction
