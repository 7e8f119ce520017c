/*
 * Answers the two JSON queries on the request history: pages of rows, and a summary over a time
 * window. Each handler first checks its query parameters and answers 400 on the first bad one,
 * then reads from RequestHistory, then writes the JSON text by hand with the small helpers at the
 * top. A null history is a normal case that gives an empty but complete answer, while a failed
 * read becomes a 500. Nothing is shared between calls except the history object and the
 * configuration passed in.
 */
#include "history/history_api.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "history/history_writer.hpp"
#include "history/request_history.hpp"
#include "logging/logging.hpp"

namespace quillfen::history {
namespace {

namespace asio = boost::asio;

// The error text in read_history_query spells this number out, so the two have to change together.
// The same holds for the route and protocol names below.
constexpr std::size_t max_limit = 500;
constexpr std::string_view route_names[] = {"local_only", "remote_only", "local_then_remote",
                                            "cached"};
constexpr std::string_view protocol_names[] = {"chat", "messages", "responses"};

// ---- JSON text ----

std::string quoted(std::string_view text) {
  return boost::json::serialize(boost::json::string(text));
}

// Shortest text that reads back as the same double, rounded to microseconds first; JSON has no
// NaN or infinity, so those are null.
std::string number(double v) {
  if (!std::isfinite(v)) return "null";
  // Three decimals are kept: 12.34567 becomes 12.346, and 12.0 is written as 12. The rounding
  // applies to every double written through here, confidence included.
  v = std::round(v * 1000.0) / 1000.0;
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  if (ec != std::errc()) return "null";
  return std::string(buffer, end);
}

// With overloads for double and both 64-bit integers, a plain unsigned argument would be
// ambiguous; callers therefore widen HTTP statuses to std::uint64_t first.
std::string number(std::uint64_t v) { return std::to_string(v); }
std::string number(std::int64_t v) { return std::to_string(v); }

std::string optional_text(const std::optional<std::string>& v) { return v ? quoted(*v) : "null"; }

std::string optional_number(const std::optional<double>& v) { return v ? number(*v) : "null"; }

// {"key":count,...} in key order.
std::string counts_json(const std::map<std::string, std::uint64_t>& counts) {
  std::string out = "{";
  for (const auto& [key, count] : counts) {
    // Anything beyond the opening brace means an entry has been written, so a comma is due; an
    // empty map gives {}.
    if (out.size() > 1) out += ',';
    out += quoted(key) + ':' + number(count);
  }
  return out + '}';
}

std::string tokens_json(const std::map<std::string, TokenTotals>& by_model) {
  std::string out = "{";
  for (const auto& [model, t] : by_model) {
    if (out.size() > 1) out += ',';
    out += fmt::format(R"({}:{{"input":{},"cached_input":{},"output":{}}})", quoted(model), t.input,
                       t.cached_input, t.output);
  }
  return out + '}';
}

// RFC 3339 in UTC with milliseconds.
std::string iso_time(std::int64_t ms) {
  // Division rounds toward zero, so times before 1970 are shifted to round down instead. For -1 ms
  // this gives second -1 and 999 milliseconds, never a negative millisecond part.
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const auto millis = static_cast<int>(ms - static_cast<std::int64_t>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

// A URL without its user name and password: configured URLs may carry credentials.
std::string without_userinfo(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_userinfo()) return url;
  // The parse result only refers to the text of url, so the removal needs a copy that owns its
  // text.
  boost::urls::url copy(*parsed);
  copy.remove_userinfo();
  return std::string(copy.buffer());
}

http::Response bad_request(std::string message) {
  return http::Response::json(
      400, fmt::format(R"({{"error":{{"message":{},"type":"invalid_request_error"}}}})",
                       quoted(message)));
}

// The detail goes to the log alone; the client gets a fixed message.
http::Response server_error(const std::string& what) {
  logging::logger(logging::target_server).error("Request history: {}", what);
  return http::Response::json(
      500,
      R"({"error":{"message":"The request history could not be read","type":"server_error"}})");
}

// ---- Parameters ----

using Params = std::map<std::string, std::string, std::less<>>;

// The decoded query parameters; a parameter given twice keeps its last value.
std::optional<Params> query_params(std::string_view target) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  Params out;
  for (const auto& p : url->params()) out[std::string(p.key)] = std::string(p.value);
  return out;
}

// An empty value counts as absent, so "limit=" behaves like no limit parameter at all. The
// returned view points into params, which must outlive it.
std::optional<std::string_view> param(const Params& params, std::string_view name) {
  auto it = params.find(name);
  if (it == params.end() || it->second.empty()) return std::nullopt;
  return std::string_view(it->second);
}

// Accepts the text only when all of it is one number that fits T. "12x", "+5", " 5" and an
// overflowing number give nullopt, as does "-1" for an unsigned T.
template <typename T>
std::optional<T> whole_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <std::size_t N>
bool is_one_of(std::string_view value, const std::string_view (&names)[N]) {
  for (std::string_view name : names) {
    if (name == value) return true;
  }
  return false;
}

// Checks the parameters in a fixed order and stops at the first bad one. Parameters that are
// absent keep the defaults of HistoryQuery, and names not read here are ignored.
Result<HistoryQuery, http::Response> read_history_query(std::string_view target) {
  auto params = query_params(target);
  if (!params) return fail(bad_request("The query string is not valid"));
  HistoryQuery q;
  if (auto limit = param(*params, "limit")) {
    auto n = whole_number<std::uint64_t>(*limit);
    if (!n || *n < 1 || *n > max_limit) {
      return fail(bad_request("limit must be a whole number from 1 to 500"));
    }
    q.limit = static_cast<std::size_t>(*n);
  }
  if (auto before = param(*params, "before")) {
    // Parsed as signed, so "-3" is read as a number and then refused by the range test along with
    // 0.
    auto n = whole_number<std::int64_t>(*before);
    if (!n || *n < 1) return fail(bad_request("before must be a row id (a whole number above 0)"));
    q.before = *n;
  }
  if (auto status = param(*params, "status")) {
    auto n = whole_number<unsigned>(*status);
    if (!n || *n < 100 || *n > 599) {
      return fail(bad_request("status must be an HTTP status number from 100 to 599"));
    }
    q.status = *n;
  }
  if (auto route = param(*params, "route")) {
    if (!is_one_of(*route, route_names)) {
      return fail(
          bad_request("route must be one of local_only, remote_only, local_then_remote, cached"));
    }
    q.route = std::string(*route);
  }
  if (auto protocol = param(*params, "protocol")) {
    if (!is_one_of(*protocol, protocol_names)) {
      return fail(bad_request("protocol must be one of chat, messages, responses"));
    }
    q.protocol = std::string(*protocol);
  }
  // Any text is accepted here, unlike route and protocol, which come from fixed lists.
  if (auto model = param(*params, "model")) q.model = std::string(*model);
  return q;
}

// A selectable time span and the width of its buckets. span_ms must be a multiple of bucket_ms,
// because summary_api divides one by the other to get the bucket count.
struct Window {
  std::string_view name;
  std::int64_t span_ms;
  std::int64_t bucket_ms;
};

// These give 60, 96 and 84 buckets. The first entry is the default when no window is asked for, so
// the order matters.
constexpr Window windows[] = {
    {"1h", 3600 * 1000LL, 60 * 1000LL},
    {"24h", 24 * 3600 * 1000LL, 15 * 60 * 1000LL},
    {"7d", 7 * 24 * 3600 * 1000LL, 2 * 3600 * 1000LL},
};

Result<Window, http::Response> read_window(std::string_view target) {
  auto params = query_params(target);
  if (!params) return fail(bad_request("The query string is not valid"));
  auto name = param(*params, "window");
  if (!name) return windows[0];
  for (const Window& w : windows) {
    if (w.name == *name) return w;
  }
  return fail(bad_request("window must be one of 1h, 24h, 7d"));
}

// ---- Bodies ----

std::string figures_json(const SummaryFigures& f, bool totals) {
  std::string out = "{\"requests\":" + number(f.requests);
  out += ",\"by_route\":" + counts_json(f.by_route);
  out += ",\"by_protocol\":" + counts_json(f.by_protocol);
  out += ",\"by_answered\":" + counts_json(f.by_answered);
  out += ",\"tokens_by_model\":" + tokens_json(f.tokens_by_model);
  // Totals break redactions and errors down by kind and reason and add local_answers; a bucket
  // carries plain counts of redactions and errors under different keys. Readers of the JSON cannot
  // treat the two shapes alike.
  if (totals) {
    out += ",\"redactions_by_kind\":" + counts_json(f.redactions_by_kind);
    out += ",\"bytes_cut\":" + number(f.bytes_cut);
    out += ",\"local_answers\":" + number(f.local_answers);
    out += ",\"errors_by_reason\":" + counts_json(f.errors_by_reason);
  } else {
    out += ",\"redactions\":" + number(f.redactions);
    out += ",\"bytes_cut\":" + number(f.bytes_cut);
    out += ",\"errors\":" + number(f.errors);
  }
  out += ",\"overhead_ms_p50\":" + optional_number(f.overhead_ms_p50);
  out += ",\"overhead_ms_p95\":" + optional_number(f.overhead_ms_p95);
  return out + '}';
}

std::string summary_json(const Window& window, std::int64_t from_ms, std::int64_t to_ms,
                         const Summary& s, const config::Config& config,
                         const RequestHistory* history) {
  std::string out = fmt::format(R"({{"window":"{}","bucket_seconds":{},"from_ms":{},"to_ms":{})",
                                window.name, window.bucket_ms / 1000, from_ms, to_ms);
  out += ",\"buckets\":[";
  for (std::size_t i = 0; i < s.buckets.size(); ++i) {
    if (i != 0) out += ',';
    std::string figures = figures_json(s.buckets[i].figures, false);
    // Dropping the opening brace of figures lets start_ms and the figures share one object, as in
    // {"start_ms":60000,"requests":3,...}.
    out += "{\"start_ms\":" + number(s.buckets[i].start_ms) + ',' + figures.substr(1);
  }
  out += "],\"totals\":" + figures_json(s.totals, true);
  out += fmt::format(
      R"(,"all_time":{{"requests":{},"input_tokens":{},"output_tokens":{},"redactions":{},"bytes_cut":{}}})",
      s.all_time.requests, s.all_time.input_tokens, s.all_time.output_tokens, s.all_time.redactions,
      s.all_time.bytes_cut);
  // This opens "state" and closes only "upstream". The local_llm and redaction parts follow inside
  // it, and the closing braces of the history part end "state" and the whole answer, so that part
  // has to stay last.
  out += fmt::format(R"(,"state":{{"upstream":{{"url":{},"last_status":{},"errors_window":{}}})",
                     quoted(without_userinfo(config.server.upstream_url)),
                     s.last_remote_status ? number(std::uint64_t{*s.last_remote_status}) : "null",
                     s.totals.errors);
  out += fmt::format(R"(,"local_llm":{{"endpoint":{},"model":{},"last_source":{}}})",
                     quoted(without_userinfo(config.llm.endpoint)), quoted(config.llm.model),
                     optional_text(s.last_classifier));
  out += fmt::format(R"(,"redaction":{{"enabled":{},"restore":{}}})", config.redaction.enabled,
                     config.redaction.restore);
  // Without a history object the path is worked out from the configuration and dropped is reported
  // as 0.
  out +=
      fmt::format(R"(,"history":{{"enabled":{},"path":{},"dropped":{}}}}}}})", history != nullptr,
                  quoted(history != nullptr ? history->path() : history_file_path(config)),
                  history != nullptr ? history->dropped() : 0);
  return out;
}

}  // namespace

// Writes each row with the same keys in the same order; an optional value that is not set appears
// as null instead of being left out.
std::string row_json(const HistoryRow& r) {
  std::string out = "{\"id\":" + number(r.id);
  out += ",\"time\":" + quoted(iso_time(r.time_ms));
  out += ",\"time_ms\":" + number(r.time_ms);
  out += ",\"request_id\":" + quoted(r.request_id);
  out += ",\"protocol\":" + quoted(r.protocol);
  out += ",\"path\":" + quoted(r.path);
  // The std::string is needed because two string literals cannot be added with +.
  out += std::string(",\"stream\":") + (r.stream ? "true" : "false");
  out += ",\"model\":" + quoted(r.model);
  out += ",\"intent\":" + optional_text(r.intent);
  out += ",\"confidence\":" + optional_number(r.confidence);
  out += ",\"classifier\":" + optional_text(r.classifier);
  out += ",\"route\":" + optional_text(r.route);
  out += ",\"answered_by\":" + optional_text(r.answered_by);
  out += ",\"status\":" + number(std::uint64_t{r.status});
  out += ",\"input_tokens\":" + number(r.input_tokens);
  out += ",\"cached_input_tokens\":" + number(r.cached_input_tokens);
  out += ",\"output_tokens\":" + number(r.output_tokens);
  out += ",\"bytes_in\":" + number(r.bytes_in);
  out += ",\"bytes_out\":" + number(r.bytes_out);
  out += ",\"bytes_cut\":" + number(r.bytes_cut);
  out += ",\"redactions\":" + counts_json(r.redactions);
  out += ",\"cache\":" + optional_text(r.cache);
  out += ",\"images\":" + number(r.images);
  out += ",\"duration_ms\":" + number(r.duration_ms);
  out += ",\"upstream_head_ms\":" + number(r.upstream_head_ms);
  out += ",\"classification_ms\":" + number(r.classification_ms);
  out += ",\"overhead_ms\":" + number(r.overhead_ms);
  out += ",\"error\":" + optional_text(r.error);
  return out + '}';
}

// The coroutine body starts when it is awaited, not when it is called, so the text behind target
// has to stay alive until then. In summary_api this also applies to config.
asio::awaitable<http::Response> history_api(std::shared_ptr<RequestHistory> history,
                                            std::string_view target) {
  auto q = read_history_query(target);
  if (!q) co_return std::move(q).error();
  // This comes after the parameter check, so a bad query is answered with 400 even when there is
  // no history.
  if (!history) co_return http::Response::json(200, R"({"rows":[],"next_before":null})");
  auto rows = history->query(*q);
  if (!rows) co_return server_error(rows.error());
  std::string body = "{\"rows\":[";
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (i != 0) body += ',';
    body += row_json((*rows)[i]);
  }
  // A full page may have more behind it; a short one is the last.
  const bool more = rows->size() == q->limit && !rows->empty();
  // The last row's id is the value to send as "before" for the next page. With a limit of 50, a
  // page of 50 rows ending at id 151 gives 151, and a page of 49 gives null. If exactly 50 rows
  // were left, the client makes one more call and gets an empty page.
  body += "],\"next_before\":" + (more ? number(rows->back().id) : std::string("null")) + '}';
  co_return http::Response::json(200, std::move(body));
}

