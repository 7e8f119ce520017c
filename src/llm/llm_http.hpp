// Shared by the two clients of the local LLM (the classifier's LlmClient and the
// LocalAnswerClient): an error answer's body as text for log lines and error messages.
#pragma once

#include <string>
#include <string_view>

#include "http/message.hpp"

namespace quillfen::llm {

// Decoded with the charset the content-type names (UTF-8 when none, or when the name is
// unknown), malformed bytes replaced by U+FFFD.
std::string body_text(std::string_view body, const http::Headers& headers);

}  // namespace quillfen::llm
