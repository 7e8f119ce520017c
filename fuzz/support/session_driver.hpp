// Drives the real connection code (protocol sniffing, HTTP/1.1 and HTTP/2 sessions) with the
// bytes a client would send, over a Unix socket pair inside one io_context that is only ever
// polled: nothing waits for a timer, so one input runs in microseconds and always the same way.
// Used by the session fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillfen::fuzz {

struct DriveOptions {
  // Bytes per write; 0 sends the whole input with one write.
  std::size_t chunk_bytes = 0;
};

// Serves one connection whose client sends `input`, reads every answer byte, then half-closes
// once the server has nothing left to do, and closes. Aborts (a finding) when an exception
// leaves the connection or the server never finishes with the connection.
void drive_connection(std::span<const std::uint8_t> input, const DriveOptions& options);

}  // namespace quillfen::fuzz
