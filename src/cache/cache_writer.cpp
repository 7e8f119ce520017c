/*
 * Runs the cache's writes on one background thread, in batches. Callers only queue operations
 * through store() and touch(); the thread passes what has gathered to write(), which sends answers
 * through apply() and ends in one commit, and it calls sweep() periodically. Both update counted_,
 * the bytes the file holds, and the key filter that lookups consult. A failed write is logged and
 * its batch dropped, so the caller that queued an operation does not learn of it.
 */
#include "cache/cache_writer.hpp"

#include <vector>

#include "cache/answer_facts.hpp"
#include "logging/logging.hpp"

namespace quillfen::cache {
namespace {

// Operations per transaction at most, so no commit holds the file for long.
constexpr std::size_t batch_operations = 256;
// What an entry costs beyond its body: key, columns, index entries.
constexpr std::int64_t entry_overhead_bytes = 128;

auto& log() { return logging::logger(logging::target_server); }

}  // namespace

// Wall-clock time, not a steady clock: the times are compared with ones stored in the file, which
// outlives the process.
std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

CacheWriter::CacheWriter(CacheStore store, CacheWriterOptions options, std::int64_t counted,
                         std::shared_ptr<KeyFilter> keys, std::shared_ptr<metrics::Metrics> metrics)
    : store_(std::move(store)),
      options_(options),
      counted_(counted),
      keys_(std::move(keys)),
      metrics_(std::move(metrics)),
      thread_(
          sqlite::WriterThreadOptions{.queue_size = options.queue_size,
                                      .batch_size = batch_operations,
                                      .gather = options.gather,
                                      .periodic_every = options.sweep_every},
          [this](std::deque<Operation>& batch) { write(batch); }, [this] { sweep(); }) {
  if (metrics_) metrics_->set_cache_bytes(counted_);
}

CacheWriter::~CacheWriter() { stop(); }

bool CacheWriter::store(const CacheKey& key, StoredAnswer answer) {
  return thread_.submit(Store{key, std::move(answer)});
}

bool CacheWriter::touch(const CacheKey& key, std::int64_t used_ms) {
  return thread_.submit(Touch{key, used_ms});
}

void CacheWriter::stop() { thread_.stop(); }

// The flag is shared by write() and sweep() and is not reset, so after one failure of either kind
// the later ones appear at DEBUG only.
void CacheWriter::report_failure(const std::string& what) {
  if (!write_failed_) {
    log().error("Response cache: {}", what);
    write_failed_ = true;
  } else {
    log().debug("Response cache: {}", what);
  }
}

// False means this answer is skipped and the batch goes on; an error makes write() abandon the
// whole batch. A 1000-byte body with a 16-byte content type counts as 1000 + 16 + 128 = 1144
// bytes.
Result<bool, std::string> CacheWriter::apply(Store& op, std::int64_t now_ms) {
  const AnswerFacts facts = op.answer.stream ? inspect_stream(op.answer.protocol, op.answer.body)
                                             : inspect_whole(op.answer.body);
  if (!facts.complete) return false;  // a stream cut short or ending in an error: never kept
  op.answer.tokens = facts.tokens;
  const auto size =
      static_cast<std::int64_t>(op.answer.body.size() + op.answer.content_type.size()) +
      entry_overhead_bytes;
  // An entry larger than the whole bound could not stay even if all others were evicted.
  if (size > options_.max_bytes) return false;
  auto put = store_.put(op.key, op.answer, size, now_ms);
  if (!put) return fail(std::move(put).error());
  counted_ += put->added_bytes;
  // Before the commit: a lookup in between reads the file and finds nothing yet, a miss.
  if (!put->replaced) keys_->add(op.key);
  return true;
}

void CacheWriter::write(std::deque<Operation>& batch) {
  if (batch.empty()) return;
  // Kept because apply() raises counted_ before the commit; a rollback has to take those bytes
  // back.
  const std::int64_t before = counted_;
  // The message is built before the batch is cleared, since it reports the batch's size.
  auto failed = [&](std::string error) {
    store_.rollback();
    counted_ = before;
    report_failure("writing " + std::to_string(batch.size()) + " operations failed: " + error);
    batch.clear();
  };
  if (auto r = store_.begin(); !r) return failed(std::move(r).error());
  const std::int64_t now_ms = unix_now_ms();
  // Counted once committed: an answer counted as stored can be found.
  std::vector<metrics::Protocol> stored;
  for (Operation& op : batch) {
    if (auto* s = std::get_if<Store>(&op)) {
      auto kept = apply(*s, now_ms);
      if (!kept) return failed(std::move(kept).error());
      if (*kept) stored.push_back(s->answer.protocol);
    } else {
      const auto& t = std::get<Touch>(op);
      auto r = store_.touch(t.key, t.used_ms);
      if (!r) return failed(std::move(r).error());
    }
  }
  // Evicting inside the same transaction means the commit already includes the deletions. With a
  // bound of 1000 and 1200 counted, freeing 300 leaves counted_ at 900.
  if (counted_ > options_.max_bytes) {
    auto freed = store_.evict_to(options_.max_bytes, counted_);
    if (!freed) return failed(std::move(freed).error());
    counted_ -= freed->bytes;
    for (const CacheKey& key : freed->keys) keys_->remove(key);
  }
  if (auto r = store_.commit(); !r) return failed(std::move(r).error());
  batch.clear();
  if (metrics_) {
    for (metrics::Protocol p : stored) metrics_->count_cache(p, metrics::CacheResult::Stored);
    metrics_->set_cache_bytes(counted_);
  }
}

void CacheWriter::sweep() {
  // With a ttl of 3,600,000 ms the cutoff lies one hour before now.
  auto freed = store_.sweep(unix_now_ms() - options_.ttl.count());
  if (!freed) {
    report_failure("sweeping expired entries failed: " + freed.error());
    return;
  }
  counted_ -= freed->bytes;
  for (const CacheKey& key : freed->keys) keys_->remove(key);
  if (metrics_) metrics_->set_cache_bytes(counted_);
}

}  // namespace quillfen::cache
