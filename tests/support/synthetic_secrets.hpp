// Synthetic credentials in the public formats of real ones, made from a seeded generator at
// test time: right prefix, length, alphabet and checksum, but never a real, working secret.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>


namespace quillfen::test {

class SecretMaker {
 public:
  explicit SecretMaker(std::uint32_t seed = 1234) : rng_(seed) {}

  static constexpr std::string_view alnum =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr std::string_view upper_base32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  static constexpr std::string_view lower_hex = "0123456789abcdef";
  static constexpr std::string_view base64url =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  static constexpr std::string_view base64 =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr std::string_view letters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  static constexpr std::string_view digits = "0123456789";

  std::string chars(std::string_view alphabet, std::size_t n) {
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(alphabet[pick(rng_)]);
    return out;
  }

  // prefix + 30 random characters + their CRC32 checksum in base 62, zero-padded to 6
  // (GitHub, npm). Computed here bit by bit, independently of the product's table-driven code.
  std::string checksummed(std::string_view prefix) {
    std::string entropy = chars(alnum, 30);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : entropy) {
      crc ^= byte;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc = ~crc;
    constexpr std::string_view base62 =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string sum(6, '0');
    for (int i = 5; i >= 0; --i, crc /= 62) sum[static_cast<std::size_t>(i)] = base62[crc % 62];
    return std::string(prefix) + entropy + sum;
  }

  std::string aws_access_key_id() { return "AKIA" + chars(upper_base32, 16); }
  std::string aws_secret() { return chars(base64, 40); }
  std::string github_classic(std::string_view prefix = "ghp_") { return checksummed(prefix); }
  std::string github_fine_grained() {
    return "github_pat_" + chars(alnum, 22) + "_" + chars(alnum, 59);
  }
  std::string npm() { return checksummed("npm_"); }
  std::string slack_bot() {
    return "xoxb-" + chars(digits, 12) + "-" + chars(digits, 13) + "-" + chars(alnum, 24);
  }
  std::string openai_project() {
    return "sk-proj-" + chars(base64url, 74) + "T3BlbkFJ" + chars(base64url, 74);
  }
  std::string openai_legacy() { return "sk-" + chars(alnum, 20) + "T3BlbkFJ" + chars(alnum, 20); }
  std::string anthropic() { return "sk-ant-api03-" + chars(base64url, 93) + "AA"; }
  std::string jwt() {
    // {"alg":"HS256","typ":"JWT"} and {"sub":"1234567890","name":"Test"}, then a signature.
    return "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IlRlc3QifQ." +
           chars(base64url, 43);
  }
  // A PEM block whose lines end in `newline` ("\n", or the two characters \ and n of JSON).
  std::string pem(std::string_view label, std::string_view newline = "\n") {
    std::string out = "-----BEGIN " + std::string(label) + "-----";
    for (int i = 0; i < 5; ++i) out += std::string(newline) + chars(base64, 64);
    out += std::string(newline) + chars(base64, 20) + "==";
    out += std::string(newline) + "-----END " + std::string(label) + "-----";
    return out;
  }

 private:
  std::mt19937 rng_;
};

}  // namespace quillfen::test
