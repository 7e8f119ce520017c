#include "support/tinyproxy.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace quillfen::test {

Tinyproxy::Tinyproxy(TinyproxyOptions options) : port_(free_port()) {
  std::string conf = fmt::format(
      "Port {}\n"
      "Listen 127.0.0.1\n"
      "Timeout 30\n"
      "MaxClients 50\n"
      "LogLevel Connect\n"
      "LogFile \"{}\"\n"
      "PidFile \"{}\"\n",
      port_, (dir_.path() / "tinyproxy.log").string(), (dir_.path() / "tinyproxy.pid").string());
  if (options.basic_auth) {
    conf += fmt::format("BasicAuth {} {}\n", options.basic_auth->first, options.basic_auth->second);
  }
  if (options.connect_port) conf += fmt::format("ConnectPort {}\n", *options.connect_port);
  auto path = dir_.write("tinyproxy.conf", conf);
  ProcessOptions process_options;
  process_options.args = {"-d", "-c", path.string()};
  process_ = std::make_unique<Process>("/usr/bin/tinyproxy", std::move(process_options));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!can_connect(port_)) {
    if (!process_->running() || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("tinyproxy did not start: " + process_->stderr_text() + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Tinyproxy::url(const std::string& userinfo) const {
  return fmt::format("http://{}{}127.0.0.1:{}", userinfo, userinfo.empty() ? "" : "@", port_);
}

std::string Tinyproxy::log() const {
  std::ifstream in(dir_.path() / "tinyproxy.log");
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

bool Tinyproxy::saw_request(const std::string& request) const {
  return log().find("): " + request) != std::string::npos;
}

}  // namespace quillfen::test
