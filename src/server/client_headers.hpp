// The request headers every API protocol reads the same way: credentials and the other values
// relayed to an upstream (taken only when they are valid header text, so nothing a client
// sends can split or forge an outbound header), and the bypass switch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace quillfen::server {

// The header's value when present and made of visible ASCII, spaces and tabs only.
std::optional<std::string> header_text(const http::Request& request, std::string_view name);

// x-quillfen-bypass: true (any letter case): the request skips the pipeline and redaction.
bool read_bypass(const http::Request& request);

}  // namespace quillfen::server
