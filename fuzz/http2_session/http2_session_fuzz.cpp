// The HTTP/2 side of a connection, fed the frames a client sends after its preface (which the
// target adds, so no input is spent on it). The first byte sets how many bytes go out per write
// (0: all at once); the rest are frames. Streams are answered by the fake handler of
// support/session_driver.cpp.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "support/session_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::vector<std::uint8_t> bytes(preface.begin(), preface.end());
  bytes.insert(bytes.end(), data + 1, data + size);
  quillfen::fuzz::DriveOptions options;
  options.chunk_bytes = data[0];
  quillfen::fuzz::drive_connection(bytes, options);
  return 0;
}
