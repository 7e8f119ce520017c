// State shared by every request: the configuration, the pipeline, the upstream client, the
// two counters and the metrics. Lives for the whole process; everything but the counters is
// read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "cache/embedding_client.hpp"
#include "cache/response_cache.hpp"
#include "config/config.hpp"
#include "history/request_history.hpp"
#include "http/http_client.hpp"
#include "llm/local_answer_client.hpp"
#include "metrics/registry.hpp"
#include "redaction/outbound_redaction.hpp"
#include "server/stats.hpp"

namespace quillfen::pipeline {
class Pipeline;
}

namespace quillfen::images {
class ImageService;
}

namespace quillfen::server {

// A value behind a reader/writer lock. Critical sections are a few statements long and never
// contain a co_await.
template <typename T>
struct Locked {
  mutable std::shared_mutex mutex;
  T value{};
};

struct AppState {
  config::Config config;
  std::shared_ptr<const pipeline::Pipeline> pipeline;
  std::shared_ptr<http::HttpClient> http_client;
  // Present only with routing.local-answers: llm.
  std::shared_ptr<const llm::LocalAnswerClient> local_answer_client;
  // What the upstream paths send; redacts nothing when redaction.enabled is false.
  redaction::OutboundRedaction upstream_redaction;
  std::shared_ptr<Locked<std::uint64_t>> requests_processed =
      std::make_shared<Locked<std::uint64_t>>();
  std::shared_ptr<Locked<Stats>> stats = std::make_shared<Locked<Stats>>();
  // The figures of /metrics; lock-free, shared like the counters above.
  std::shared_ptr<metrics::Metrics> metrics = std::make_shared<metrics::Metrics>();
  // The image pipeline for inline images; null when image-pipeline.enabled is false.
  std::shared_ptr<images::ImageService> images;
  // The request history; null when it is off or its file could not be used.
  std::shared_ptr<history::RequestHistory> history;
  // The response cache; null when it is off or its file could not be used.
  std::shared_ptr<cache::ResponseCache> cache;
  // Similar questions' embeddings; null unless the cache is on and cache.embedding-model set.
  std::shared_ptr<const cache::EmbeddingClient> cache_embedder;
};

}  // namespace quillfen::server
