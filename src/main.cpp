// Process entry: command line, configuration, logging, then the server, in that order.
// Exit statuses: 0 for --help/--version, 2 for a usage error, 1 when start-up fails (the
// error's debug rendering is printed as "Error: ..."), 101 when the runtime or the log file
// cannot be set up.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "logging/logging.hpp"
#include "server/runtime.hpp"
#include "server/server.hpp"

namespace {

using quillfen::Error;

constexpr const char* version_text = "0.1.0";
constexpr const char* about_text =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs";

struct Args {
  std::string config = "quillfen.yaml";
  std::optional<std::string> log_level;
};

// nullopt means "carry on"; a value is the exit status to stop with.
std::optional<int> parse_args(int argc, char** argv, Args& args) {
  CLI::App app{about_text, "quillfen"};
  app.set_version_flag("-V,--version", std::string("quillfen ") + version_text);
  app.add_option("-c,--config", args.config, "Configuration file path")
      ->option_text("<CONFIG>")
      ->capture_default_str();
  app.add_option("-l,--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
      ->option_text("<LOG_LEVEL>");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  return std::nullopt;
}

bool color_enabled() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || no_color[0] == '\0';
}

void install_logging(const quillfen::config::Config& config, const Args& args) {
  namespace logging = quillfen::logging;
  const std::string& level = args.log_level ? *args.log_level : config.logging.level;
  logging::Setup setup;
  setup.filter = logging::LevelFilter::parse(level).value_or(
      *logging::LevelFilter::parse("info"));
  setup.color = color_enabled();
  setup.file_prefix = config.logging.file;
  logging::install(setup);
}

// Everything after the runtime exists. Returns a start-up or serve error, or nothing after a
// graceful shutdown.
std::optional<Error> run(quillfen::server::Runtime& runtime, const Args& args) {
  auto config = quillfen::config::Config::load(args.config);
  if (!config) return Error(std::move(config).error());

  try {
    install_logging(*config, args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }

  auto& log = quillfen::logging::logger(quillfen::logging::target_main);
  log.info("Starting QUILLFEN v{}", version_text);
  log.info("Configuration loaded from: {}", quillfen::config::quoted_debug(args.config));

  auto server = quillfen::server::Server::create(std::move(*config));
  if (!server) return std::move(server).error();
  return (*server)->run(runtime);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<quillfen::server::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception&) {
    std::fprintf(stderr, "Failed building the Runtime\n");
    return 101;
  }

  Args args;
  if (auto status = parse_args(argc, argv, args)) return *status;

  std::optional<Error> error = run(*runtime, args);
  if (!error) {
    quillfen::logging::flush_file(std::chrono::seconds(5));
    std::fflush(stdout);
    std::_Exit(0);  // the drain is over; nothing else needs an orderly teardown
  }
  std::fprintf(stderr, "Error: %s\n", error->debug().c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(1);  // worker threads are still running; no orderly teardown is needed
}
