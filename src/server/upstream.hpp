// What every path sends to the remote upstream and reads back from it: the URL, the headers
// (content type and the client's own authorization, nothing else), the usage counts of a
// whole JSON answer, and the bypass passthrough that relays an answer untouched.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "http/http_client.hpp"
#include "http/message.hpp"
#include "server/app_state.hpp"
#include "server/metrics_hooks.hpp"
#include "types/chat.hpp"

namespace quillfen::server {

// "{upstream-url}/chat/completions", no slash added or removed.
std::string upstream_chat_url(const AppState& state);
http::Headers upstream_headers(const std::optional<std::string>& authorization);

struct TokenUsage {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
};

// usage.prompt_tokens and usage.completion_tokens when they are non-negative integers
// (no decimal point, no exponent), else 0; nullopt when the body is not JSON at all.
std::optional<TokenUsage> read_usage(std::string_view body);

// The client errors as the system reports them.
Error upstream_call_error(const http::ClientError& error);

// The body sent upstream by every path that is not bypassed: the request as JSON, with the
// secrets in its messages redacted first (unless redaction is switched off) and the redaction
// logged. A request with nothing to redact is encoded as it is. With `numbered`
// (redaction.restore) the placeholders are numbered and recorded there.
std::string upstream_body(const AppState& state, const types::ChatCompletionRequest& request,
                          redaction::PlaceholderTable* numbered = nullptr);

// Forwards the request untouched by the pipeline and relays the answer.
boost::asio::awaitable<Result<http::Response>> upstream_passthrough(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::optional<std::string> authorization, RequestTiming timing = {});

}  // namespace quillfen::server
