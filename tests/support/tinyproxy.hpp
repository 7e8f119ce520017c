// Tinyproxy: a real forward proxy (Debian's tinyproxy) for tests, started in the foreground on
// a free loopback port with a configuration file written here, and stopped with the object.
// Its log (level Connect) names every request it was asked to forward or tunnel.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/process.hpp"

namespace quillfen::test {

struct TinyproxyOptions {
  // When set, only clients that send these credentials (Proxy-Authorization: Basic) are served;
  // the others get 407.
  std::optional<std::pair<std::string, std::string>> basic_auth;
  // When set, CONNECT is allowed to this port only; tunnels to other ports get 403.
  std::optional<int> connect_port;
};

class Tinyproxy {
 public:
  explicit Tinyproxy(TinyproxyOptions options = {});
  int port() const { return port_; }
  // "http://127.0.0.1:PORT", with "user:password@" in front of the host when given.
  std::string url(const std::string& userinfo = "") const;
  // The log so far.
  std::string log() const;
  // Whether the log shows a request line starting with `request` ("CONNECT 127.0.0.1:443").
  bool saw_request(const std::string& request) const;

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

}  // namespace quillfen::test
