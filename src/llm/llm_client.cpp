#include "llm/llm_client.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "config/durations.hpp"
#include "llm/llm_http.hpp"
#include "logging/logging.hpp"
#include "types/chat_codec.hpp"

namespace quillfen::llm {
namespace {

using types::ChatMessage;

spdlog::logger& log() {
  static spdlog::logger& logger = logging::logger(logging::target_llm);
  return logger;
}

// The most of an answer that is gathered; the same bound as the upstream client's.
constexpr std::size_t max_answer_bytes = http::default_max_body_bytes;

}  // namespace

Result<LlmClient> LlmClient::create(config::LlmConfig config,
                                    redaction::OutboundRedaction redaction) {
  http::HttpClientOptions options;
  options.request_timeout = config::saturating_seconds(config.timeout_secs);
  auto client = http::HttpClient::create(options);
  if (!client) return fail(Error(config::ConfigError::validation(std::move(client).error())));
  return LlmClient(std::move(config), std::move(client).value(), std::move(redaction));
}

asio::awaitable<Result<types::ChatCompletionResponse>> LlmClient::chat_completion(
    std::vector<ChatMessage> messages, std::optional<std::string> system_prompt,
    std::optional<std::vector<types::Tool>> tools) const {
  types::ChatCompletionRequest request;
  request.model = config_.model;
  request.messages.reserve(messages.size() + (system_prompt ? 1 : 0));
  if (system_prompt) {
    request.messages.push_back(ChatMessage{types::MessageRole::System,
                                           types::MessageContent(std::move(*system_prompt)),
                                           std::nullopt, std::nullopt, std::nullopt});
  }
  for (auto& message : messages) request.messages.push_back(std::move(message));
  request.temperature = config_.temperature;
  request.top_p = config_.top_p;
  request.stream = false;
  request.tools = std::move(tools);

  // The client adds content-type: application/json itself. The one client deadline bounds
  // both the wait for the response head and the body read, so the call never outlives
  // llm.timeout-secs.
  auto response = co_await client_->post_stream(config_.endpoint, {}, redaction_.encode(request));
  if (!response) {
    const http::ClientError& error = response.error();
    if (error.timed_out) {
      log().error("LLM request timeout after {}s", config_.timeout_secs);
      co_return fail(
          Error::timeout(fmt::format("LLM request timed out after {}s", config_.timeout_secs)));
    }
    log().error("LLM request error: {}", error.message);
    co_return fail(Error::http(error.message));
  }

  // Collect the body; a transfer failure is kept aside, since a failed status still needs
  // reporting with whatever text the body had (the empty text when it could not be read).
  std::string body;
  std::optional<std::string> read_error;
  while (true) {
    auto chunk = co_await response->body->next();
    if (!chunk) {
      read_error = chunk.error().message;
      break;
    }
    if (!chunk->has_value()) break;
    if (body.size() + (*chunk)->size() > max_answer_bytes) {
      read_error = fmt::format("response body larger than {} bytes", max_answer_bytes);
      break;  // destroying the stream closes the connection
    }
    body += **chunk;
  }

  const unsigned status = response->status;
  if (status < 200 || status > 299) {
    const std::string text = read_error ? std::string() : body_text(body, response->headers);
    const std::string_view reason = http::reason_phrase(status);
    const std::string status_text =
        reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
    log().error("LLM request failed: {} - {}", status_text, text);
    co_return fail(Error::llm(fmt::format("Request failed with status {}: {}", status_text, text)));
  }
  if (read_error) {
    co_return fail(Error::llm(fmt::format("Failed to parse LLM response: {}", *read_error)));
  }

  auto decoded = types::decode_chat_response(body);
  if (!decoded) {
    co_return fail(
        Error::llm(fmt::format("Failed to parse LLM response: {}", decoded.error().message)));
  }
  co_return std::move(decoded).value();
}

}  // namespace quillfen::llm
