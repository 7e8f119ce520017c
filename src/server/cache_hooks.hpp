// Where the request paths meet the response cache, the same for the three API protocols and
// both HTTP versions: the ticket that says what the cache may do for a request (bypass,
// Cache-Control: no-cache / no-store, cache.only-deterministic), the lookup made with exactly
// what is about to go upstream, the replay of a stored answer (restored per request like any
// other answer), the keeping of a whole answer or of a stream that ends complete, and the
// labels of the answer (x-quillfen-cache, Age, the cached route) and of its history row.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cache/cache_store.hpp"
#include "http/message.hpp"
#include "redaction/placeholder_table.hpp"
#include "server/app_state.hpp"
#include "server/cache_ticket.hpp"
#include "server/metrics_hooks.hpp"

namespace quillfen::server {

// The ticket of one request; null when the cache is off. `deterministic`: the request asks for
// temperature 0.
std::shared_ptr<CacheTicket> open_cache_ticket(const AppState& state, const http::Request& request,
                                               metrics::Protocol protocol, bool deterministic,
                                               bool bypass);

// Before the upstream call with `headers` and `body` to `url`: the stored answer when the
// request may be served from the cache and one is there — the same call's, or with similar
// questions on, one to the same conversation asked in other words. Counts the lookup and
// remembers what storing the call's answer needs.
boost::asio::awaitable<std::optional<cache::StoredAnswer>> cached_answer(
    const AppState& state, const RequestTiming& timing, std::string_view url,
    const http::Headers& headers, std::string_view body);

// A stored whole answer as this request's answer: with its content type, its placeholders
// restored from `numbered` (when given).
http::Response replay_whole(const AppState& state, const RequestTiming& timing,
                            cache::StoredAnswer answer,
                            const std::shared_ptr<redaction::PlaceholderTable>& numbered);

// A stored stream replayed as the same event-stream bytes, restored as it passes.
http::Response replay_stream(const AppState& state, const RequestTiming& timing,
                             cache::StoredAnswer answer,
                             std::shared_ptr<redaction::PlaceholderTable> numbered);

// After the upstream answered whole: keeps a 200 answer, relayed with `content_type`, when the
// ticket allows. `body` is the upstream's bytes, before any restore.
void store_whole(const AppState& state, const RequestTiming& timing, unsigned status,
                 std::string_view content_type, const std::string& body);

// After the upstream started a stream: the upstream's body, recorded as it passes so that a
// 200 stream that ends complete is kept (the check runs on the cache's writer thread). `body`
// as it is when the ticket does not allow storing. Wrap before any restore.
std::unique_ptr<http::BodyStream> recording_stream(const AppState& state,
                                                   const RequestTiming& timing, unsigned status,
                                                   std::unique_ptr<http::BodyStream> body);

// Whether this request's answer came from the cache.
bool answered_from_cache(const RequestTiming& timing);

// Counts a stream that skipped the pipeline, once it is known whether the cache answered it
// (route "cached", nothing sent upstream) or the upstream did (no route).
void count_unprocessed_stream(const AppState& state, const RequestTiming& timing,
                              metrics::Protocol protocol);

// The answer's cache headers (x-quillfen-cache: hit or miss, Age; on a hit the cached route)
// and the history row's cache result. Called by each handler on its final answer.
void label_cache_result(const RequestTiming& timing, http::Response& response);

}  // namespace quillfen::server
