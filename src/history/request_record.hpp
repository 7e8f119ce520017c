// What one request has shown so far, gathered along its path and written to the history once
// its answer is over: created by the protocol handler when the body is in, carried in the
// request's timing record, filled in by the shared steps (pipeline, upstream call, usage
// accounting, redaction) and finished by the handler for a whole answer, or by the end of the
// relayed body for a stream. finish() writes the row once; the destructor finishes a record
// nobody finished (an abandoned stream).
//
// Thread-safe: the steps of one request may run on different threads (a stream's body is
// pulled by its session). Holds figures and labels only, never content or headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "history/history_row.hpp"

namespace quillfen::history {

class RequestHistory;

class RequestRecord {
 public:
  using Clock = std::chrono::steady_clock;

  // `history` may be null: the record then collects nothing worth keeping and writes nothing.
  RequestRecord(std::shared_ptr<RequestHistory> history, std::string_view protocol,
                std::string_view model, bool stream, std::uint64_t bytes_in,
                Clock::time_point started);
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;
  ~RequestRecord();

  void set_path(std::string_view path);  // "routed", "bypass", "stream"
  void set_decision(std::string_view intent, double confidence, std::string_view route);
  void set_classifier(std::string_view source);  // "llm" or "keyword"
  void set_answered_by(std::string_view who);    // "remote", "local", "cache"
  // The route alone: an answer served from the cache after the decision, or a stream that was
  // not classified.
  void set_route(std::string_view route);        // "cached"
  void set_cache(std::string_view result);       // "hit", "miss", "skipped"
  void set_request_id(std::string_view id);      // the upstream's id, when it sends one
  std::string request_id();                      // the id so far (Quillfen's own until then)
  // Input counts every input token, cached ones included.
  void add_tokens(std::uint64_t input, std::uint64_t cached_input, std::uint64_t output);
  void add_bytes_cut(std::uint64_t bytes);
  void add_redactions(std::string_view kind, std::uint64_t count);
  void add_images(std::uint64_t images);
  void set_classification_time(std::chrono::nanoseconds d);
  void set_upstream_head_time(std::chrono::nanoseconds d);
  void set_overhead(std::chrono::nanoseconds d);
  // The first reason given wins: a later one is usually a consequence of it.
  void set_error(std::string_view reason);
  void set_status(unsigned status);
  void add_bytes_out(std::uint64_t bytes);

  // Writes the row (once; later calls do nothing).
  void finish();

 private:
  std::shared_ptr<RequestHistory> history_;
  Clock::time_point started_;
  std::mutex mutex_;
  HistoryRow row_;
  bool finished_ = false;
};

// The record a redaction summary is added to while a request's body is being built: the
// redaction sink is called synchronously from inside that build, on the same thread, so a
// scope around the build tells it whose secrets it is counting. Scopes nest; null is allowed.
class RecordScope {
 public:
  explicit RecordScope(RequestRecord* record);
  RecordScope(const RecordScope&) = delete;
  RecordScope& operator=(const RecordScope&) = delete;
  ~RecordScope();

  // The innermost scope's record on this thread, or null.
  static RequestRecord* current();

 private:
  RequestRecord* previous_;
};

}  // namespace quillfen::history
