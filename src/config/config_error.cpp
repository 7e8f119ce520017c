/*
 * Renders a ConfigError in two forms: display puts a phrase for the kind before the message, and
 * debug wraps the message, escaped by quoted_debug, in the kind's name.
 */
#include "config/config_error.hpp"

#include <fmt/format.h>

namespace quillfen::config {

std::string quoted_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative, pass the < 0x20 test and get
  // escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string ConfigError::display() const {
  switch (kind) {
    case Kind::FileRead: return "Failed to read configuration file: " + message;
    case Kind::Parse: return "Failed to parse configuration: " + message;
    case Kind::NotFound: return message;
    case Kind::Validation: return "Invalid configuration: " + message;
  }
  return message;
}

std::string ConfigError::debug() const {
  switch (kind) {
    case Kind::FileRead: return "FileRead(" + quoted_debug(message) + ")";
    case Kind::Parse: return "Parse(" + quoted_debug(message) + ")";
    case Kind::NotFound: return "NotFound(" + quoted_debug(message) + ")";
    case Kind::Validation: return "Validation(" + quoted_debug(message) + ")";
  }
  return quoted_debug(message);
}

}  // namespace quillfen::config
