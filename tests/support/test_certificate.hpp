// Self-signed certificates for HTTPS tests, made with the `openssl` command line tool.
#pragma once

#include <filesystem>
#include <string>

namespace quillfen::test {

struct TestCertificate {
  std::filesystem::path cert_file;  // PEM certificate
  std::filesystem::path key_file;   // PEM private key, unencrypted
};

// Writes <name>.crt and <name>.key into dir: a self-signed certificate for CN=localhost with
// the given subject alternative names (openssl syntax), valid for two days. Throws
// std::runtime_error when the openssl command fails.
TestCertificate make_test_certificate(
    const std::filesystem::path& dir, const std::string& name = "server",
    const std::string& subject_alt_names = "DNS:localhost,IP:127.0.0.1");

}  // namespace quillfen::test
