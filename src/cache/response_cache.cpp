/*
 * Opens the cache file, then serves exact and similar lookups from it. open() uses one connection
 * to clean and measure the file, hands that connection to the writer and puts a few others in the
 * reader pool. Lookups borrow a reader, run their query and give it back, while the mark that an
 * exact hit was used goes to the writer's queue. Errors during a lookup end as a miss. The helpers
 * at the end convert embeddings to and from their stored bytes.
 */
#include "cache/response_cache.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>

#include "logging/logging.hpp"

namespace quillfen::cache {
namespace {

// No answer bigger than this is held in memory to be stored: the rare huge answer is not
// worth a request's memory, whatever the bound of the file.
constexpr std::size_t entry_limit_bytes = 16 * 1024 * 1024;
// Read connections kept open between lookups; more are opened when more lookups overlap.
constexpr std::size_t idle_readers_kept = 4;
// Entries compared for one similar question at most (the newest of its context).
constexpr int similar_candidates = 32;

auto& log() { return logging::logger(logging::target_server); }

// 60 minutes give 3,600,000 ms. The division by 60000 makes the later multiplication fit, and the
// further halving leaves headroom for arithmetic on the result.
std::chrono::milliseconds ttl_of(const config::CacheConfig& c) {
  // Saturating: a huge ttl-minutes means "never expires", not an overflow.
  constexpr std::uint64_t max_minutes =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 60000 / 2;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(c.ttl_minutes, max_minutes)) *
                                   60000);
}

}  // namespace

std::string cache_file_path(const config::Config& config) {
  return (std::filesystem::path(config.cache.cache_dir) / "cache.sqlite3").string();
}

// The order matters: expired entries go first, then the bytes are counted, then the bound is
// enforced, and the keys are read last. The count and the filter handed to the writer thus
// describe the file after the deletions.
std::shared_ptr<ResponseCache> ResponseCache::open(const config::Config& config,
                                                   std::shared_ptr<metrics::Metrics> metrics) {
  if (!config.cache.enabled) return nullptr;
  const std::string path = cache_file_path(config);
  auto off = [&](const std::string& why) -> std::shared_ptr<ResponseCache> {
    log().error("Response cache is off: {}", why);
    return nullptr;
  };
  auto writer = CacheStore::open(path);
  if (!writer) return off(writer.error());
  auto salt = writer->salt();
  if (!salt) return off(path + ": " + salt.error());

  CacheWriterOptions options;
  options.ttl = ttl_of(config.cache);
  options.max_bytes = static_cast<std::int64_t>(config.cache.max_size_mb) * 1024 * 1024;
  // Run before counted_bytes(), so that expired entries neither add to the count nor cause live
  // ones to be evicted.
  auto swept = writer->sweep(unix_now_ms() - options.ttl.count());
  if (!swept) return off(path + ": " + swept.error());
  auto counted = writer->counted_bytes();
  if (!counted) return off(path + ": " + counted.error());
  if (*counted > options.max_bytes) {
    // A smaller bound than the file was filled under: evict now, not at the next store.
    auto freed = writer->evict_to(options.max_bytes, *counted);
    if (!freed) return off(path + ": " + freed.error());
    *counted -= freed->bytes;
  }
  // The filter must be filled before the first lookup: find() treats a key absent from it as a
  // miss without looking in the file.
  auto keys = writer->keys();
  if (!keys) return off(path + ": " + keys.error());
  auto filter = std::make_shared<KeyFilter>();
  for (const CacheKey& key : *keys) filter->add(key);
  log().info("Response cache in {} ({} entries, {} minutes kept)", path, keys->size(),
             config.cache.ttl_minutes);
  auto cache = std::shared_ptr<ResponseCache>(
      new ResponseCache(path, std::move(*salt), std::move(*writer), options, *counted,
                        std::move(filter), std::move(metrics)));
  // Opened now so that the first lookups do not open them on a request's path.
  for (std::size_t i = 0; i < idle_readers_kept / 2; ++i) {
    // Half of the kept number, so two connections. If one fails to open, the cache built above is
    // released on return, and its destructor stops the writer.
    auto reader = CacheStore::open(path);
    if (!reader) return off(reader.error());
    cache->give_back(std::make_unique<CacheStore>(std::move(*reader)));
  }
  return cache;
}

// keys_ is declared before writer_ and so is initialised first: it copies the pointer before the
// writer's initialiser moves it away. Swapping the two members would leave keys_ null. The entry
// limit is the smaller of the file's bound and 16 MiB, so a 4 MiB bound gives 4,194,304 bytes.
ResponseCache::ResponseCache(std::string path, std::string salt, CacheStore writer,
                             CacheWriterOptions options, std::int64_t counted,
                             std::shared_ptr<KeyFilter> keys,
                             std::shared_ptr<metrics::Metrics> metrics)
    : path_(std::move(path)),
      salt_(std::move(salt)),
      ttl_(options.ttl),
      max_entry_bytes_(static_cast<std::size_t>(
          std::min<std::int64_t>(options.max_bytes, static_cast<std::int64_t>(entry_limit_bytes)))),
      keys_(keys),
      writer_(std::move(writer), options, counted, std::move(keys), std::move(metrics)) {}

