/*
 * Sends one chat request to the local LLM and reports success only once the first body chunk, or
 * the body's end, has arrived. answer() rewrites the model, posts the encoded request, turns a
 * status outside 2xx into an error carrying the body's text, then waits for that first chunk; a
 * failure up to this point is an error instead of a started answer. ReadAheadStream puts the chunk
 * back in front of the remaining stream, so the consumer sees the body from its first byte.
 */
#include "llm/local_answer_client.hpp"

#include <cstddef>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "config/durations.hpp"
#include "llm/llm_http.hpp"

namespace quillfen::llm {
namespace {

namespace asio = boost::asio;

// Enough of an error answer to tell what went wrong, without holding a large one in memory.
constexpr std::size_t error_text_limit_bytes = 64 * 1024;

// Hands out the bytes read ahead first, then the rest of the body.
class ReadAheadStream final : public http::BodyStream {
 public:
  ReadAheadStream(std::optional<std::string> first, std::unique_ptr<http::BodyStream> rest)
      : first_(std::move(first)), rest_(std::move(rest)) {}

  asio::awaitable<http::ChunkResult> next() override {
    // The flag is set before the chunk is handed out, so first_ is moved from only once; later
    // calls go straight to the rest.
    if (!first_taken_) {
      first_taken_ = true;
      co_return std::move(first_);  // std::nullopt: the body was empty and has ended
    }
    co_return co_await rest_->next();
  }

  void cancel() override { rest_->cancel(); }

 private:
  bool first_taken_ = false;
  std::optional<std::string> first_;
  std::unique_ptr<http::BodyStream> rest_;
};

std::string timed_out_text(std::uint64_t secs) {
  return fmt::format("No answer from the local LLM within {}s", secs);
}

// The start of an error answer's body as text; empty when it cannot be read.
asio::awaitable<std::string> error_text(http::StreamingResponse& response) {
  std::string body;
  while (body.size() < error_text_limit_bytes) {
    auto chunk = co_await response.body->next();
    if (!chunk) co_return std::string();
    if (!chunk->has_value()) break;
    body += **chunk;
  }
  // The last chunk can overshoot the limit: 60 KiB followed by 10 KiB makes 70 KiB, cut here to 64
  // KiB.
  if (body.size() > error_text_limit_bytes) body.resize(error_text_limit_bytes);
  co_return body_text(body, response.headers);
}

std::string status_text(unsigned status) {
  const std::string_view reason = http::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

}  // namespace

Result<LocalAnswerClient> LocalAnswerClient::create(config::LlmConfig config,
                                                    redaction::OutboundRedaction redaction) {
  http::HttpClientOptions options;
  options.request_timeout = config::saturating_seconds(config.answer_timeout_secs);
  auto client = http::HttpClient::create(options);
  if (!client) return fail(Error(config::ConfigError::validation(std::move(client).error())));
  return LocalAnswerClient(std::move(config), std::move(client).value(), std::move(redaction));
}

asio::awaitable<Result<LocalAnswer>> LocalAnswerClient::answer(
    types::ChatCompletionRequest request, redaction::PlaceholderTable* numbered) const {
  // The request is this coroutine's own copy, so the change does not reach the caller's; it must
  // happen before encode() builds the body.
  request.model = config_.model;
  // No header of the client's: the HTTP client adds content-type itself.
  auto response =
      co_await client_->post_stream(config_.endpoint, {}, redaction_.encode(request, numbered));
  if (!response) {
    const http::ClientError& error = response.error();
    if (error.timed_out) co_return fail(Error::llm(timed_out_text(config_.answer_timeout_secs)));
    co_return fail(Error::llm("Failed to call local LLM: " + error.message));
  }

  const unsigned status = response->status;
  if (status < 200 || status > 299) {
    const std::string text = co_await error_text(*response);
    co_return fail(
        Error::llm(fmt::format("Request failed with status {}: {}", status_text(status), text)));
  }

  auto first = co_await response->body->next();
  if (!first) {
    const Error& error = first.error();
    // The deadline can also pass after the head has arrived; it then shows up as this error kind
    // rather than as timed_out, and gets the same text.
    if (error.kind == Error::Kind::Timeout) {
      co_return fail(Error::llm(timed_out_text(config_.answer_timeout_secs)));
    }
    co_return fail(Error::llm("Failed to read local LLM answer: " + error.message));
  }
  // An empty body is still a success: first then holds std::nullopt, which the stream hands out as
  // its end.
  co_return LocalAnswer{status, std::make_unique<ReadAheadStream>(std::move(*first),
                                                                  std::move(response->body))};
}

}  // namespace quillfen::llm
