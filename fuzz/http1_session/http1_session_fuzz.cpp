// The HTTP/1.1 side of a connection, fed what a client sends. The first byte sets how many bytes
// go out per write (0: all at once), so requests also arrive split at arbitrary points; the
// rest is the byte stream. Requests are answered by a fake handler chosen by path (see
// support/session_driver.cpp): echo, unread body, streamed and failing bodies, large bodies.
#include <cstddef>
#include <cstdint>
#include <span>

#include "support/session_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  quillfen::fuzz::DriveOptions options;
  options.chunk_bytes = data[0];
  quillfen::fuzz::drive_connection(std::span(data + 1, size - 1), options);
  return 0;
}
