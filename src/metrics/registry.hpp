// Metrics: every figure Quillfen exposes at /metrics, counted where things happen (chat paths,
// pipeline, SSE tap, connection loop) and rendered in the Prometheus text format on a scrape.
//
// One instance lives in AppState and is shared by all threads. Every count_*/observe_* call
// is lock-free (relaxed atomics in fixed arrays), except that the first sighting of a model
// name or redaction kind takes a short exclusive lock to admit it; nothing is ever held across
// I/O. Label sets are fixed enumerations, and the two open-ended ones (model, kind) are
// bounded by BoundedLabels, so a scrape's size is bounded too.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/bounded_labels.hpp"
#include "metrics/counters.hpp"
#include "metrics/histogram.hpp"
#include "types/intent.hpp"

namespace quillfen::metrics {

// Which way a chat request went at the entry.
enum class RequestPath : unsigned char { Routed, Bypass, Stream };
// The API protocol a request spoke: chat completions, Messages or Responses.
enum class Protocol : unsigned char { Chat, Messages, Responses };
enum class AnsweredBy : unsigned char { Local, Remote };
// Where token figures come from: a whole upstream answer, a streamed one, or the local estimate.
enum class TokenSource : unsigned char { Remote, Stream, LocalEstimate };
enum class ClassificationSource : unsigned char { Llm, Keywords };
// ErrorEvent: a stream that announced a failure in its own events (a Messages "error" event)
// after a successful status.
// What the image pipeline did with one inline image.
enum class ImageResult : unsigned char { Resized, Recompressed, Unchanged, Failed };
enum class UpstreamErrorReason : unsigned char {
  Connect,
  Timeout,
  Status4xx,
  Status5xx,
  CutOff,
  ErrorEvent
};

// What the response cache did for one request: answered it (hit, similar), found nothing
// (miss), was not asked (skipped: bypass, no-cache or no-store, non-deterministic sampling), or
// kept its answer (stored).
enum class CacheResult : unsigned char { Hit, Similar, Miss, Skipped, Stored };

class Metrics {
 public:
  static constexpr std::size_t max_models = 100;
  static constexpr std::size_t max_redaction_kinds = 100;

  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // route: nullopt when no route was decided (bypass, stream, pipeline failure) -> "none".
  void count_request(RequestPath path, std::optional<types::Route> route, AnsweredBy answered_by,
                     Protocol protocol = Protocol::Chat);
  // `input` is the input the answer did not read from a prompt cache; what it read from one
  // (cache_read) and what it wrote to one (cache_write) count under their own directions, so
  // the three add up to the request's whole input.
  void count_tokens(std::string_view model, TokenSource source, std::uint64_t input,
                    std::uint64_t output, std::uint64_t cache_read = 0,
                    std::uint64_t cache_write = 0);
  void count_classification(ClassificationSource source, types::Intent intent,
                            std::chrono::nanoseconds took);
  void count_compressed_bytes(std::uint64_t bytes) { compressed_bytes_.add(bytes); }
  // kind: the redaction rule's name; bounded like model names.
  void count_redactions(std::string_view kind, std::uint64_t count);
  // Original values written back over placeholders in answers (redaction.restore).
  void count_restored(std::uint64_t count) { restored_.add(count); }
  void count_upstream_error(UpstreamErrorReason reason);
  // Time from starting an upstream call to its answer head.
  void observe_upstream_duration(std::chrono::nanoseconds d) { upstream_duration_.observe(d); }
  // Time Quillfen itself spent on a request (classification excluded).
  void observe_overhead(std::chrono::nanoseconds d) { overhead_.observe(d); }

  // One inline image handled by the image pipeline: its outcome, its bytes before and after
  // (after equals before when the original went on) and the time its processing took (zero
  // for an answer from the image cache, which is observed as no work).
  void count_image(ImageResult result, std::uint64_t bytes_in, std::uint64_t bytes_out);
  void observe_image_duration(std::chrono::nanoseconds d) { image_duration_.observe(d); }
  // An inline image answered from the image cache: no decoding, no OCR.
  void count_image_cache_hit() { image_cache_hits_.add(); }

  // A request-history row dropped because the writer's queue was full.
  void count_history_dropped() { history_dropped_.add(); }
  std::uint64_t history_dropped() const { return history_dropped_.value(); }

  void count_cache(Protocol protocol, CacheResult result) {
    cache_requests_[static_cast<std::size_t>(protocol) * cache_results +
                    static_cast<std::size_t>(result)]
        .add();
  }
  // The usage of the stored answers served: tokens the upstream did not have to spend.
  void count_cache_saved_tokens(std::uint64_t tokens) { cache_saved_tokens_.add(tokens); }
  // The bytes the cache file's entries take, as the cache's writer counts them.
  void set_cache_bytes(std::int64_t bytes) { cache_bytes_.store(bytes, std::memory_order_relaxed); }

  Gauge& open_streams() { return open_streams_; }
  Gauge& open_connections() { return open_connections_; }

  // The whole exposition, process figures included.
  std::string render() const;

 private:
  static constexpr std::size_t protocols = 3;
  static constexpr std::size_t paths = 3;
  static constexpr std::size_t routes = 5;  // the four routes and "none"
  static constexpr std::size_t answerers = 2;
  static constexpr std::size_t directions = 4;
  static constexpr std::size_t token_sources = 3;
  static constexpr std::size_t classification_sources = 2;
  static constexpr std::size_t intents = 9;
  static constexpr std::size_t upstream_error_reasons = 6;
  static constexpr std::size_t image_results = 4;
  static constexpr std::size_t cache_results = 5;

  std::array<Counter, protocols * paths * routes * answerers> requests_;
  BoundedLabels models_{max_models};
  // [model slot][direction][source]
  std::unique_ptr<Counter[]> tokens_;
  std::array<Counter, classification_sources * intents> classifications_;
  Counter compressed_bytes_;
  BoundedLabels redaction_kinds_{max_redaction_kinds};
  Counter restored_;
  std::unique_ptr<Counter[]> redactions_;
  std::array<Counter, upstream_error_reasons> upstream_errors_;
  Histogram upstream_duration_;
  Histogram classification_duration_;
  Histogram overhead_;
  std::array<Counter, image_results> images_;
  Counter image_bytes_in_;
  Counter image_bytes_out_;
  Counter image_cache_hits_;
  Histogram image_duration_;
  Gauge open_streams_;
  Gauge open_connections_;
  Counter history_dropped_;
  std::array<Counter, protocols * cache_results> cache_requests_;
  Counter cache_saved_tokens_;
  std::atomic<std::int64_t> cache_bytes_{0};
};

}  // namespace quillfen::metrics
