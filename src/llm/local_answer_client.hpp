// LocalAnswerClient: asks the local LLM to answer a client's chat request itself, for the
// requests routed to the local side when routing.local-answers is llm. The request goes out
// as the client wrote it, with only its model replaced by llm.model, and none of the client's
// headers (its Authorization stays on this machine). The answer comes back as a byte stream
// for the server to relay unchanged, JSON or server-sent events as the client asked.
//
// Shared read-only by all requests; calls run concurrently on one HTTP client.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "error/result.hpp"
#include "http/http_client.hpp"
#include "http/message.hpp"
#include "redaction/outbound_redaction.hpp"
#include "types/chat.hpp"

namespace quillfen::llm {

// A 2xx answer whose head and first body bytes have arrived.
struct LocalAnswer {
  unsigned status = 200;
  // The answer's body from its first byte: the bytes already read, then the rest as it
  // arrives. A transfer failure or the deadline ends it with an error.
  std::unique_ptr<http::BodyStream> body;
};

class LocalAnswerClient {
 public:
  // Limit of one answer: llm.answer-timeout-secs, from sending the request until the end of
  // the answer's body. Every request goes out through `redaction` (by default, as it is).
  static Result<LocalAnswerClient> create(config::LlmConfig config,
                                          redaction::OutboundRedaction redaction = {});

  // Posts `request` (model replaced by llm.model, every other field as decoded, secrets
  // redacted when the client was built to) to
  // llm.endpoint and waits for the answer's head and its first body bytes, so that a local
  // LLM that fails before it has said anything can still be replaced by the remote side.
  // Fails with Error::Llm when the LLM cannot be reached, answers outside 2xx, or sends
  // nothing within the limit. Logs nothing: the caller decides how grave a failure is.
  // With `numbered` (redaction.restore), placeholders are numbered and recorded there.
  boost::asio::awaitable<Result<LocalAnswer>> answer(
      types::ChatCompletionRequest request, redaction::PlaceholderTable* numbered = nullptr) const;

  // Whether requests are redacted on their way to the LLM (see local_llm_policy.hpp).
  bool redacts() const { return redaction_.active(); }

  const config::LlmConfig& config() const { return config_; }

 private:
  LocalAnswerClient(config::LlmConfig config, std::shared_ptr<http::HttpClient> client,
                    redaction::OutboundRedaction redaction)
      : config_(std::move(config)), client_(std::move(client)), redaction_(std::move(redaction)) {}

  config::LlmConfig config_;
  std::shared_ptr<http::HttpClient> client_;
  redaction::OutboundRedaction redaction_;
};

}  // namespace quillfen::llm
