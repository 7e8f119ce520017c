// LlmClient: one chat-completion call to the local, OpenAI-compatible LLM server named by the
// llm section of the configuration. Its only user is the intent classifier; it never answers
// user requests itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "error/result.hpp"
#include "http/http_client.hpp"
#include "redaction/outbound_redaction.hpp"
#include "types/chat.hpp"

namespace quillfen::llm {

namespace asio = boost::asio;

class LlmClient {
 public:
  // Builds the HTTP client (overall request timeout llm.timeout-secs) and keeps a copy of the
  // section. The endpoint is not checked here: a bad URL fails on the first call. Every
  // request goes out through `redaction` (by default, as it is).
  static Result<LlmClient> create(config::LlmConfig config,
                                  redaction::OutboundRedaction redaction = {});

  // Sends messages (the system prompt first when given, then the messages in order) to the
  // endpoint and decodes the answer. Safe to call concurrently: copies of an LlmClient share
  // one HTTP client. Never waits longer than llm.timeout-secs.
  asio::awaitable<Result<types::ChatCompletionResponse>> chat_completion(
      std::vector<types::ChatMessage> messages, std::optional<std::string> system_prompt,
      std::optional<std::vector<types::Tool>> tools) const;

  const config::LlmConfig& config() const { return config_; }

 private:
  LlmClient(config::LlmConfig config, std::shared_ptr<http::HttpClient> client,
            redaction::OutboundRedaction redaction)
      : config_(std::move(config)), client_(std::move(client)), redaction_(std::move(redaction)) {}

  config::LlmConfig config_;
  std::shared_ptr<http::HttpClient> client_;
  redaction::OutboundRedaction redaction_;
};

}  // namespace quillfen::llm
