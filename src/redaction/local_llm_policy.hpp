// Whether what Quillfen sends to the local LLM must be redacted like what it sends to the
// remote upstream. A "local" LLM on another host is one more party outside this machine, so
// its classification prompts and the requests it answers get the same treatment; on a
// loopback address nothing leaves the machine and the LLM sees the text as the client wrote
// it. Decided once at start-up by the server.
#pragma once

#include <string_view>

#include "config/config.hpp"

namespace quillfen::redaction {

// True for "localhost" (any case), an IPv4 address in 127.0.0.0/8, ::1, and an IPv4-mapped
// IPv6 address in 127.0.0.0/8; IPv6 addresses with or without their URL brackets. Any other
// name, "127.1" or "localhost.example" included, is not: resolving names is not this
// function's job, and a doubt must fall on the side of redacting.
bool is_loopback_host(std::string_view host);

// The host of an absolute http(s) URL is a loopback host; false when the URL does not parse.
bool is_loopback_url(std::string_view url);

// Redaction on, and the endpoint's host not a loopback address (or local-llm: always).
bool redacts_local_llm(const config::RedactionConfig& redaction, std::string_view llm_endpoint);

}  // namespace quillfen::redaction
