/*
 * Collects one request's figures in row_ and hands them to the history once. The setters and
 * adders change row_ under mutex_ until finish() moves it out, so whatever is to be kept must be
 * set before that. RecordScope works apart from this: it keeps a per-thread pointer through which
 * code without access to the record can find it.
 */
#include "history/request_record.hpp"

#include <random>

#include "history/history_writer.hpp"
#include "history/request_history.hpp"

namespace quillfen::history {
namespace {

// Not owning: a record must outlive the scope that points to it.
thread_local RequestRecord* current_record = nullptr;

double to_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Quillfen's own id for a request the upstream gave none (a local answer, a failed call).
std::string local_request_id() {
  // One generator per thread, seeded on its first use, needs no lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char digits[] = "0123456789abcdef";
  std::string id = "qf-";
  std::uint64_t bits = random();
  // Takes four bits a round, lowest first, so 16 digits use up all 64 bits; a value of 0x1F gives
  // "f1" and then fourteen zeros.
  for (int i = 0; i < 16; ++i, bits >>= 4) id += digits[bits & 0xF];
  return id;
}

}  // namespace

RequestRecord::RequestRecord(std::shared_ptr<RequestHistory> history, std::string_view protocol,
                             std::string_view model, bool stream, std::uint64_t bytes_in,
                             Clock::time_point started)
    : history_(std::move(history)), started_(started) {
  // `started` is on the steady clock, which has no calendar time, so the elapsed time is taken off
  // the wall clock: with 250 ms gone at 1,000,250, the row gets 1,000,000.
  row_.time_ms =
      unix_now_ms() -
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  row_.request_id = local_request_id();
  row_.protocol = protocol;
  row_.model = model;
  row_.stream = stream;
  row_.path = stream ? "stream" : "routed";
  row_.bytes_in = bytes_in;
}

RequestRecord::~RequestRecord() { finish(); }

void RequestRecord::set_path(std::string_view path) {
  std::lock_guard lock(mutex_);
  row_.path = path;
}

void RequestRecord::set_decision(std::string_view intent, double confidence,
                                 std::string_view route) {
  std::lock_guard lock(mutex_);
  row_.intent = std::string(intent);
  row_.confidence = confidence;
  row_.route = std::string(route);
}

void RequestRecord::set_classifier(std::string_view source) {
  std::lock_guard lock(mutex_);
  row_.classifier = std::string(source);
}

void RequestRecord::set_route(std::string_view route) {
  std::lock_guard lock(mutex_);
  row_.route = std::string(route);
}

void RequestRecord::set_cache(std::string_view result) {
  std::lock_guard lock(mutex_);
  row_.cache = std::string(result);
}

void RequestRecord::set_answered_by(std::string_view who) {
  std::lock_guard lock(mutex_);
  row_.answered_by = std::string(who);
}

void RequestRecord::set_request_id(std::string_view id) {
  // An empty id or one above 200 characters is ignored, and the id held so far stays.
  if (id.empty() || id.size() > 200) return;
  std::lock_guard lock(mutex_);
  row_.request_id = id;
}

// Returns a copy, as another thread may replace the id once the lock is released. After finish()
// the row has been moved out and the id is no longer dependable.
std::string RequestRecord::request_id() {
  std::lock_guard lock(mutex_);
  return row_.request_id;
}

void RequestRecord::add_tokens(std::uint64_t input, std::uint64_t cached_input,
                               std::uint64_t output) {
  // These add up, so a request with several upstream calls reports their sum.
  std::lock_guard lock(mutex_);
  row_.input_tokens += input;
  row_.cached_input_tokens += cached_input;
  row_.output_tokens += output;
}

void RequestRecord::add_bytes_cut(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  row_.bytes_cut += bytes;
}

void RequestRecord::add_redactions(std::string_view kind, std::uint64_t count) {
  std::lock_guard lock(mutex_);
  row_.redactions[std::string(kind)] += count;
}

void RequestRecord::add_images(std::uint64_t images) {
  std::lock_guard lock(mutex_);
  row_.images += images;
}

void RequestRecord::set_classification_time(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  row_.classification_ms = to_ms(d);
}

void RequestRecord::set_upstream_head_time(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  row_.upstream_head_ms = to_ms(d);
}

void RequestRecord::set_overhead(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  row_.overhead_ms = to_ms(d);
}

void RequestRecord::set_error(std::string_view reason) {
  std::lock_guard lock(mutex_);
  if (!row_.error) row_.error = std::string(reason);
}

void RequestRecord::set_status(unsigned status) {
  std::lock_guard lock(mutex_);
  row_.status = status;
}

void RequestRecord::add_bytes_out(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  row_.bytes_out += bytes;
}

void RequestRecord::finish() {
  HistoryRow row;
  {
    // Testing and setting finished_ under the lock lets one caller through when a handler, a
    // stream's end and the destructor compete.
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    if (!history_) return;
    row_.duration_ms = to_ms(Clock::now() - started_);
    row = std::move(row_);
  }
  // Called after the lock is released, so mutex_ is not held while the row is being queued.
  history_->record(std::move(row));
}

// Keeps the outer pointer so that nested scopes unwind in reverse order, on the thread that made
// them. A null record hides the outer one until this scope ends.
RecordScope::RecordScope(RequestRecord* record) : previous_(current_record) {
  current_record = record;
}

RecordScope::~RecordScope() { current_record = previous_; }

RequestRecord* RecordScope::current() { return current_record; }

}  // namespace quillfen::history
