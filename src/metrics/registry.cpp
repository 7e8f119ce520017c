/*
 * Keeps Quillfen's running figures and prints them as one text exposition. Each count_* method
 * turns its enum arguments into one position in a flat counter array, and render() walks those
 * arrays with the same formula, so the two sides must change together. The name tables at the top
 * turn a position back into a label value. Model names and redaction kinds have no enum, so
 * BoundedLabels assigns their slots instead. render() reads counters one after another while other
 * threads may be adding, so a scrape does not show one single moment.
 */
#include "metrics/registry.hpp"

#include "metrics/exposition_writer.hpp"
#include "metrics/process_metrics.hpp"

namespace quillfen::metrics {
namespace {

// The order must follow the Protocol enumerators, because render() indexes by the number
// count_request() stored. The other tables rely on the same rule for their enums. With fewer names
// than the array size, the rest would be empty strings and print as empty labels.
constexpr std::array<std::string_view, 3> protocol_names = {"chat", "messages", "responses"};
constexpr std::array<std::string_view, 3> path_names = {"routed", "bypass", "stream"};
// Follows the numbers route_index() returns, not the numeric values of types::Route. Position 4,
// "none", stands for a request without a route.
constexpr std::array<std::string_view, 5> route_names = {"local_only", "local_then_remote",
                                                         "remote_only", "cached", "none"};
constexpr std::array<std::string_view, 2> answerer_names = {"local", "remote"};
// Same order as by_direction in count_tokens(), since there is no enum for the direction.
constexpr std::array<std::string_view, 4> direction_names = {"input", "output", "cache_read",
                                                             "cache_write"};
constexpr std::array<std::string_view, 3> token_source_names = {"remote", "stream",
                                                                "local_estimate"};
constexpr std::array<std::string_view, 2> classification_source_names = {"llm", "keywords"};
constexpr std::array<std::string_view, 5> cache_result_names = {"hit", "similar", "miss", "skipped",
                                                                "stored"};
constexpr std::array<std::string_view, 6> upstream_error_names = {
    "connect", "timeout", "status_4xx", "status_5xx", "cut_off", "error_event"};

// Both the slot order for counting and the source of the "intent" label when rendering. It must
// hold as many entries as Metrics::intents, and Unknown must stay last because intent_index()
// falls back to the last entry.
constexpr types::Intent all_intents[] = {
    types::Intent::Shell,        types::Intent::SimpleCode,  types::Intent::Debug,
    types::Intent::Architecture, types::Intent::Exploration, types::Intent::Review,
    types::Intent::Meta,         types::Intent::Vision,      types::Intent::Unknown};

// The explicit mapping keeps the slots, and with them the route labels, independent of how
// types::Route numbers its values.
std::size_t route_index(std::optional<types::Route> route) {
  if (!route) return 4;
  switch (*route) {
    case types::Route::LocalOnly:
      return 0;
    case types::Route::LocalThenRemote:
      return 1;
    case types::Route::RemoteOnly:
      return 2;
    case types::Route::Cached:
      return 3;
  }
  // A value matched by no case is counted as "none" too, which keeps the index inside the array.
  return 4;
}

std::size_t intent_index(types::Intent intent) {
  for (std::size_t i = 0; i < std::size(all_intents); ++i) {
    if (all_intents[i] == intent) return i;
  }
  // An intent missing from the list is counted as Unknown, slot 8, instead of indexing past the
  // intent's row.
  return std::size(all_intents) - 1;
}

// Buckets in seconds. Upstream answers take from milliseconds (a local mirror) to minutes (a
// long completion); a classification by a local model takes tens of milliseconds to seconds;
// Quillfen's own work is measured in microseconds.
constexpr std::initializer_list<double> upstream_buckets = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};
constexpr std::initializer_list<double> classification_buckets = {
    0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
constexpr std::initializer_list<double> overhead_buckets = {
    0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005, 0.001,
    0.0025,  0.005,    0.01,    0.025,  0.05,    0.1,    0.25};
// Decoding, shrinking and encoding one photo takes tens to hundreds of milliseconds; reading a
// screenshot with OCR takes seconds.
constexpr std::initializer_list<double> image_buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                         0.5,   1,    2.5,   5,    10,  30};

// In the order of ImageResult. The length comes from the initializer, so raising image_results
// without adding a name here would make render() read past the end.
constexpr std::string_view image_result_names[] = {"resized", "recompressed", "unchanged",
                                                   "failed"};

}  // namespace

