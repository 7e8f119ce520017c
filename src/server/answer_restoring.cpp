/*
 * Puts original values back into answers in place of the placeholders recorded in a request's
 * table. The table functions decide whether a request gets a table at all; once the request has
 * filled it, the answer goes through restored_answer or one of the two stream wrappers. Events are
 * restored chunk by chunk, while a JSON stream is gathered first and restored in one go. Both JSON
 * routes share restore_whole, and restored counts go to the log and the metrics through report.
 */
#include "server/answer_restoring.hpp"

#include "http/http_client.hpp"
#include "logging/logging.hpp"
#include "redaction/answer_restorer.hpp"
#include "redaction/event_stream_restorer.hpp"

namespace quillfen::server {
namespace {

namespace asio = boost::asio;

// The debug line is written even for a count of 0, the metric is touched only above 0.
void report(metrics::Metrics& metrics, std::size_t restored) {
  logging::logger(logging::target_redaction).debug("Restored {} secret(s) in the answer", restored);
  if (restored != 0) metrics.count_restored(restored);
}

std::string restore_whole(metrics::Metrics& metrics, const redaction::PlaceholderTable& table,
                          std::string body) {
  if (table.empty()) return body;
  std::size_t restored = 0;
  auto out = redaction::restore_json_answer(body, table, restored);
  report(metrics, restored);
  // The body is moved from only in the fallback, when the restorer gave no result and the text
  // goes out unchanged.
  return out ? std::move(*out) : std::move(body);
}

// The upstream's events with the originals written back; reports once, when the stream ends
// or is dropped.
class RestoringEventStream final : public http::BodyStream {
 public:
  RestoringEventStream(std::shared_ptr<const redaction::PlaceholderTable> table,
                       std::unique_ptr<http::BodyStream> inner,
                       std::shared_ptr<metrics::Metrics> metrics)
      : table_(std::move(table)),
        restorer_(*table_),
        inner_(std::move(inner)),
        metrics_(std::move(metrics)) {}

  // next() never reports, so the count is given once, and a stream dropped halfway still reports
  // what was restored until then.
  ~RestoringEventStream() override { report(*metrics_, restorer_.restored()); }

  asio::awaitable<http::ChunkResult> next() override {
    // A chunk may produce no output yet, so the loop reads on instead of handing out an empty
    // piece. At the end of the input, finish() may still yield text; that goes out as a last chunk
    // and the following call returns the end marker.
    while (!ended_) {
      http::ChunkResult item = co_await inner_->next();
      if (!item) co_return item;
      std::string out;
      if (item->has_value()) {
        out = restorer_.feed(**item);
      } else {
        ended_ = true;
        out = restorer_.finish();
      }
      if (!out.empty()) co_return std::optional<std::string>(std::move(out));
    }
    co_return std::optional<std::string>();
  }

  void cancel() override { inner_->cancel(); }

 private:
  std::shared_ptr<const redaction::PlaceholderTable> table_;  // read by restorer_
  // Must stay declared after table_: members are initialised in declaration order and destroyed in
  // reverse, so the table is there for as long as the restorer reads it.
  redaction::EventStreamRestorer restorer_;
  std::unique_ptr<http::BodyStream> inner_;
  std::shared_ptr<metrics::Metrics> metrics_;
  bool ended_ = false;
};

// A JSON answer that arrives as a stream: read whole, restored, handed out in one piece.
class RestoringJsonStream final : public http::BodyStream {
 public:
  RestoringJsonStream(std::shared_ptr<const redaction::PlaceholderTable> table,
                      std::unique_ptr<http::BodyStream> inner,
                      std::shared_ptr<metrics::Metrics> metrics)
      : table_(std::move(table)), inner_(std::move(inner)), metrics_(std::move(metrics)) {}

  asio::awaitable<http::ChunkResult> next() override {
    if (passing_) co_return co_await inner_->next();
    if (done_) co_return std::optional<std::string>();
    std::string body;
    for (;;) {
      http::ChunkResult item = co_await inner_->next();
      // The gathered text is local to this call, so a failure partway discards it and the caller
      // receives the error alone.
      if (!item) co_return item;
      if (!item->has_value()) break;
      body += **item;
      // Checked after appending, so a body of exactly the limit is still restored. The first piece
      // beyond it goes out together with everything gathered before, and later calls read straight
      // from inner_.
      if (body.size() > http::default_max_body_bytes) {
        passing_ = true;  // too large to hold: the rest goes as it comes, unrestored
        co_return std::optional<std::string>(std::move(body));
      }
    }
    // The whole answer leaves as one chunk; this flag makes the next call report the end.
    done_ = true;
    co_return std::optional<std::string>(restore_whole(*metrics_, *table_, std::move(body)));
  }

  void cancel() override { inner_->cancel(); }

 private:
  std::shared_ptr<const redaction::PlaceholderTable> table_;
  std::unique_ptr<http::BodyStream> inner_;
  std::shared_ptr<metrics::Metrics> metrics_;
  bool passing_ = false;
  bool done_ = false;
};

}  // namespace

std::shared_ptr<redaction::PlaceholderTable> restore_table(const AppState& state) {
  if (!state.config.redaction.restore || !state.upstream_redaction.active()) return nullptr;
  return std::make_shared<redaction::PlaceholderTable>();
}

std::shared_ptr<redaction::PlaceholderTable> local_restore_table(const AppState& state) {
  // The client pointer is tested before redacts() is called on it, since there may be no local
  // client.
  if (!state.config.redaction.restore || !state.local_answer_client ||
      !state.local_answer_client->redacts()) {
    return nullptr;
  }
  return std::make_shared<redaction::PlaceholderTable>();
}

std::unique_ptr<http::BodyStream> restoring_json_stream(
    const AppState& state, std::shared_ptr<const redaction::PlaceholderTable> table,
    std::unique_ptr<http::BodyStream> inner) {
  // Emptiness is tested once, here, so the request must have been redacted into the table before
  // the stream is wrapped.
  if (!table || table->empty()) return inner;
  return std::make_unique<RestoringJsonStream>(std::move(table), std::move(inner), state.metrics);
}

// Takes the table by reference, so a caller that got null from restore_table must not come here.
std::string restored_answer(const AppState& state, const redaction::PlaceholderTable& table,
                            std::string body) {
  return restore_whole(*state.metrics, table, std::move(body));
}

std::unique_ptr<http::BodyStream> restoring_event_stream(
    const AppState& state, std::shared_ptr<const redaction::PlaceholderTable> table,
    std::unique_ptr<http::BodyStream> inner) {
  if (!table || table->empty()) return inner;
  // The wrapper shares ownership of the table, which may thus outlive the request handler while
  // events are still arriving.
  return std::make_unique<RestoringEventStream>(std::move(table), std::move(inner), state.metrics);
}

}  // namespace quillfen::server
