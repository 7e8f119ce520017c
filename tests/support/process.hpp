// Runs a child process (usually the real quillfen binary) for integration tests, with its
// standard output and error captured in files, and kills it when the handle goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillfen::test {

// A fresh empty directory under the system temp dir, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes a file (creating parent directories) and returns its path.
  std::filesystem::path write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

struct ProcessOptions {
  std::vector<std::string> args;                    // without argv[0]
  std::filesystem::path cwd;                        // empty: inherit
  std::map<std::string, std::optional<std::string>> env;  // value nullopt unsets the variable
};

class Process {
 public:
  Process(const std::string& program, ProcessOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits for the exit status (or -signal); nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool running();
  void kill();
  // Sends a signal (SIGTERM, SIGINT...) without waiting.
  void signal(int signo);

  std::string stdout_text() const;
  std::string stderr_text() const;
  // Polls stdout until it contains needle; false on timeout or exit.
  bool wait_for_stdout(const std::string& needle,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  TempDir capture_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// Whether something accepts a TCP connection on 127.0.0.1:port now.
bool can_connect(int port);

// Path of the quillfen binary and of the source tree (set by CMake).
std::string quillfen_binary();
std::filesystem::path source_dir();

}  // namespace quillfen::test
