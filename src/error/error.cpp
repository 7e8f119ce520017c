/*
 * Turns an Error into its display text, debug text, HTTP status, code and JSON body, using one
 * table row chosen by the error's kind. The methods reach that row through info, and to_http_body
 * joins code and display into the answer, escaping both on the way. No state is kept between
 * calls.
 */
#include "error/error.hpp"

#include <array>

namespace quillfen {
namespace {

struct KindInfo {
  Error::Kind kind;
  std::string_view name;
  std::string_view display_prefix;
  unsigned status;
  std::string_view code;
};

// Rows must stand in the order of Error::Kind, because info uses the enumerator's value as an
// unchecked index and never compares the kind field. A new kind needs its row at the same position
// and a larger array size.
constexpr std::array<KindInfo, 12> kinds = {{
    {Error::Kind::Config, "Config", "Configuration error: ", 500, "CONFIG_ERROR"},
    {Error::Kind::Http, "Http", "HTTP request error: ", 502, "HTTP_ERROR"},
    {Error::Kind::Json, "Json", "JSON error: ", 400, "JSON_ERROR"},
    {Error::Kind::Llm, "Llm", "LLM inference error: ", 502, "LLM_ERROR"},
    {Error::Kind::Intent, "Intent", "Intent classification error: ", 500, "INTENT_ERROR"},
    {Error::Kind::Image, "Image", "Image processing error: ", 422, "IMAGE_ERROR"},
    {Error::Kind::Io, "Io", "IO error: ", 500, "IO_ERROR"},
    {Error::Kind::Timeout, "Timeout", "Timeout error: ", 504, "TIMEOUT_ERROR"},
    {Error::Kind::InvalidRequest, "InvalidRequest", "Invalid request: ", 400, "INVALID_REQUEST"},
    {Error::Kind::Upstream, "Upstream", "Upstream error: ", 502, "UPSTREAM_ERROR"},
    {Error::Kind::Routing, "Routing", "Routing error: ", 500, "ROUTING_ERROR"},
    {Error::Kind::ToolExecution, "ToolExecution", "Tool execution error: ", 500,
     "TOOL_EXECUTION_ERROR"},
}};

const KindInfo& info(Error::Kind kind) { return kinds[static_cast<std::size_t>(kind)]; }

// JSON string escaping for the error body; messages may hold quotes, control bytes or UTF-8.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  // Read as unsigned char, UTF-8 bytes from 0x80 up stay clear of the control-byte test below and
  // are copied as they are.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string Error::display() const {
  // For Config the text comes from config_error, not from message.
  if (kind == Kind::Config) return std::string(info(kind).display_prefix) + config_error.display();
  return std::string(info(kind).display_prefix) + message;
}

std::string Error::debug() const {
  const auto name = std::string(info(kind).name);
  if (kind == Kind::Config) return name + "(" + config_error.debug() + ")";
  return name + "(" + config::quoted_debug(message) + ")";
}

unsigned Error::http_status() const { return info(kind).status; }

std::string_view Error::code() const { return info(kind).code; }

std::string Error::to_http_body() const {
  // Error::upstream("timed out") gives {"error":{"code":"UPSTREAM_ERROR","message":"Upstream
  // error: timed out"}}.
  std::string body = R"({"error":{"code":)";
  append_json_string(body, code());
  body += R"(,"message":)";
  append_json_string(body, display());
  body += "}}";
  return body;
}

}  // namespace quillfen
