#include "llm/llm_client.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "config/durations.hpp"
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
constexpr std::size_t max_answer_bytes = http::HttpClientOptions{}.max_body_bytes;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The charset parameter of a content-type value, lower-cased and unquoted; empty when absent.
std::string charset_of(std::string_view content_type) {
  const std::string lowered = lower_ascii(content_type);
  std::size_t pos = 0;
  while ((pos = lowered.find(';', pos)) != std::string::npos) {
    ++pos;
    std::size_t begin = lowered.find_first_not_of(" \t", pos);
    if (begin == std::string::npos) break;
    if (lowered.compare(begin, 8, "charset=") != 0) continue;
    begin += 8;
    std::size_t end = lowered.find(';', begin);
    std::string value = lowered.substr(begin, end == std::string::npos ? end : end - begin);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

// UTF-8 with every malformed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(
          bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

// An error body as text for the log line and the error: decoded with the charset the
// content-type names (UTF-8 when none, or when the name is unknown), malformed bytes replaced.
std::string body_text(std::string_view body, const http::Headers& headers) {
  const auto content_type = http::find_header(headers, "content-type");
  const std::string charset = content_type ? charset_of(*content_type) : std::string();
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8_lossy(body);

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(charset.c_str(), &status),
                                                               &ucnv_close);
  if (U_FAILURE(status) || body.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    return utf8_lossy(body);
  }
  // Through UTF-16; the first guess of one unit per byte fits nearly every charset, and the
  // converter reports the size needed when it does not.
  std::u16string units(body.size() + 1, u'\0');
  int32_t unit_count =
      ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), body.data(),
                    static_cast<int32_t>(body.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    units.assign(static_cast<std::size_t>(unit_count) + 1, u'\0');
    status = U_ZERO_ERROR;
    ucnv_reset(converter.get());
    unit_count = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()),
                               body.data(), static_cast<int32_t>(body.size()), &status);
  }
  if (U_FAILURE(status)) return utf8_lossy(body);
  std::string out(static_cast<std::size_t>(unit_count) * 3 + 1, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, units.data(),
                     unit_count, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return utf8_lossy(body);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

Result<LlmClient> LlmClient::create(config::LlmConfig config) {
  http::HttpClientOptions options;
  options.request_timeout = config::saturating_seconds(config.timeout_secs);
  auto client = http::HttpClient::create(options);
  if (!client) return fail(Error(config::ConfigError::validation(std::move(client).error())));
  return LlmClient(std::move(config), std::move(client).value());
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
  auto response =
      co_await client_->post_stream(config_.endpoint, {}, types::encode_chat_request(request));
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
