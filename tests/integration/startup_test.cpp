// The real binary's command line, start-up failures, exit statuses and log output.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "support/http_test_client.hpp"
#include "support/process.hpp"
#include "support/quillfen_server.hpp"

namespace quillfen::test {
namespace {

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Runs quillfen to completion in `cwd` with HOME pointing into it (so no per-user config of
// the machine is found).
RunResult run_quillfen(std::vector<std::string> args, const TempDir& cwd,
                       std::map<std::string, std::optional<std::string>> env = {}) {
  ProcessOptions options;
  options.args = std::move(args);
  options.cwd = cwd.path();
  env.emplace("HOME", cwd.path().string());
  env.emplace("XDG_CONFIG_HOME", std::nullopt);
  options.env = std::move(env);
  Process p(quillfen_binary(), std::move(options));
  auto status = p.wait(std::chrono::seconds(20));
  return {status.value_or(-999), p.stdout_text(), p.stderr_text()};
}

TEST(CommandLine, VersionAndHelpExitZero) {
  TempDir dir;
  auto version = run_quillfen({"--version"}, dir);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quillfen 0.1.0\n");
  EXPECT_EQ(run_quillfen({"-V"}, dir).out, "quillfen 0.1.0\n");

  auto help = run_quillfen({"--help"}, dir);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Local LLM preprocessor - guards the boundary between workspace and "
                          "remote inference APIs"),
            std::string::npos);
  EXPECT_NE(help.out.find("--config"), std::string::npos);
  EXPECT_NE(help.out.find("Configuration file path"), std::string::npos);
  EXPECT_NE(help.out.find("Log level (trace, debug, info, warn, error)"), std::string::npos);
}

TEST(CommandLine, UsageErrorsExitTwo) {
  TempDir dir;
  for (auto args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--config"}, {"extra-positional"}, {"-l"}}) {
    auto r = run_quillfen(args, dir);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_FALSE(r.err.empty()) << args[0];
  }
}

TEST(StartupErrors, PrintDebugRenderingAndExitOne) {
  struct Case {
    const char* name;
    const char* yaml;  // nullptr: no file at all
    const char* expected_err;
  };
  const Case cases[] = {
      {"missing file", nullptr,
       "Error: Config(NotFound(\"Configuration file not found: \\\"quillfen.yaml\\\". Create one "
       "from config/default.yaml\"))\n"},
      {"validation", "server:\n  bind: \"\"\n",
       "Error: Config(Validation(\"server.bind must not be empty\"))\n"},
      {"host name bind", "server:\n  bind: \"localhost:8080\"\n",
       "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n"},
      {"single space bind", "server:\n  bind: \" \"\n",
       "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.yaml) dir.write("quillfen.yaml", c.yaml);
    auto r = run_quillfen({}, dir);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.expected_err) << c.name;
  }
}

// Asking for OCR where Tesseract has no English data must not start a proxy that would send
// screenshots on unread; without OCR it starts.
TEST(StartupErrors, OcrWithoutItsLanguageDataIsAConfigError) {
  TempDir dir;
  TempDir no_data;
  dir.write("quillfen.yaml", "server:\n  bind: \"127.0.0.1:1\"\n");
  auto r = run_quillfen({}, dir, {{"TESSDATA_PREFIX", no_data.path().string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: Config(Validation(\"image-pipeline.ocr-engine is \\\"tesseract\\\" "
                        "but Tesseract's English data could not be loaded",
                        0),
            0u)
      << r.err;
}

TEST(StartupErrors, ParseErrorsAreConfigErrors) {
  TempDir dir;
  dir.write("bad.yaml", "image-pipeline:\n  jpeg-quality: 300\n");
  auto r = run_quillfen({"-c", "bad.yaml"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: Config(Parse(", 0), 0u) << r.err;
}

TEST(StartupErrors, LogFileThatCannotBeCreatedExits101) {
  TempDir dir;
  dir.write("quillfen.yaml", "logging:\n  file: missing-dir/quillfen.log\n");
  auto r = run_quillfen({}, dir);
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.err.find("missing-dir/quillfen.log."), std::string::npos) << r.err;
}

TEST(StartupErrors, PortInUseExitsOneWithOsError) {
  QuillfenServer first;
  TempDir dir;
  dir.write("quillfen.yaml",
            "server:\n  bind: \"127.0.0.1:" + std::to_string(first.port()) + "\"\n");
  auto r = run_quillfen({}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: Io("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Address already in use"), std::string::npos) << r.err;
}

TEST(Startup, FindsDefaultConfigButLogsCommandLinePath) {
  TempDir dir;
  const int port = free_port();
  dir.write("config/default.yaml", "server:\n  bind: \"127.0.0.1:" + std::to_string(port) + "\"\n");
  ProcessOptions options;
  options.cwd = dir.path();
  options.env = {{"HOME", dir.path().string()}, {"NO_COLOR", "1"}};
  Process p(quillfen_binary(), options);
  ASSERT_TRUE(p.wait_for_stdout("Starting QUILLFEN proxy server on 127.0.0.1:" + std::to_string(port)))
      << p.stdout_text() << p.stderr_text();
  const std::string out = p.stdout_text();
  EXPECT_NE(out.find("Starting QUILLFEN v0.1.0"), std::string::npos);
  EXPECT_NE(out.find("Configuration loaded from: \"quillfen.yaml\""), std::string::npos);
  // Lines logged while loading the configuration come before logging exists.
  EXPECT_EQ(out.find("Using default configuration from"), std::string::npos);
}

TEST(Logging, LineFormatWithoutColour) {
  QuillfenServer server;
  ASSERT_TRUE(server.process().wait_for_stdout("Starting QUILLFEN proxy server"));
  const std::string out = server.process().stdout_text();
  std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ThreadId\(\d+\) quillfen: Starting QUILLFEN v0\.1\.0)");
  EXPECT_TRUE(std::regex_search(out, line)) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST(Logging, ColourUnlessNoColorIsNonEmpty) {
  QuillfenServer coloured({}, {{"NO_COLOR", ""}});
  ASSERT_TRUE(coloured.process().wait_for_stdout("Starting QUILLFEN proxy server"));
  EXPECT_NE(coloured.process().stdout_text().find("\x1b["), std::string::npos);
}

TEST(Logging, LevelFromCommandLineOverridesFileAndBadLevelFallsBackToInfo) {
  TempDir dir;
  const int port = free_port();
  dir.write("quillfen.yaml", "server:\n  bind: \"127.0.0.1:" + std::to_string(port) +
                                 "\"\nlogging:\n  level: \"error\"\n");
  ProcessOptions options;
  options.cwd = dir.path();
  options.env = {{"NO_COLOR", "1"}};
  {
    options.args = {"-l", "not a level!"};
    Process p(quillfen_binary(), options);
    EXPECT_TRUE(p.wait_for_stdout("Starting QUILLFEN proxy server"));
  }
  {
    options.args = {};
    Process p(quillfen_binary(), options);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(p.running());
    EXPECT_EQ(p.stdout_text(), "");  // level error: the INFO banners are filtered out
  }
}

TEST(Logging, DailyFileInWorkingDirectory) {
  QuillfenConfig config;
  config.extra_yaml = "";
  TempDir dir;
  const int port = free_port();
  dir.write("quillfen.yaml", "server:\n  bind: \"127.0.0.1:" + std::to_string(port) +
                                 "\"\nlogging:\n  file: quillfen.log\n");
  ProcessOptions options;
  options.cwd = dir.path();
  options.env = {{"NO_COLOR", "1"}};
  Process p(quillfen_binary(), options);
  ASSERT_TRUE(p.wait_for_stdout("Starting QUILLFEN proxy server"));

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  const auto log_path = dir.path() / (std::string("quillfen.log.") + date);
  std::string content;
  for (int i = 0; i < 200 && content.find("Starting QUILLFEN proxy server") == std::string::npos; ++i) {
    std::ifstream in(log_path);
    content.assign(std::istreambuf_iterator<char>(in), {});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(content.find(" INFO quillfen: Starting QUILLFEN v0.1.0"), std::string::npos) << content;
  EXPECT_EQ(content.find("ThreadId"), std::string::npos);  // only the console shows threads
}

}  // namespace
}  // namespace quillfen::test