// The + 1 reserves a slot for the names beyond the limit, which share one label. The token array
// thus holds (100 + 1) * 4 * 3 = 1212 counters, allocated once and never resized, so counting
// threads can index it without a lock.
Metrics::Metrics()
    : tokens_(std::make_unique<Counter[]>((max_models + 1) * directions * token_sources)),
      redactions_(std::make_unique<Counter[]>(max_redaction_kinds + 1)),
      upstream_duration_(upstream_buckets),
      classification_duration_(classification_buckets),
      overhead_(overhead_buckets),
      image_duration_(image_buckets) {}

// Bytes are added whatever the result, Failed included, so the caller must pass a bytes_out equal
// to bytes_in when the original went on. Otherwise the difference between the two totals is no
// longer the bytes saved.
void Metrics::count_image(ImageResult result, std::uint64_t bytes_in, std::uint64_t bytes_out) {
  images_[static_cast<std::size_t>(result)].add();
  image_bytes_in_.add(bytes_in);
  image_bytes_out_.add(bytes_out);
}

void Metrics::count_request(RequestPath path, std::optional<types::Route> route,
                            AnsweredBy answered_by, Protocol protocol) {
  // Mixed-radix index with the protocol as the slowest digit and the answerer as the fastest.
  // Messages (1), Stream (2), no route (4) and Remote (1) give ((1 * 3 + 2) * 5 + 4) * 2 + 1 = 59.
  // The largest index is 89, the last of the 90 counters.
  const std::size_t index =
      ((static_cast<std::size_t>(protocol) * paths + static_cast<std::size_t>(path)) * routes +
       route_index(route)) *
          answerers +
      static_cast<std::size_t>(answered_by);
  requests_[index].add();
}

void Metrics::count_tokens(std::string_view model, TokenSource source, std::uint64_t input,
                           std::uint64_t output, std::uint64_t cache_read,
                           std::uint64_t cache_write) {
  // No series for a model that only ever had zeros.
  if (input == 0 && output == 0 && cache_read == 0 && cache_write == 0) return;
  // slot() may admit a new name, so it has to come after the check for zeros: a model without
  // tokens must not use up one of the 100 places. Slot 2 gives base 24. Cache_read (2) from Stream
  // (1) then lands at 24 + 2 * 3 + 1 = 31, which render() reaches as (2 * 4 + 2) * 3 + 1.
  const std::size_t base = models_.slot(model) * directions * token_sources;
  const auto s = static_cast<std::size_t>(source);
  const std::uint64_t by_direction[directions] = {input, output, cache_read, cache_write};
  for (std::size_t d = 0; d < directions; ++d) {
    if (by_direction[d] != 0) tokens_[base + d * token_sources + s].add(by_direction[d]);
  }
}

// One row of nine intents per source: Keywords (1) with Debug (2) is 1 * 9 + 2 = 11. Both sources
// feed the same histogram, so its figures mix model answers with keyword fallbacks.
void Metrics::count_classification(ClassificationSource source, types::Intent intent,
                                   std::chrono::nanoseconds took) {
  classifications_[static_cast<std::size_t>(source) * intents + intent_index(intent)].add();
  classification_duration_.observe(took);
}

void Metrics::count_redactions(std::string_view kind, std::uint64_t count) {
  // Leaves before slot(), so a rule that matched nothing does not take one of the bounded places.
  if (count == 0) return;
  redactions_[redaction_kinds_.slot(kind)].add(count);
}

