/*
 * Calls the chat completions endpoint for requests that skip the pipeline, and holds the small
 * pieces that build such a call and read its result. A bypassed request is counted, encoded and
 * posted, then its token usage is read from the answer and added to the shared stats, the metrics
 * and the request's timing record. The stats are changed under their mutex, and no lock is held
 * while the coroutine waits for the network.
 */
#include "server/upstream.hpp"

#include <mutex>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "forwarding/rate_limit_headers.hpp"
#include "types/chat_codec.hpp"

namespace quillfen::server {
namespace {

namespace json = boost::json;

// A JSON integer that is not negative; a number with a fraction or exponent is a double in
// Boost.JSON and does not count.
std::uint64_t non_negative_integer(const json::value* v) {
  // if_contains gives null for a missing key, which counts as 0. Boost.JSON parses 12 as int64 and
  // uses uint64 only above the int64 range, so both kinds are checked; -3 and 12.0 end at 0.
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

}  // namespace

std::string upstream_chat_url(const AppState& state) {
  return state.config.server.upstream_url + "/chat/completions";
}

http::Headers upstream_headers(const std::optional<std::string>& authorization) {
  http::Headers headers;
  if (authorization) headers.emplace_back("authorization", *authorization);
  return headers;
}

std::optional<TokenUsage> read_usage(std::string_view body) {
  boost::system::error_code ec;
  json::value doc = json::parse(body, ec);
  if (ec) return std::nullopt;
  // Valid JSON without a usage object, an array for instance, returns zeros rather than nullopt.
  TokenUsage usage;
  if (const auto* obj = doc.if_object()) {
    if (const auto* u = obj->if_contains("usage"); u && u->is_object()) {
      usage.prompt = non_negative_integer(u->as_object().if_contains("prompt_tokens"));
      usage.completion = non_negative_integer(u->as_object().if_contains("completion_tokens"));
    }
  }
  return usage;
}

std::string upstream_body(const AppState& state, const types::ChatCompletionRequest& request,
                          redaction::PlaceholderTable* numbered) {
  return state.upstream_redaction.encode(request, numbered);
}

Error upstream_call_error(const http::ClientError& error) {
  if (error.phase == http::ClientError::Phase::Send) {
    return Error::upstream("Failed to call upstream: " + error.message);
  }
  return Error::upstream("Failed to read upstream response: " + error.message);
}

// The state and the request are taken by value, so the coroutine frame keeps them alive across the
// co_await.
boost::asio::awaitable<Result<http::Response>> upstream_passthrough(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::optional<std::string> authorization, RequestTiming timing) {
  const std::string key = modified_model_name(request.model);
  // Counted before the call, so a failed attempt shows in the metrics, while record_bypass below
  // runs only once an answer has arrived.
  state->metrics->count_request(metrics::RequestPath::Bypass, std::nullopt,
                                metrics::AnsweredBy::Remote);
  auto answer =
      co_await post_upstream(*state, timing, upstream_chat_url(*state),
                             upstream_headers(authorization), types::encode_chat_request(request));
  if (!answer) co_return fail(upstream_call_error(answer.error()));

  // Must run before the body is moved into the response. A body that is not JSON counts as zero
  // tokens and is still relayed.
  const TokenUsage usage = read_usage(answer->body).value_or(TokenUsage{});
  {
    std::unique_lock lock(state->stats->mutex);
    Stats& stats = state->stats->value;
    stats.record_bypass(key);
    stats.input_tokens += usage.prompt;
    stats.output_tokens += usage.completion;
    ModelStats& model = stats.model(key);
    model.input_tokens += usage.prompt;
    model.output_tokens += usage.completion;
  }
  state->metrics->count_tokens(key, metrics::TokenSource::Remote, usage.prompt, usage.completion);
  if (timing.record) timing.record->add_tokens(usage.prompt, 0, usage.completion);
  http::Response response = http::Response::json(answer->status, std::move(answer->body));
  forwarding::copy_rate_limit_headers(answer->headers, response.headers);
  co_return response;
}

}  // namespace quillfen::server
