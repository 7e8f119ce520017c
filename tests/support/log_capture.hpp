// LogCapture: collects the log lines of every target as "<level> <target>: <message>"
// (e.g. "debug quillfen::intent: Routing: SHELL -> LOCAL_ONLY (explicit)") while it lives, so
// tests can assert on exact log output. Installing it replaces the process-wide sinks; on
// destruction logging goes silent again.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "logging/logging.hpp"

namespace quillfen::test {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "debug") : sink_(std::make_shared<Sink>()) {
    sink_->set_pattern("%l %n: %v");
    logging::install_sinks({sink_}, *logging::LevelFilter::parse(filter));
  }
  ~LogCapture() { logging::install_sinks({}, *logging::LevelFilter::parse("off")); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return sink_->lines(); }
  // Lines of one target, without the target: "info Stage 1: Intent Classification".
  std::vector<std::string> lines_of(std::string_view target) const {
    std::vector<std::string> out;
    // Built by appending: GCC 12 warns falsely (-Wrestrict) about `" " + std::string(...)`.
    std::string marker(1, ' ');
    marker.append(target).append(": ");
    for (const auto& line : sink_->lines()) {
      const auto at = line.find(marker);
      if (at == std::string::npos || line.find(' ') != at) continue;
      out.push_back(line.substr(0, at) + " " + line.substr(at + marker.size()));
    }
    return out;
  }
  void clear() { sink_->clear(); }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }
    void clear() {
      std::lock_guard lock(mutex_);
      lines_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      std::string line(buf.data(), buf.size());
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      lines_.push_back(std::move(line));
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };

  std::shared_ptr<Sink> sink_;
};

}  // namespace quillfen::test
