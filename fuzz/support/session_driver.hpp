// Drives the real connection code (protocol sniffing, HTTP/1.1 and HTTP/2 sessions) with the
// bytes a client would send, over an in-memory stream (support/memory_stream.hpp) inside one
// io_context that is only ever polled: no system call carries the bytes and nothing waits for
// a timer, so one input runs in microseconds and always the same way.
// Used by the session fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillfen::fuzz {

struct DriveOptions {
  // Most bytes one server read takes, so that requests arrive split at arbitrary points;
  // 0: each read takes all there is.
  std::size_t chunk_bytes = 0;
};

// Serves one connection whose client sends `input`, reads every answer byte, then half-closes
// once the server has nothing left to do, and closes. Aborts (a finding) when an exception
// leaves the connection or the server never finishes with the connection.
void drive_connection(std::span<const std::uint8_t> input, const DriveOptions& options);

}  // namespace quillfen::fuzz
