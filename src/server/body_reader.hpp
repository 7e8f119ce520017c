// Reads a chat request body: checks the content type before reading anything, reads at most
// the configured limit (server.chat-max-body-mb, body_limit_bytes by default), and decodes it.
// Every rejection is a ready plain-text answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "http/message.hpp"
#include "types/chat.hpp"

namespace quillfen::server {

inline constexpr std::size_t body_limit_bytes = 2 * 1024 * 1024;

// server.chat-max-body-mb in bytes.
constexpr std::size_t chat_body_limit_bytes(std::uint32_t max_body_mb) {
  return std::size_t{max_body_mb} * 1024 * 1024;
}

// application/json or any application/*+json, parameters allowed.
bool is_json_content_type(std::string_view content_type);

boost::asio::awaitable<Result<types::ChatCompletionRequest, http::Response>> read_chat_request(
    http::Request& request, std::size_t limit_bytes = body_limit_bytes);

}  // namespace quillfen::server
