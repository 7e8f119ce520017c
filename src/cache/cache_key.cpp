#include "cache/cache_key.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>

namespace quillfen::cache {
namespace {

// Bumped when the key's layout changes, so that old entries simply stop matching.
constexpr std::string_view key_version = "quillfen-cache-key-1";

class Sha256 {
 public:
  // Fetched once: an implicit fetch on every digest costs more than hashing a small body.
  static const EVP_MD* algorithm() {
    static const EVP_MD* const md = [] {
      const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
      return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return md;
  }

  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), algorithm(), nullptr);
  }
  // The part's length (8 bytes, little-endian), then its bytes.
  void part(std::string_view bytes) {
    unsigned char length[8];
    auto n = static_cast<std::uint64_t>(bytes.size());
    for (auto& b : length) {
      b = static_cast<unsigned char>(n & 0xff);
      n >>= 8;
    }
    EVP_DigestUpdate(ctx_.get(), length, sizeof length);
    EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
  }
  // An optional part: a marker byte tells an absent value from an empty one.
  void optional_part(const std::optional<std::string_view>& bytes) {
    part(bytes ? std::string_view("1") : std::string_view("0"));
    if (bytes) part(*bytes);
  }
  Digest finish() {
    Digest out{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &size);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::string_view digest_bytes(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace

Digest credential_digest(std::string_view salt, const Credentials& credentials) {
  Sha256 h;
  h.part(key_version);
  h.part(salt);
  h.optional_part(credentials.authorization);
  h.optional_part(credentials.api_key);
  return h.finish();
}

CacheKey make_cache_key(metrics::Protocol protocol, std::string_view url, const Digest& credential,
                        std::string_view body) {
  Sha256 h;
  h.part(key_version);
  h.part(protocol_name(protocol));
  h.part(url);
  h.part(digest_bytes(credential));
  h.part(body);
  return CacheKey{h.finish()};
}

std::string_view protocol_name(metrics::Protocol protocol) {
  switch (protocol) {
    case metrics::Protocol::Chat:
      return "chat";
    case metrics::Protocol::Messages:
      return "messages";
    case metrics::Protocol::Responses:
      return "responses";
  }
  return "chat";
}

}  // namespace quillfen::cache
