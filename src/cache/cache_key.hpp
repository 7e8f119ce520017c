// The key of one cached answer: a SHA-256 over everything that makes two upstream calls the
// same call — the API protocol, the upstream URL, who is asking (a salted digest of the
// credential the client sent, so one key's answers are never served to another and the
// credential itself is never stored), and the exact body that went upstream (after
// compression and redaction, so the key holds no secret the upstream did not see).
//
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/registry.hpp"

namespace quillfen::cache {

using Digest = std::array<unsigned char, 32>;

struct CacheKey {
  Digest digest{};
  // The digest's bytes, as stored.
  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
  }
  bool operator==(const CacheKey&) const = default;
};

// The credentials a client may send; each is absent when the client sent none.
struct Credentials {
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> api_key;  // x-api-key
};

// SHA-256 over the salt and the credentials, each part length-prefixed so that no two
// different inputs share a digest by shifting bytes from one part to the next.
Digest credential_digest(std::string_view salt, const Credentials& credentials);

CacheKey make_cache_key(metrics::Protocol protocol, std::string_view url, const Digest& credential,
                        std::string_view body);

// "chat", "messages", "responses".
std::string_view protocol_name(metrics::Protocol protocol);

}  // namespace quillfen::cache
