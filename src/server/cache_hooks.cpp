/*
 * Ties a request to the response cache through the CacheTicket its timing record points to.
 * open_cache_ticket sets what is allowed; cached_answer then computes the key, looks for an exact
 * and then a similar answer, and writes the outcome into the ticket. A found answer goes out
 * through replay_whole or replay_stream; otherwise store_whole or recording_stream keeps what the
 * upstream sends. Those two do nothing without the key, so cached_answer has to run before them,
 * and label_cache_result reads the outcome last.
 */
#include "server/cache_hooks.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "cache/response_cache.hpp"
#include "cache/similar_question.hpp"
#include "http/ready_chunk_source.hpp"
#include "server/answer_restoring.hpp"
#include "server/non_stream.hpp"

namespace quillfen::server {
namespace {

using Outcome = CacheTicket::Outcome;

struct Directives {
  bool no_cache = false;
  bool no_store = false;
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The directives of every Cache-Control header the client sent (names case-blind; a
// directive's argument, as in no-cache="field", does not matter here).
Directives read_directives(const http::Request& request) {
  // The flags are only ever switched on, so several Cache-Control headers add up. "Max-Age=0,
  // No-Store" gives the tokens "max-age", which is ignored, and "no-store".
  Directives d;
  for (const auto& [name, value] : request.headers) {
    if (lower(name) != "cache-control") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view token = trimmed(rest.substr(0, comma));
      // After the last token there is no comma, and the empty view ends the loop.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      token = trimmed(token.substr(0, token.find('=')));
      const std::string directive = lower(token);
      if (directive == "no-cache") d.no_cache = true;
      if (directive == "no-store") d.no_store = true;
    }
  }
  return d;
}

// Overwrites the first header of that name or appends a new one. Names are compared byte for byte,
// so pass them in the letter case used where the header was first added.
void set_header(http::Headers& headers, std::string_view name, std::string value) {
  for (auto& [n, v] : headers) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

// One chunk, then the end: a stored body handed to a stream wrapper.
class StoredBody final : public http::BodyStream, public http::ReadyChunkSource {
 public:
  explicit StoredBody(std::string bytes) : bytes_(std::move(bytes)) {}

  // The first call yields the whole body, the next an empty optional, which marks the end; after
  // cancel() it is an error instead, so a cut replay does not look finished.
  boost::asio::awaitable<http::ChunkResult> next() override {
    if (cancelled_) co_return fail(Error::upstream("the replay was cancelled"));
    co_return take();
  }
  std::optional<std::string> next_ready() override {
    if (cancelled_ || sent_) return std::nullopt;
    return take();
  }
  bool at_end() const override { return sent_; }
  void cancel() override { cancelled_ = true; }

 private:
  std::optional<std::string> take() {
    if (sent_) return std::nullopt;
    // The flag, not an empty bytes_, marks the end: the string is unspecified once moved from, and
    // an empty stored body still counts as one chunk.
    sent_ = true;
    return std::move(bytes_);
  }
  std::string bytes_;
  bool sent_ = false;
  bool cancelled_ = false;
};

// The upstream's stream on its way to the client, its bytes kept aside; when it ends cleanly
// (the upstream's end arrived, no failure, the client still there) they go to the cache's
// writer, which keeps them only if they make a complete answer. A stream larger than the
// cache takes is passed on and forgotten.
class RecordingBody final : public http::BodyStream, public http::ReadyChunkSource {
 public:
  // Copies what it needs from the ticket, so it does not depend on the ticket's lifetime. The key
  // is dereferenced unchecked: recording_stream makes sure it is set.
  RecordingBody(std::unique_ptr<http::BodyStream> inner,
                std::shared_ptr<cache::ResponseCache> cache, const CacheTicket& ticket)
      : inner_(std::move(inner)),
        cache_(std::move(cache)),
        key_(*ticket.key),
        protocol_(ticket.protocol),
        context_(ticket.context),
        embedding_(ticket.embedding) {}

  // Covers a stream dropped after its last bytes; one dropped before its known end stores nothing.
  ~RecordingBody() override {
    // A session that saw the end arrive with the last bytes does not ask for it again.
    if (!done_ && http::known_at_end(*inner_)) finish();
  }

  // Three results: an error ends the recording unsaved, an empty optional is the clean end and
  // stores it, and a chunk is copied before it is passed on unchanged.
  boost::asio::awaitable<http::ChunkResult> next() override {
    http::ChunkResult item = co_await inner_->next();
    if (!item) {
      done_ = true;  // cut off or timed out: never kept
    } else if (!item->has_value()) {
      finish();
    } else {
      keep(**item);
    }
    co_return item;
  }

  // An empty result is not taken as the end here; next() or the destructor settles that.
  std::optional<std::string> next_ready() override {
    auto chunk = http::ready_chunk(*inner_);
    if (chunk) keep(*chunk);
    return chunk;
  }
  bool at_end() const override { return http::known_at_end(*inner_); }

  void cancel() override {
    // Set before the inner cancel, so that the destructor stores nothing even if the inner stream
    // then reports its end.
    done_ = true;  // the client went away: what arrived may be incomplete
    inner_->cancel();
  }

 private:
  void keep(std::string_view chunk) {
    if (done_) return;
    // A body of exactly the maximum is still kept. With a limit of 100 and 60 bytes held, a chunk
    // of 40 fits and one of 41 ends the recording.
    if (bytes_.size() + chunk.size() > cache_->max_entry_bytes()) {
      done_ = true;
      bytes_.clear();
      // clear() alone leaves the capacity allocated; this asks for the memory back while the rest
      // of a long stream is still passing.
      bytes_.shrink_to_fit();
      return;
    }
    bytes_.append(chunk);
  }
  // Runs its body at most once, since done_ is set first; that is also why the buffer and the
  // embedding can be moved out.
  void finish() {
    if (done_) return;
    done_ = true;
    cache::StoredAnswer answer;
    answer.protocol = protocol_;
    answer.stream = true;
    // Fixed, because recording_stream wraps only streams with status 200.
    answer.status = 200;
    answer.content_type = "text/event-stream";
    answer.body = std::move(bytes_);
    answer.context = context_;
    answer.embedding = std::move(embedding_);
    cache_->store(key_, std::move(answer));
  }

  std::unique_ptr<http::BodyStream> inner_;
  std::shared_ptr<cache::ResponseCache> cache_;
  cache::CacheKey key_;
  metrics::Protocol protocol_;
  std::optional<cache::CacheKey> context_;
  std::string embedding_;
  std::string bytes_;
  bool done_ = false;
};

// Null when the cache is off. The timing is const but the ticket behind its pointer is not, so
// what is written here is seen through every copy of the timing record.
CacheTicket* ticket_of(const RequestTiming& timing) { return timing.cache.get(); }

}  // namespace

std::shared_ptr<CacheTicket> open_cache_ticket(const AppState& state, const http::Request& request,
                                               metrics::Protocol protocol, bool deterministic,
                                               bool bypass) {
  if (!state.cache) return nullptr;
  auto ticket = std::make_shared<CacheTicket>();
  ticket->protocol = protocol;
  // Bypassed requests skip the cache entirely; an agent that retries at a higher temperature
  // wants a fresh answer.
  if (bypass || !state.cache->serves()) return ticket;
  if (state.config.cache.only_deterministic && !deterministic) return ticket;
  const Directives d = read_directives(request);
  ticket->store = !d.no_store;
  // no-cache forbids only the lookup, so the fresh answer may still be stored; no-store forbids
  // both.
  ticket->lookup = !d.no_store && !d.no_cache;
  return ticket;
}

boost::asio::awaitable<std::optional<cache::StoredAnswer>> cached_answer(
    const AppState& state, const RequestTiming& timing, std::string_view url,
    const http::Headers& headers, std::string_view body) {
  // Tries the exact key, then a similar question, and returns nothing when the upstream must be
  // called. Each path with a ticket sets the outcome and counts one cache result.
  CacheTicket* ticket = ticket_of(timing);
  if (ticket == nullptr || !state.cache) co_return std::nullopt;
  const metrics::Protocol protocol = ticket->protocol;
  if (!ticket->lookup && !ticket->store) {
    ticket->outcome = Outcome::Skipped;
    state.metrics->count_cache(protocol, metrics::CacheResult::Skipped);
    co_return std::nullopt;
  }
  const cache::Credentials credentials{http::find_header(headers, "authorization"),
                                       http::find_header(headers, "x-api-key")};
  // Computed even when lookup is not allowed, because storing the upstream's answer needs it. The
  // credentials go in along with the URL and body.
  ticket->key = state.cache->key(protocol, url, credentials, body);
  std::optional<cache::StoredAnswer> found;
  if (ticket->lookup) found = state.cache->find(*ticket->key);
  // The protocol is part of the key, so another protocol's entry cannot match: checked anyway,
  // since a wrong answer is worse than a miss.
  if (found && found->protocol == protocol) {
    ticket->outcome = Outcome::Hit;
    // Whole seconds, rounded down: 2999 ms gives 2. A creation time ahead of the present clock
    // gives 0 rather than a negative age.
    ticket->age_secs = std::max<std::int64_t>(0, (cache::unix_now_ms() - found->created_ms) / 1000);
    state.metrics->count_cache(protocol, metrics::CacheResult::Hit);
    state.metrics->count_cache_saved_tokens(found->tokens);
    co_return found;
  }

  if (state.cache_embedder) {
    if (auto query = cache::similar_query(protocol, body)) {
      // The embedding is asked for even when no entry shares the context yet: the answer is
      // stored with it, for the next wording of the question.
      ticket->context = state.cache->key(protocol, url, credentials, query->context);
      auto embedding = co_await state.cache_embedder->embed(std::move(query->text));
      // A failed embedding does not fail the request: it falls through to the ordinary miss, with
      // the context set and the embedding left empty.
      if (embedding) {
        ticket->embedding = cache::embedding_bytes(*embedding);
        // With no-cache the embedding is still computed and kept for storing, but no similar entry
        // is searched for.
        auto similar = ticket->lookup
                           ? state.cache->find_similar(*ticket->context, *embedding,
                                                       state.config.cache.similarity_threshold)
                           : std::nullopt;
        if (similar && similar->answer.protocol == protocol) {
          ticket->outcome = Outcome::Similar;
          ticket->similarity = similar->similarity;
          ticket->age_secs =
              std::max<std::int64_t>(0, (cache::unix_now_ms() - similar->answer.created_ms) / 1000);
          state.metrics->count_cache(protocol, metrics::CacheResult::Similar);
          state.metrics->count_cache_saved_tokens(similar->answer.tokens);
          co_return std::move(similar->answer);
        }
      }
    }
  }
  // Lookup is false here only when storing is allowed, as with no-cache: the request counts as
  // skipped although its answer may be kept.
  ticket->outcome = ticket->lookup ? Outcome::Miss : Outcome::Skipped;
  state.metrics->count_cache(
      protocol, ticket->lookup ? metrics::CacheResult::Miss : metrics::CacheResult::Skipped);
  co_return std::nullopt;
}

http::Response replay_whole(const AppState& state, const RequestTiming& timing,
                            cache::StoredAnswer answer,
                            const std::shared_ptr<redaction::PlaceholderTable>& numbered) {
  observe_overhead(state, timing);
  http::Response response;
  response.status = answer.status;
  response.headers.emplace_back("content-type", std::move(answer.content_type));
  // The cache holds the bytes from before any restore, so the placeholders are filled from this
  // request's own table; without a table the body goes out as stored.
  response.body =
      numbered ? restored_answer(state, *numbered, std::move(answer.body)) : std::move(answer.body);
  return response;
}

http::Response replay_stream(const AppState& state, const RequestTiming& timing,
                             cache::StoredAnswer answer,
                             std::shared_ptr<redaction::PlaceholderTable> numbered) {
  observe_overhead(state, timing);
  http::Response response = event_stream_response(answer.status);
  // The whole stored stream enters the wrapper as a single chunk. Unlike in replay_whole, the
  // stored content type is not used: event_stream_response builds the headers.
  response.body = restoring_event_stream(state, std::move(numbered),
                                         std::make_unique<StoredBody>(std::move(answer.body)));
  return response;
}

void store_whole(const AppState& state, const RequestTiming& timing, unsigned status,
                 std::string_view content_type, const std::string& body) {
  CacheTicket* ticket = ticket_of(timing);
  // A missing key means that cached_answer did not get as far as computing one for this request.
  if (ticket == nullptr || !ticket->store || !ticket->key || !state.cache || status != 200) return;
  // The same bound as in RecordingBody, tested before the body is copied.
  if (body.size() > state.cache->max_entry_bytes()) return;
  cache::StoredAnswer answer;
  answer.protocol = ticket->protocol;
  answer.status = status;
  answer.content_type = std::string(content_type);
  // A copy, since the caller still owns the body it is about to send.
  answer.body = body;
  answer.context = ticket->context;
  answer.embedding = ticket->embedding;
  state.cache->store(*ticket->key, std::move(answer));
}

std::unique_ptr<http::BodyStream> recording_stream(const AppState& state,
                                                   const RequestTiming& timing, unsigned status,
                                                   std::unique_ptr<http::BodyStream> body) {
  CacheTicket* ticket = ticket_of(timing);
  // The same conditions as in store_whole, but the size is unknown at this point, so RecordingBody
  // checks it as chunks arrive.
  if (ticket == nullptr || !ticket->store || !ticket->key || !state.cache || status != 200) {
    return body;
  }
  return std::make_unique<RecordingBody>(std::move(body), state.cache, *ticket);
}

bool answered_from_cache(const RequestTiming& timing) {
  const CacheTicket* ticket = ticket_of(timing);
  return ticket != nullptr &&
         (ticket->outcome == Outcome::Hit || ticket->outcome == Outcome::Similar);
}

void count_unprocessed_stream(const AppState& state, const RequestTiming& timing,
                              metrics::Protocol protocol) {
  // Reads the outcome, so call this only after the stream path has asked the cache; a request
  // without a ticket counts as remote.
  const bool cached = answered_from_cache(timing);
  state.metrics->count_request(
      metrics::RequestPath::Stream,
      cached ? std::optional<types::Route>(types::Route::Cached) : std::nullopt,
      cached ? metrics::AnsweredBy::Local : metrics::AnsweredBy::Remote, protocol);
}

void label_cache_result(const RequestTiming& timing, http::Response& response) {
  const CacheTicket* ticket = ticket_of(timing);
  if (ticket == nullptr) return;
  history::RequestRecord* record = timing.record.get();
  switch (ticket->outcome) {
    case Outcome::None:
      // The cache was never asked, for example because the request failed earlier, so there is
      // nothing to label.
      return;
    case Outcome::Skipped:
      // Noted in the history only; the client gets no cache header for a skipped request.
      if (record != nullptr) record->set_cache("skipped");
      return;
    case Outcome::Miss:
      response.headers.emplace_back("x-quillfen-cache", "miss");
      if (record != nullptr) record->set_cache("miss");
      return;
    case Outcome::Hit:
    case Outcome::Similar: {
      const bool similar = ticket->outcome == Outcome::Similar;
      response.headers.emplace_back("x-quillfen-cache", similar ? "similar" : "hit");
      if (similar) {
        response.headers.emplace_back("x-quillfen-cache-similarity",
                                      fmt::format("{:.4f}", ticket->similarity));
      }
      response.headers.emplace_back("age", std::to_string(ticket->age_secs));
      // Replaced rather than appended, so that a route or answered-by header already on the
      // response does not appear twice.
      set_header(response.headers, "x-quillfen-route", "cached");
      set_header(response.headers, "x-quillfen-answered-by", "cache");
      if (record != nullptr) {
        record->set_cache(similar ? "similar" : "hit");
        record->set_route("cached");
        record->set_answered_by("cache");
      }
      return;
    }
  }
}

}  // namespace quillfen::server
