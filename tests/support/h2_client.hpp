// H2Client: an HTTP/2 client over cleartext (prior knowledge) for tests that need control over
// frames that curl and nghttp do not give: several streams on one connection with a chosen
// receive window that is never reopened, RST_STREAM on a live connection, a header list
// larger than the server advertises. It is nghttp2's own client session over a blocking
// loopback socket, driven by run_until() from the test's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace quillfen::test {

struct H2ClientOptions {
  // The stream window offered to the server. Windows are never reopened (no WINDOW_UPDATE),
  // so a stream receives at most this many body bytes.
  std::uint32_t initial_window_bytes = 65535;
  // Largest header block the client agrees to send (nghttp2 would refuse a header list over
  // the server's advertised limit by itself otherwise).
  std::size_t max_send_header_block_bytes = 1 << 20;
};

struct H2Stream {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // without pseudo-headers
  std::string body;
  bool closed = false;
  std::uint32_t error_code = 0;  // of RST_STREAM, 0 when the stream ended normally
};

class H2Client {
 public:
  explicit H2Client(int port, H2ClientOptions options = {});
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Queues a request; returns its stream id. Sent by the next run_until().
  std::int32_t request(const std::string& method, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       std::optional<std::string> body = std::nullopt);
  std::int32_t get(const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return request("GET", path, headers);
  }
  // Queues RST_STREAM with CANCEL (0x8) or the given code.
  void reset(std::int32_t stream_id, std::uint32_t error_code = 0x8);

  // Exchanges frames until the condition holds (true), the server closes the connection, or
  // the bound passes (false unless the condition holds by then).
  bool run_until(const std::function<bool()>& condition,
                 std::chrono::milliseconds bound = std::chrono::seconds(10));

  H2Stream& stream(std::int32_t stream_id) { return streams_[stream_id]; }

  bool goaway_received = false;
  std::uint32_t goaway_error = 0;
  bool peer_closed = false;

  struct Callbacks;

 private:
  void flush();

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, H2Stream> streams_;
  std::map<std::int32_t, std::pair<std::string, std::size_t>> bodies_;  // to send, and sent
};

}  // namespace quillfen::test
