// ConfigError: why loading the configuration failed. Returned by Config::load and carried
// inside the system Error when start-up fails (the entry point prints its debug rendering).
#pragma once

#include <string>

namespace quillfen::config {

struct ConfigError {
  enum class Kind { FileRead, Parse, NotFound, Validation };

  Kind kind;
  // FileRead: the operating system's error text; Parse: the YAML reader's message;
  // NotFound: the complete message; Validation: the failed check's message.
  std::string message;

  static ConfigError file_read(std::string os_error) { return {Kind::FileRead, std::move(os_error)}; }
  static ConfigError parse(std::string reason) { return {Kind::Parse, std::move(reason)}; }
  static ConfigError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static ConfigError validation(std::string text) { return {Kind::Validation, std::move(text)}; }

  // "Failed to read configuration file: ...", "Invalid configuration: ..." and so on.
  std::string display() const;
  // Kind name and payload, e.g. Validation("server.bind must not be empty").
  std::string debug() const;
};

// Text between double quotes with backslash, double quote and control characters escaped,
// the way paths and messages appear in debug renderings ("quillfen.yaml").
std::string quoted_debug(std::string_view text);

}  // namespace quillfen::config
