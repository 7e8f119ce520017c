/*
 * Reads single client headers strictly: a value with an unacceptable byte is treated as absent,
 * not repaired.
 */
#include "server/client_headers.hpp"

#include <cctype>

namespace quillfen::server {
namespace {

bool is_header_text(std::string_view value) {
  for (unsigned char c : value) {
    // Rejects CR, LF, other control characters, DEL and every byte from 0x80 up; the unsigned loop
    // variable keeps those high bytes from comparing as negative.
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> header_text(const http::Request& request, std::string_view name) {
  auto value = request.header(name);
  if (!value || !is_header_text(*value)) return std::nullopt;
  return std::string(*value);
}

bool read_bypass(const http::Request& request) {
  auto value = request.header("x-quillfen-bypass");
  if (!value || value->size() != 4 || !is_header_text(*value)) return false;
  constexpr std::string_view expected = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    if (std::tolower(static_cast<unsigned char>((*value)[i])) != expected[i]) return false;
  }
  return true;
}

}  // namespace quillfen::server