void Metrics::count_upstream_error(UpstreamErrorReason reason) {
  upstream_errors_[static_cast<std::size_t>(reason)].add();
}

// Each family() call comes directly before the samples of that family, because the text format
// wants a family's lines in one group under its header. Keep new samples next to their own family.
std::string Metrics::render() const {
  ExpositionWriter out;

  out.family("quillfen_requests_total", "counter",
             "API requests by protocol, entry path, route and the side that answers them.");
  for (std::size_t pr = 0; pr < protocols; ++pr) {
    for (std::size_t p = 0; p < paths; ++p) {
      for (std::size_t r = 0; r < routes; ++r) {
        for (std::size_t a = 0; a < answerers; ++a) {
          const std::uint64_t v =
              requests_[((pr * paths + p) * routes + r) * answerers + a].value();
          // Combinations still at zero are left out, otherwise up to 90 lines would be printed
          // here. A series therefore first appears with a value above zero, which queries that
          // compute an increase have to allow for.
          if (v == 0) continue;
          out.sample("quillfen_requests_total",
                     {{"protocol", protocol_names[pr]},
                      {"path", path_names[p]},
                      {"route", route_names[r]},
                      {"answered_by", answerer_names[a]}},
                     v);
        }
      }
    }
  }

  out.family("quillfen_tokens_total", "counter",
             "Tokens per model (at most 100 names, then \"other\"), direction and source.");
  // Visits names through BoundedLabels, which pairs each slot with the label it was given, so the
  // counters need no copy of the name.
  models_.for_each([&](std::size_t slot, std::string_view model) {
    for (std::size_t d = 0; d < directions; ++d) {
      for (std::size_t s = 0; s < token_sources; ++s) {
        const std::uint64_t v = tokens_[(slot * directions + d) * token_sources + s].value();
        if (v == 0) continue;
        out.sample("quillfen_tokens_total",
                   {{"model", model},
                    {"direction", direction_names[d]},
                    {"source", token_source_names[s]}},
                   v);
      }
    }
  });

  out.family("quillfen_classifications_total", "counter",
             "Intent classifications by source (keywords: the local LLM failed) and intent.");
  for (std::size_t s = 0; s < classification_sources; ++s) {
    for (std::size_t i = 0; i < intents; ++i) {
      const std::uint64_t v = classifications_[s * intents + i].value();
      if (v == 0) continue;
      // The label is taken from all_intents at the same position intent_index() found, so
      // reordering that list cannot mislabel a count within one process.
      out.sample("quillfen_classifications_total",
                 {{"source", classification_source_names[s]},
                  {"intent", types::to_string(all_intents[i])}},
                 v);
    }
  }

  out.family("quillfen_compressed_bytes_total", "counter",
             "Bytes removed from user messages by context compression before forwarding.");
  // Samples without labels are printed even at zero, so these series exist from the first scrape.
  out.sample("quillfen_compressed_bytes_total", {}, compressed_bytes_.value());

  out.family("quillfen_redactions_total", "counter", "Secrets redacted, by kind.");
  redaction_kinds_.for_each([&](std::size_t slot, std::string_view kind) {
    const std::uint64_t v = redactions_[slot].value();
    if (v != 0) out.sample("quillfen_redactions_total", {{"kind", kind}}, v);
  });

  out.family("quillfen_redactions_restored_total", "counter",
             "Original values written back over placeholders in answers (redaction.restore).");
  out.sample("quillfen_redactions_restored_total", {}, restored_.value());

  out.family("quillfen_upstream_errors_total", "counter",
             "Failed or refused upstream calls by reason.");
  // All six reasons are printed, zeros included. The set is small, and an alert can then see a
  // reason go from 0 to 1.
  for (std::size_t r = 0; r < upstream_error_reasons; ++r) {
    out.sample("quillfen_upstream_errors_total", {{"reason", upstream_error_names[r]}},
               upstream_errors_[r].value());
  }

  out.family("quillfen_upstream_duration_seconds", "histogram",
             "Time from starting an upstream call to the upstream's answer head.");
  out.histogram("quillfen_upstream_duration_seconds", {}, upstream_duration_.snapshot());
  out.family("quillfen_classification_duration_seconds", "histogram",
             "Time taken by intent classification, keyword fallback included.");
  out.histogram("quillfen_classification_duration_seconds", {},
                classification_duration_.snapshot());
  out.family("quillfen_overhead_seconds", "histogram",
             "Time Quillfen itself spends on a chat request, classification excluded: from the "
             "end of the client's body to the hand-over to the upstream client, or to the local "
             "answer.");
  out.histogram("quillfen_overhead_seconds", {}, overhead_.snapshot());

  out.family("quillfen_images_total", "counter",
             "Inline images handled by the image pipeline, by outcome.");
  for (std::size_t r = 0; r < image_results; ++r) {
    out.sample("quillfen_images_total", {{"result", image_result_names[r]}}, images_[r].value());
  }
  out.family("quillfen_image_bytes_total", "counter",
             "Bytes of inline images before (in) and after (out) the image pipeline.");
  // Both stages share one metric name, so a sum over "stage" has no meaning. The useful figure is
  // "in" minus "out".
  out.sample("quillfen_image_bytes_total", {{"stage", "in"}}, image_bytes_in_.value());
  out.sample("quillfen_image_bytes_total", {{"stage", "out"}}, image_bytes_out_.value());
  out.family("quillfen_image_cache_hits_total", "counter",
             "Inline images answered from the image cache without being processed again.");
  out.sample("quillfen_image_cache_hits_total", {}, image_cache_hits_.value());
  out.family("quillfen_image_seconds", "histogram",
             "Time spent decoding, reading, painting and encoding one inline image.");
  out.histogram("quillfen_image_seconds", {}, image_duration_.snapshot());

  out.family("quillfen_history_dropped_total", "counter",
             "Request-history rows dropped because the history writer's queue was full.");
  out.sample("quillfen_history_dropped_total", {}, history_dropped_.value());

  out.family("quillfen_cache_requests_total", "counter",
             "Response cache results by protocol: hit, similar, miss, skipped, stored.");
  // One row of five results per protocol, as in count_cache(): Responses (2) with Stored (4) is 2
  // * 5 + 4 = 14, the last of 15.
  for (std::size_t pr = 0; pr < protocols; ++pr) {
    for (std::size_t r = 0; r < cache_results; ++r) {
      const std::uint64_t v = cache_requests_[pr * cache_results + r].value();
      if (v == 0) continue;
      out.sample("quillfen_cache_requests_total",
                 {{"protocol", protocol_names[pr]}, {"result", cache_result_names[r]}}, v);
    }
  }
  out.family("quillfen_cache_saved_tokens_total", "counter",
             "Tokens reported by the usage of cached answers served instead of an upstream call.");
  out.sample("quillfen_cache_saved_tokens_total", {}, cache_saved_tokens_.value());
  out.family("quillfen_cache_bytes", "gauge", "Bytes held by the response cache's entries.");
  // A plain level that set_cache_bytes() overwrites, not a sum of events. Relaxed order is enough
  // because no other data is read on the strength of this value.
  out.sample("quillfen_cache_bytes", {}, cache_bytes_.load(std::memory_order_relaxed));

  out.family("quillfen_open_streams", "gauge", "Streamed responses being relayed now.");
  out.sample("quillfen_open_streams", {}, open_streams_.value());
  out.family("quillfen_open_connections", "gauge", "Client connections open now.");
  out.sample("quillfen_open_connections", {}, open_connections_.value());

  // These figures are not counted by events but read from the system during the scrape, so they
  // are as fresh as the scrape itself.
  write_process_metrics(out, read_process_figures());
  return out.take();
}

}  // namespace quillfen::metrics
