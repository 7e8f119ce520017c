/*
 * Couples an nghttp2 client session to one TCP socket by hand. request() and reset() only queue
 * frames inside the session; flush() moves the session's output to the socket, and run_until()
 * feeds received bytes back in. Feeding them fires the static callbacks, which fill streams_ and
 * the GOAWAY fields that the caller's condition can read between rounds. Request bodies wait in
 * bodies_ until the session pulls them during a flush. Nothing locks this state, so calls on one
 * client must not overlap.
 */
#include "support/h2_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace quillfen::test {

struct H2Client::Callbacks {
  static H2Client& self(void* user) { return *static_cast<H2Client*>(user); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_len, const std::uint8_t* value, std::size_t value_len,
                       std::uint8_t, void* user) {
    std::string n(reinterpret_cast<const char*>(name), name_len);
    std::string v(reinterpret_cast<const char*>(value), value_len);
    // Indexing creates the entry on first use, so callbacks need no lookup check. Headers of later
    // blocks are appended: a 103 followed by a 200 leaves status 200 and the fields of both.
    H2Stream& s = self(user).streams_[frame->hd.stream_id];
    if (n == ":status") {
      s.status = std::stoi(v);
    } else if (n.empty() || n.front() != ':') {
      s.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                     const std::uint8_t* data, std::size_t len, void* user) {
    self(user).streams_[stream_id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                      void* user) {
    H2Stream& s = self(user).streams_[stream_id];
    s.closed = true;
    s.error_code = error_code;
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self(user).goaway_received = true;
      self(user).goaway_error = frame->goaway.error_code;
    }
    return 0;
  }

  // Called by nghttp2 from within flush(), once per DATA frame it can fill. With a length of
  // 16384, a 20000-byte body goes out as 16384 and then 3616 bytes, the second with EOF. An empty
  // body sets EOF at once.
  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                           void* user) {
    auto& [body, sent] = self(user).bodies_[stream_id];
    // sent never exceeds body.size(), which keeps this unsigned subtraction from wrapping.
    const std::size_t n = std::min(length, body.size() - sent);
    std::memcpy(buf, body.data() + sent, n);
    sent += n;
    if (sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

// A failed connect leaves fd_ at -1 but still builds the session, so request() keeps working and
// run_until() returns without waiting.
H2Client::H2Client(int port, H2ClientOptions options) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::on_close);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::on_frame);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Received DATA is never given back as window. The setting below changes stream windows only;
  // the connection window stays at HTTP/2's initial 65535 bytes, shared by all streams.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_max_send_header_block_length(option, options.max_send_header_block_bytes);
  nghttp2_session_client_new2(&session_, cbs, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options.initial_window_bytes};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
}

H2Client::~H2Client() {
  nghttp2_session_del(session_);
  if (fd_ >= 0) ::close(fd_);
}

std::int32_t H2Client::request(const std::string& method, const std::string& path,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               std::optional<std::string> body) {
  // The entries point into the caller's strings without owning them. nghttp2_submit_request()
  // copies names and values, so the locals may go afterwards.
  auto nv = [](const std::string& n, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(),
                      v.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const std::string names[] = {":method", ":scheme", ":authority", ":path"};
  const std::string values[] = {method, "http", "127.0.0.1", path};
  std::vector<nghttp2_nv> nva;
  // HTTP/2 requires pseudo-headers before ordinary fields, hence these four go first.
  for (int i = 0; i < 4; ++i) nva.push_back(nv(names[i], values[i]));
  for (const auto& [name, value] : headers) nva.push_back(nv(name, value));
  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::read_body;
  const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                 body ? &provider : nullptr, nullptr);
  // A negative id is an nghttp2 error and records nothing. Storing the body after submitting is
  // early enough, because read_body() runs only when a flush sends.
  if (id > 0) {
    streams_[id];
    if (body) bodies_[id] = {std::move(*body), 0};
  }
  return id;
}

void H2Client::reset(std::int32_t stream_id, std::uint32_t error_code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
}

void H2Client::flush() {
  const std::uint8_t* data = nullptr;
  ssize_t n;
  while (fd_ >= 0 && (n = nghttp2_session_mem_send(session_, &data)) > 0) {
    if (::send(fd_, data, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) return;
  }
}

// Each round flushes before testing the condition, so queued requests and replies to the last
// input leave before any wait. With a bound of zero the loop is skipped: nothing is sent and only
// the condition is tested.
bool H2Client::run_until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < give_up) {
    flush();
    if (condition()) return true;
    if (peer_closed || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Waiting in 20 ms slices lets the deadline be checked while the server is silent.
    if (::poll(&p, 1, 20) <= 0) continue;
    std::uint8_t buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // End of stream, a socket error and a protocol error all count as a closed peer. The condition
    // gets a last look, since data handled earlier may already satisfy it.
    if (n <= 0 || nghttp2_session_mem_recv(session_, buf, static_cast<std::size_t>(n)) < 0) {
      peer_closed = true;
      return condition();
    }
  }
  return condition();
}

}  // namespace quillfen::test
