// The multi-pattern engine behind secret redaction: every rule's prefilter pattern is compiled
// into one database at start-up, and one pass over a text reports where each pattern matched
// (start and end). The rules then decide what in a match is a secret (rule_set.hpp).
// Built on Vectorscan, which measured several times faster than RE2::Set for this rule set
// (bench/redaction_scan_bench.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

struct hs_database;

namespace quillfen::redaction {

struct PatternSpec {
  std::string regex;
  bool caseless = false;
};

// One match of pattern `id` (its index in the compiled list) over [begin, end).
struct RawMatch {
  unsigned id = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Why a pattern list did not compile: the index of the offending pattern and the engine's text.
struct PatternError {
  std::size_t index = 0;
  std::string message;
};

// Compiled once, then shared read-only by all threads; each thread scans with its own scratch
// space, so scan() may be called concurrently.
class MatchEngine {
 public:
  static Result<MatchEngine, PatternError> compile(std::span<const PatternSpec> patterns);

  // Appends every match in `text` to `out`. A pattern may report overlapping matches (one per
  // end position where it matches); callers merge them. False when the engine could not scan
  // (no scratch memory): callers must then treat the whole text as unscanned.
  bool scan(std::string_view text, std::vector<RawMatch>& out) const;

 private:
  struct Database;
  explicit MatchEngine(std::shared_ptr<Database> db) : db_(std::move(db)) {}
  std::shared_ptr<Database> db_;
};

}  // namespace quillfen::redaction