asio::awaitable<http::Response> summary_api(std::shared_ptr<RequestHistory> history,
                                            const config::Config& config, std::string_view target) {
  auto window = read_window(target);
  if (!window) co_return std::move(window).error();
  // Buckets are aligned to their size, so a bucket covers the same minutes on every call.
  const std::int64_t now = unix_now_ms();
  // The window ends where the bucket in progress ends, so the newest bucket is usually only partly
  // filled. With 60000 ms buckets and now at 7325000, the division gives 122, to_ms is 123 * 60000
  // = 7380000, and from_ms for one hour is 3780000.
  const std::int64_t to_ms = (now / window->bucket_ms + 1) * window->bucket_ms;
  const std::int64_t from_ms = to_ms - window->span_ms;
  const auto buckets = static_cast<std::size_t>(window->span_ms / window->bucket_ms);
  Summary summary;
  if (history) {
    auto read = history->summary(from_ms, window->bucket_ms, buckets);
    if (!read) co_return server_error(read.error());
    summary = std::move(*read);
  } else {
    // Without a history, the full run of buckets is still sent with empty figures, so a reader
    // finds the whole time span covered.
    for (std::size_t i = 0; i < buckets; ++i) {
      summary.buckets.push_back({from_ms + window->bucket_ms * static_cast<std::int64_t>(i), {}});
    }
  }
  co_return http::Response::json(
      200, summary_json(*window, from_ms, to_ms, summary, config, history.get()));
}

}  // namespace quillfen::history
