// Where the chat paths meet the metrics: the timing of one request, the upstream calls that
// count their own duration and failures, the tracking of streamed answers, and /metrics
// itself. Kept apart from the paths so each of them needs only one-line calls.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "history/request_record.hpp"
#include "http/http_client.hpp"
#include "http/message.hpp"
#include "server/app_state.hpp"
#include "server/cache_ticket.hpp"

namespace quillfen::server {

// Quillfen's own time on one chat request runs from the moment its body was read; time spent
// waiting for the classifier is taken out.
// The timing travels with the request through every path, and so does its history record.
struct RequestTiming {
  std::chrono::steady_clock::time_point body_read = std::chrono::steady_clock::now();
  std::chrono::nanoseconds excluded{0};
  // This request's history row in the making; null when history is off.
  std::shared_ptr<history::RequestRecord> record{};
  // What the response cache may do for this request and did; null when the cache is off.
  std::shared_ptr<CacheTicket> cache{};
};

// Observes the overhead of a request that is answered or handed to the upstream client now.
void observe_overhead(const AppState& state, const RequestTiming& timing);

// state.http_client->post / post_stream, after observing the request's overhead; counts the
// time to the answer head and every failure (connect, timeout, 4xx, 5xx, cut off; a streamed
// body that fails later is counted when it does).
boost::asio::awaitable<Result<http::ClientResponse, http::ClientError>> post_upstream(
    const AppState& state, const RequestTiming& timing, std::string url, http::Headers headers,
    std::string body);
boost::asio::awaitable<Result<http::StreamingResponse, http::ClientError>> post_upstream_stream(
    const AppState& state, const RequestTiming& timing, std::string url, http::Headers headers,
    std::string body);

// A streamed response counts as open until its body ends or is dropped.
void track_open_stream(const AppState& state, http::Response& response);

// GET /metrics (any method, like every route).
http::Response metrics_handler(const AppState& state);

}  // namespace quillfen::server