ResponseCache::~ResponseCache() { stop(); }

// The credentials enter the key as a digest made with the salt read from the file, not as they
// are.
CacheKey ResponseCache::key(metrics::Protocol protocol, std::string_view url,
                            const Credentials& credentials, std::string_view body) const {
  return make_cache_key(protocol, url, credential_digest(salt_, credentials), body);
}

Result<std::unique_ptr<CacheStore>, std::string> ResponseCache::borrow_reader() {
  {
    // The lock covers the pool only; opening a new connection happens after it is released, so a
    // slow open does not hold up other lookups.
    std::lock_guard lock(readers_mutex_);
    if (!idle_readers_.empty()) {
      auto reader = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return reader;
    }
  }
  auto opened = CacheStore::open(path_);
  if (!opened) return fail(std::move(opened).error());
  return std::make_unique<CacheStore>(std::move(*opened));
}

void ResponseCache::give_back(std::unique_ptr<CacheStore> reader) {
  std::lock_guard lock(readers_mutex_);
  // When four are already idle, the connection is not kept and closes with its pointer.
  if (idle_readers_.size() < idle_readers_kept) idle_readers_.push_back(std::move(reader));
}

std::optional<StoredAnswer> ResponseCache::find(const CacheKey& key) {
  // Both checks come before a reader is borrowed, so these misses cost no connection.
  if (!serves() || !keys_->may_contain(key)) return std::nullopt;
  auto reader = borrow_reader();
  if (!reader) {
    log().debug("Response cache: lookup failed: {}", reader.error());
    return std::nullopt;
  }
  const std::int64_t now_ms = unix_now_ms();
  auto found = (*reader)->find(key, now_ms - ttl_.count());
  // Given back before the result is examined, so a failed query returns its connection as well.
  give_back(std::move(*reader));
  if (!found) {
    log().debug("Response cache: lookup failed: {}", found.error());
    return std::nullopt;
  }
  // An empty optional is an ordinary miss and marks nothing. The result of touch() is ignored: if
  // the queue is full, the answer is still served and only its use goes unrecorded.
  if (*found) writer_.touch(key, now_ms);
  return std::move(*found);
}

// Works in two steps: the candidates supply ids and embeddings to compare, and the full answer is
// read only for the winner.
std::optional<ResponseCache::SimilarAnswer> ResponseCache::find_similar(
    const CacheKey& context, const std::vector<float>& embedding, double threshold) {
  if (!serves()) return std::nullopt;
  auto reader = borrow_reader();
  if (!reader) {
    log().debug("Response cache: lookup failed: {}", reader.error());
    return std::nullopt;
  }
  const std::int64_t not_before_ms = unix_now_ms() - ttl_.count();
  auto candidates = (*reader)->candidates(context, not_before_ms, similar_candidates);
  std::optional<SimilarAnswer> best;
  std::int64_t best_id = 0;
  if (candidates) {
    for (const SimilarCandidate& c : *candidates) {
      // Stored bytes that do not decode, or a vector of another length, score 0.
      const double similarity = cosine_similarity(embedding, embedding_from_bytes(c.embedding));
      // The strict comparison keeps the earlier candidate on a tie. With a threshold of 0.9 and
      // scores 0.88, 0.95, 0.95, the first is refused and the second wins.
      if (similarity >= threshold && (!best || similarity > best->similarity)) {
        best = SimilarAnswer{{}, similarity};
        best_id = c.id;
      }
    }
  }
  std::optional<StoredAnswer> found;
  if (best) {
    // The row may have been deleted since the candidates were read, so it can come back empty;
    // that ends as a miss. The same cutoff is used for both reads.
    auto row = (*reader)->find_id(best_id, not_before_ms);
    if (row && *row) found = std::move(**row);
  }
  give_back(std::move(*reader));
  if (!candidates) log().debug("Response cache: lookup failed: {}", candidates.error());
  if (!found) return std::nullopt;
  best->answer = std::move(*found);
  return best;
}

// Three floats give 12 bytes in the machine's own byte order, so they read back correctly only
// where that order is the same. The check for empty avoids handing memcpy a null pointer.
std::string embedding_bytes(const std::vector<float>& embedding) {
  std::string out(embedding.size() * sizeof(float), '\0');
  if (!embedding.empty()) std::memcpy(out.data(), embedding.data(), out.size());
  return out;
}

// 12 bytes give three floats, 14 give an empty vector. The bytes are copied rather than cast
// because a string_view need not be aligned for float.
std::vector<float> embedding_from_bytes(std::string_view bytes) {
  if (bytes.size() % sizeof(float) != 0) return {};
  std::vector<float> out(bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace quillfen::cache
