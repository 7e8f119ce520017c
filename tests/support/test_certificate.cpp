#include "support/test_certificate.hpp"

#include <cstdlib>
#include <stdexcept>

namespace quillfen::test {

TestCertificate make_test_certificate(const std::filesystem::path& dir, const std::string& name,
                                      const std::string& subject_alt_names) {
  TestCertificate cert{dir / (name + ".crt"), dir / (name + ".key")};
  // An EC key keeps generation fast.
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=localhost -addext 'subjectAltName=" +
      subject_alt_names + "' -keyout '" + cert.key_file.string() + "' -out '" +
      cert.cert_file.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("openssl could not create a test certificate in " + dir.string());
  }
  return cert;
}

}  // namespace quillfen::test
