// Pieces shared by the two clients of the local LLM (the classifier's LlmClient and the
// LocalAnswerClient): a time limit in seconds from the configuration as the HTTP client's
// limit, and an error answer's body as text for log lines and error messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace quillfen::llm {

// A value too large for milliseconds becomes the largest one, which the HTTP client treats as
// no practical limit.
std::chrono::milliseconds timeout_from_secs(std::uint64_t secs);

// Decoded with the charset the content-type names (UTF-8 when none, or when the name is
// unknown), malformed bytes replaced by U+FFFD.
std::string body_text(std::string_view body, const http::Headers& headers);

}  // namespace quillfen::llm
