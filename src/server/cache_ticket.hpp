// What the response cache may do for one request, decided once its headers and body are read,
// and what it did: carried in the request's timing record through every path, so that the
// one place where a path calls the upstream can ask the cache first, and the handler can label
// the answer at the end. Plain data; belongs to its request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cache/cache_key.hpp"
#include "metrics/registry.hpp"

namespace quillfen::server {

struct CacheTicket {
  enum class Outcome { None, Skipped, Miss, Hit, Similar };

  metrics::Protocol protocol = metrics::Protocol::Chat;
  bool lookup = false;  // may be answered from the cache
  bool store = false;   // its answer may be kept
  Outcome outcome = Outcome::None;
  std::int64_t age_secs = 0;           // of the answer served on a hit
  double similarity = 0;               // of the question answered on a similar hit
  std::optional<cache::CacheKey> key;  // of the upstream call, once it is known
  // Similar questions: the digest of the call's context and the embedding of its last user
  // text (as stored), kept with its answer.
  std::optional<cache::CacheKey> context;
  std::string embedding;
};

}  // namespace quillfen::server
