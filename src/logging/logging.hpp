// Process-wide logging: one spdlog logger per target (quillfen, quillfen::server, ...),
// all sharing the same sinks and a level filter built from a directive string such as
// "info" or "warn,quillfen::server=debug". Until install() runs, every logger is silent,
// which is what configuration loading (run before logging exists) relies on.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace quillfen::logging {

// The targets this program logs under.
inline constexpr std::string_view target_main = "quillfen";
inline constexpr std::string_view target_server = "quillfen::server";
inline constexpr std::string_view target_pipeline = "quillfen::pipeline";
inline constexpr std::string_view target_intent = "quillfen::intent";
inline constexpr std::string_view target_llm = "quillfen::llm";
inline constexpr std::string_view target_config = "quillfen::config";
inline constexpr std::string_view target_redaction = "quillfen::redaction";
inline constexpr std::string_view target_images = "quillfen::images";

// A parsed filter: a default level plus per-target levels; a target directive covers its
// sub-targets ("quillfen=debug" covers "quillfen::server").
struct LevelFilter {
  spdlog::level::level_enum default_level = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> directives;

  // nullopt when the text is not a valid directive list.
  static std::optional<LevelFilter> parse(std::string_view text);
  spdlog::level::level_enum level_for(std::string_view target) const;
};

struct Setup {
  LevelFilter filter;
  bool color = true;                      // false when NO_COLOR is set to a non-empty value
  std::optional<std::string> file_prefix;  // daily file "<prefix>.YYYY-MM-DD" in the cwd
};

// Installs the console sink (standard output, synchronous) and, with a file prefix, the daily
// file sink behind a bounded queue drained by one writer thread. Throws std::runtime_error
// when the log file cannot be created.
void install(const Setup& setup);

// Waits until the lines queued for the log file have been written and flushed (at most
// `timeout`); nothing to do without a file. Called once at a graceful shutdown.
void flush_file(std::chrono::milliseconds timeout);

// Replaces all sinks with the given ones (tests capture log lines this way).
void install_sinks(std::vector<spdlog::sink_ptr> sinks, const LevelFilter& filter,
                   bool color = false);

// The logger of a target; never null. Cheap enough to call per log line, but callers on hot
// paths may keep the reference: loggers live for the whole process.
spdlog::logger& logger(std::string_view target);

}  // namespace quillfen::logging
