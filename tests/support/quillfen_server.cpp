#include "support/quillfen_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace quillfen::test {

QuillfenServer::QuillfenServer(const QuillfenConfig& config,
                               std::map<std::string, std::optional<std::string>> env)
    : port_(free_port()) {
  yaml_ = fmt::format(
      "server:\n"
      "  bind: \"127.0.0.1:{}\"\n"
      "  upstream-url: \"{}\"\n"
      "  upstream-timeout-secs: {}\n"
      "{}"
      "llm:\n"
      "  endpoint: \"{}\"\n"
      "  model: \"local-test-model\"\n"
      "  timeout-secs: {}\n"
      "{}"
      "logging:\n"
      "  level: \"{}\"\n"
      "{}",
      port_, config.upstream_url, config.upstream_timeout_secs,
      (config.outbound_proxy.empty()
           ? std::string()
           : fmt::format("  outbound-proxy: \"{}\"\n", config.outbound_proxy)) +
          config.server_yaml,
      config.llm_endpoint, config.llm_timeout_secs, config.llm_extra_yaml, config.log_level,
      config.extra_yaml);
  auto path = dir_.write("quillfen.yaml", yaml_);
  ProcessOptions options;
  options.args = {"--config", path.string()};
  options.cwd = dir_.path();
  env.emplace("NO_COLOR", "1");
  // Tests talk to loopback servers; a proxy in the developer's environment must not apply
  // unless a test sets one (emplace keeps the test's own values).
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
    env.emplace(name, std::nullopt);
  }
  options.env = std::move(env);
  process_ = std::make_unique<Process>(quillfen_binary(), std::move(options));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!can_connect(port_)) {
    if (!process_->running() || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("quillfen did not start: " + process_->stderr_text() +
                               process_->stdout_text());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string QuillfenServer::url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

}  // namespace quillfen::test
