// Starts the real quillfen binary on a free loopback port with a temporary configuration,
// and waits until it accepts connections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/process.hpp"

namespace quillfen::test {

struct QuillfenConfig {
  std::string upstream_url = "http://127.0.0.1:9/v1";  // nothing listens on the discard port
  std::string llm_endpoint = "http://127.0.0.1:9/v1/chat/completions";
  std::uint64_t upstream_timeout_secs = 10;
  std::uint64_t llm_timeout_secs = 2;
  std::string log_level = "info";
  std::string outbound_proxy;  // server.outbound-proxy, written only when set
  // Further keys of the llm section ("  answer-timeout-secs: 1\n"), appended verbatim.
  std::string llm_extra_yaml;
  // Further top-level YAML sections (routing:, text-compression:, ...), appended verbatim.
  std::string extra_yaml;
  // Further keys of the server section, each line indented by two spaces, appended verbatim.
  std::string server_yaml;
};

class QuillfenServer {
 public:
  explicit QuillfenServer(const QuillfenConfig& config = {},
                          std::map<std::string, std::optional<std::string>> env = {});

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  Process& process() { return *process_; }
  const TempDir& dir() const { return dir_; }
  std::string yaml() const { return yaml_; }

 private:
  TempDir dir_;
  int port_;
  std::string yaml_;
  std::unique_ptr<Process> process_;
};

}  // namespace quillfen::test
