// Error: the one error type of the system. Every fallible operation outside configuration
// loading returns Result<T> (error/result.hpp) carrying an Error. Its display text, debug
// rendering, HTTP status and code all come from one table in error.cpp; a handler's Error
// becomes an HTTP answer only through to_http_body/http_status.
#pragma once

#include <string>
#include <string_view>

#include "config/config_error.hpp"
#include "error/result.hpp"

namespace quillfen {

struct Error {
  enum class Kind {
    Config,
    Http,
    Json,
    Llm,
    Intent,
    Image,
    Io,
    Timeout,
    InvalidRequest,
    Upstream,
    Routing,
    ToolExecution,
  };

  Kind kind;
  // The payload's display text: the message for the string kinds, the wrapped error's text
  // for Http, Json and Io. Config errors keep their ConfigError for the debug rendering.
  std::string message;
  config::ConfigError config_error{config::ConfigError::Kind::Validation, {}};

  Error(Kind k, std::string msg) : kind(k), message(std::move(msg)) {}
  Error(config::ConfigError e)  // NOLINT: wrapping a configuration error needs no message
      : kind(Kind::Config), message(e.display()), config_error(std::move(e)) {}

  static Error http(std::string m) { return {Kind::Http, std::move(m)}; }
  static Error json(std::string m) { return {Kind::Json, std::move(m)}; }
  static Error llm(std::string m) { return {Kind::Llm, std::move(m)}; }
  static Error intent(std::string m) { return {Kind::Intent, std::move(m)}; }
  static Error image(std::string m) { return {Kind::Image, std::move(m)}; }
  static Error io(std::string m) { return {Kind::Io, std::move(m)}; }
  static Error timeout(std::string m) { return {Kind::Timeout, std::move(m)}; }
  static Error invalid_request(std::string m) { return {Kind::InvalidRequest, std::move(m)}; }
  static Error upstream(std::string m) { return {Kind::Upstream, std::move(m)}; }
  static Error routing(std::string m) { return {Kind::Routing, std::move(m)}; }
  static Error tool_execution(std::string m) { return {Kind::ToolExecution, std::move(m)}; }

  // "Upstream error: ..." and so on.
  std::string display() const;
  // Kind name and payload: Config(Validation("...")), Upstream("...").
  std::string debug() const;
  // Status and upper-case code of the HTTP answer for this kind.
  unsigned http_status() const;
  std::string_view code() const;
  // {"error":{"code":...,"message":...}}, written compactly.
  std::string to_http_body() const;
};

}  // namespace quillfen
