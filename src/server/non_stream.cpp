/*
 * Answers a chat request in one piece, either by awaiting the upstream or by writing a fixed
 * answer here. Forwarding builds the body, asks the cache, posts on a miss, stores the raw answer,
 * restores it, reads its usage into the statistics and then builds the response. The local path
 * first estimates the input tokens, which both updates the counters and gives the usage shown to
 * the client, then renders the same content as one JSON object or as a string of events. Shared
 * statistics are changed only under their mutex.
 */
#include "server/non_stream.hpp"

#include <chrono>
#include <mutex>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "forwarding/rate_limit_headers.hpp"
#include "logging/logging.hpp"
#include "server/answer_restoring.hpp"
#include "server/cache_hooks.hpp"
#include "server/sorted_json.hpp"
#include "server/upstream.hpp"
#include "types/chat_codec.hpp"

namespace quillfen::server {
namespace {

namespace json = boost::json;

// Shown as completion tokens in local answers, not measured: a prompt estimate of 100 gives a
// total of 108.
constexpr std::uint64_t local_completion_tokens = 8;

}  // namespace

// state, request, authorization and timing are references held across co_await, so the caller must
// keep them alive until the result is in.
boost::asio::awaitable<Result<http::Response>> forward_to_upstream(
    const AppState& state, const types::ChatCompletionRequest& request,
    const std::optional<std::string>& authorization, bool routed, const RequestTiming& timing) {
  // The same table goes into building the body and into restoring the answer, so it must exist
  // before both; it may be null, and then nothing is restored.
  const auto numbered = restore_table(state);
  std::string body;
  {
    const history::RecordScope scope(timing.record.get());
    body = upstream_body(state, request, numbered.get());
  }
  std::string url = upstream_chat_url(state);
  http::Headers headers = upstream_headers(authorization);
  // Asked while url, headers and body are still whole; the post further down moves them away. A
  // hit returns without a post and skips the token counting below.
  auto stored = co_await cached_answer(state, timing, url, headers, body);
  if (stored) {
    co_return replay_whole(state, timing, std::move(*stored), numbered);
  }
  auto answer =
      co_await post_upstream(state, timing, std::move(url), std::move(headers), std::move(body));
  if (!answer) co_return fail(upstream_call_error(answer.error()));
  // Kept as the upstream wrote it: placeholders are restored per request, on every replay.
  store_whole(state, timing, answer->status, "application/json", answer->body);
  if (numbered) answer->body = restored_answer(state, *numbered, std::move(answer->body));

  if (auto usage = read_usage(answer->body)) {
    const std::string key = modified_model_name(request.model);
    {
      std::unique_lock lock(state.stats->mutex);
      state.stats->value.record_remote(key, usage->prompt, usage->completion);
    }
    state.metrics->count_tokens(key, metrics::TokenSource::Remote, usage->prompt,
                                usage->completion);
    if (timing.record) timing.record->add_tokens(usage->prompt, 0, usage->completion);
  }
  // The upstream's status is passed on, so a 4xx reaches the client as a 4xx instead of becoming
  // an error of this server.
  http::Response response = http::Response::json(answer->status, std::move(answer->body));
  forwarding::copy_rate_limit_headers(answer->headers, response.headers);
  if (routed) {
    if (auto id = http::find_header(answer->headers, "x-request-id")) {
      response.headers.emplace_back("x-quillfen-request-id", std::string(*id));
    }
  }
  co_return response;
}

std::uint64_t count_local_answer(const AppState& state, const types::ChatCompletionRequest& request,
                                 const types::PipelineResult& result) {
  return count_local_answer(state, request.model, request.messages, result);
}

std::uint64_t count_local_answer(const AppState& state, std::string_view model,
                                 const std::vector<types::ChatMessage>& messages,
                                 const types::PipelineResult& result) {
  if (!result.local_commands.empty()) {
    logging::logger(logging::target_server)
        .info("Pre-executing {} local commands", result.local_commands.size());
  }
  const std::uint64_t estimate = estimate_input_tokens(messages);
  {
    std::unique_lock lock(state.stats->mutex);
    state.stats->value.local_requests += 1;
    state.stats->value.local_input_tokens_estimated += estimate;
  }
  state.metrics->count_tokens(modified_model_name(model), metrics::TokenSource::LocalEstimate,
                              estimate, 0);
  return estimate;
}

http::Response answer_locally(const AppState& state, const types::ChatCompletionRequest& request,
                              const types::PipelineResult& result, const RequestTiming& timing) {
  const std::uint64_t estimate = count_local_answer(state, request, result);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  http::Response response;
  // A request that leaves stream out gets the JSON form. The event form is a finished string too,
  // not a BodyStream.
  if (request.stream.value_or(false)) {
    const bool include_usage = request.stream_options && request.stream_options->include_usage;
    response = event_stream_response(200);
    response.body = local_answer_events(state.config.llm.model, estimate, now, include_usage);
  } else {
    response = http::Response::json(200, local_answer_body(state.config.llm.model, estimate, now));
  }
  // The post functions observe the overhead for forwarded requests; nothing is posted here, so it
  // is done once the answer is built.
  observe_overhead(state, timing);
  return response;
}

http::Response cache_notice() {
  return http::Response::json(
      200, R"({"error":{"code":"CACHE_NOT_IMPLEMENTED","message":"Caching is not yet implemented"}})");
}

std::uint64_t estimate_input_tokens(const std::vector<types::ChatMessage>& messages) {
  std::uint64_t total = 0;
  std::string storage;
  // Four bytes per token, rounded down per message: texts of 10 and 7 bytes give 2 + 1 = 3, not 17
  // / 4 = 4. A text under 4 bytes adds nothing.
  for (const auto& m : messages) total += m.content.text_view(storage).size() / 4;
  return total;
}

std::string local_answer_body(const std::string& model, std::uint64_t prompt_tokens,
                              std::int64_t created_unix_secs) {
  json::object message{{"content", "Task handled locally by QUILLFEN."}, {"role", "assistant"}};
  json::object choice{{"finish_reason", "stop"}, {"index", 0}, {"message", std::move(message)}};
  json::object body{
      {"choices", json::array{std::move(choice)}},
      {"created", created_unix_secs},
      {"id", "quillfen-local"},
      {"model", model},
      {"object", "chat.completion"},
      {"usage", json::object{{"completion_tokens", local_completion_tokens},
                             {"prompt_tokens", prompt_tokens},
                             {"total_tokens", prompt_tokens + local_completion_tokens}}},
  };
  return serialize_sorted(body);
}

std::string local_answer_events(const std::string& model, std::uint64_t prompt_tokens,
                                std::int64_t created_unix_secs, bool include_usage) {
  // Every chunk carries the same id, created time, model and object, like a streamed answer.
  auto chunk = [&](json::array choices) {
    return json::object{{"choices", std::move(choices)},
                        {"created", created_unix_secs},
                        {"id", "quillfen-local"},
                        {"model", model},
                        {"object", "chat.completion.chunk"}};
  };
  auto event = [](const json::object& data) { return "data: " + serialize_sorted(data) + "\n\n"; };

  // The whole text goes out in the first event, with a null finish_reason; the second has an empty
  // delta and the "stop".
  json::object delta{{"content", "Task handled locally by QUILLFEN."}, {"role", "assistant"}};
  std::string events = event(chunk(json::array{
      json::object{{"delta", std::move(delta)}, {"finish_reason", nullptr}, {"index", 0}}}));
  events += event(chunk(json::array{
      json::object{{"delta", json::object{}}, {"finish_reason", "stop"}, {"index", 0}}}));
  if (include_usage) {
    // Usage travels in a chunk of its own with empty choices, after "stop" and before [DONE], and
    // only if the client asked.
    json::object usage_chunk = chunk(json::array{});
    usage_chunk["usage"] = json::object{{"completion_tokens", local_completion_tokens},
                                        {"prompt_tokens", prompt_tokens},
                                        {"total_tokens", prompt_tokens + local_completion_tokens}};
    events += event(usage_chunk);
  }
  events += "data: [DONE]\n\n";
  return events;
}

http::Response event_stream_response(unsigned status) {
  http::Response response;
  response.status = status;
  // The last header asks a proxy that honours it not to hold events back until the answer is
  // complete. The body is left to the caller.
  response.headers = {{"content-type", "text/event-stream"},
                      {"cache-control", "no-cache"},
                      {"x-accel-buffering", "no"}};
  return response;
}

}  // namespace quillfen::server
