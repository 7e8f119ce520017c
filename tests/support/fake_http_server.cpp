/*
 * Runs a scripted HTTP/1.1 server on loopback, over plain TCP or TLS. start() binds the listener
 * and launches accept_loop, which gives each accepted connection a State and a thread in serve;
 * that thread alternates read_request and the handler until the connection closes, the input ends
 * or the handler throws. Impl::mu guards the request log and the connection and thread lists, each
 * State has its own mutex for its flags and for closing the descriptor, and where both are held
 * Impl::mu comes first. Other threads only shut a socket down, which wakes the owner to clean up.
 */
#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace quillfen::test {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so a byte above 127 must pass through unsigned char
  // first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal takes its length from a alone and would run past the
  // end of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// An unlisted code still gives a well-formed status line: 418 becomes "HTTP/1.1 418 Status".
std::string_view reason_for(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// Leaves out the blank line that ends the head, so that http_response and chunked_head can each
// add their own framing header first.
std::string head_lines(int status, std::string_view content_type,
                       const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_for(status)) + "\r\n";
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  for (const auto& [name, value] : extra) out += name + ": " + value + "\r\n";
  return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Socket (and TLS session) of one connection. The connection thread owns reading and
// writing; other threads only ever call ::shutdown on the descriptor, under the mutex, so a
// descriptor number is never touched after the owner closed it.
struct FakeConnection::State {
  int fd = -1;
  // Null on a plain connection; read_some and write_all choose their path by it.
  SSL* ssl = nullptr;
  std::mutex mu;
  bool closed = false;           // close() was called or the server shut the connection down
  bool waiting = false;          // idle between requests
  bool close_when_idle = false;  // close_idle_connections() came while a request was served

  // Does the cleanup when accept_loop drops a connection before serve gets it. After release()
  // both fields are reset and nothing is left to do here.
  ~State() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  void shutdown_socket() {
    std::lock_guard lock(mu);
    closed = true;
    // Shutting down makes a read blocked in the connection thread return, while the descriptor
    // stays reserved until that thread calls release().
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  // Releases the descriptor; only the connection's own thread calls this, when it is done.
  void release() {
    std::lock_guard lock(mu);
    closed = true;
    // The session goes before the descriptor it uses. SSL_free does not close a descriptor set
    // with SSL_set_fd, hence the separate close.
    if (ssl != nullptr) SSL_free(ssl);
    ssl = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  bool is_closed() {
    std::lock_guard lock(mu);
    return closed;
  }

  // Reads some bytes; 0 at end of stream or on error.
  std::size_t read_some(char* data, std::size_t size) {
    if (ssl != nullptr) {
      // SSL_read takes an int length, so a larger size is capped at 1 << 30.
      int n = SSL_read(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    for (;;) {
      ssize_t n = ::recv(fd, data, size, 0);
      // A signal is not the end of the stream; without the retry the caller would drop a live
      // connection.
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }

  // Loops because one call may take only part of the data: if send accepts 16000 of 40000 bytes,
  // the next round offers the other 24000. On false, some bytes may already have gone out.
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      if (ssl != nullptr) {
        int n = SSL_write(ssl, bytes.data(),
                          static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else {
        // MSG_NOSIGNAL covers this send only. SSL_write has no such flag, so the TLS path relies
        // on start() ignoring SIGPIPE.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    return true;
  }
};

bool FakeConnection::write(std::string_view bytes) {
  // The connection may still be shut down right after this test; write_all then reports the
  // failure itself.
  if (state_->is_closed()) return false;
  return state_->write_all(bytes);
}

// The descriptor stays open until serve releases it, so the handler can go on using the connection
// object; later writes return false.
void FakeConnection::close() { state_->shutdown_socket(); }

bool FakeConnection::wait_peer_closed(std::chrono::milliseconds timeout) {
  // A fixed deadline keeps a peer that goes on sending from extending the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char scratch[4096];
  for (;;) {
    // Bytes already decrypted inside the session do not make the socket readable, so poll could
    // sleep although there is data to drain.
    bool buffered = state_->ssl != nullptr && SSL_pending(state_->ssl) > 0;
    if (!buffered) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The cast truncates, so less than a whole millisecond left counts as a timeout.
      if (left.count() <= 0) return false;
      pollfd p{state_->fd, POLLIN | POLLRDHUP, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return false;
      // A failing poll is treated like a read error: the peer counts as gone.
      if (r < 0) return true;
    }
    // What is read here never reaches the buffer in serve, so a next request sent during the wait
    // is lost.
    if (state_->read_some(scratch, sizeof scratch) == 0) return true;
  }
}

struct FakeHttpServer::Impl {
  FakeHandler handler;
  // Null for plain HTTP. Owned here and freed by stop().
  SSL_CTX* tls = nullptr;
  int listen_fd = -1;
  // stop() writes a byte to [1] to wake accept_loop, which polls [0] together with the listener.
  int wake_pipe[2] = {-1, -1};
  int port = 0;
  std::thread acceptor;

  mutable std::mutex mu;
  std::vector<RecordedRequest> requests;
  // Finished connections stay listed until stop(), with closed set and no descriptor.
  std::vector<std::shared_ptr<FakeConnection::State>> connections;
  std::vector<std::thread> threads;
  bool stopping = false;
  std::atomic<std::size_t> accepted{0};

  void start() {
    // A client that goes away while a handler writes must not kill the test process.
    ::signal(SIGPIPE, SIG_IGN);
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd, 128) != 0) {
      throw std::runtime_error(std::string("bind/listen failed: ") + std::strerror(errno));
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // bind was given port 0; getsockname has put the port the system chose into addr, in network
    // byte order.
    port = ntohs(addr.sin_port);
    if (::pipe2(wake_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Comes last because the thread uses listen_fd and wake_pipe at once. The handler and tls must
    // be set before start(), as a client may connect immediately.
    acceptor = std::thread([this] { accept_loop(); });
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // The wake pipe is checked before accepting, so a stop wins over clients still in the queue.
      if (r < 0 || (fds[1].revents & POLLIN) != 0) return;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Without TCP_NODELAY the kernel may hold back small writes, which would blur the pauses a
      // handler puts between them.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto state = std::make_shared<FakeConnection::State>();
      state->fd = fd;
      // Counted before any TLS handshake, so a connection whose handshake fails is included.
      ++accepted;
      std::lock_guard lock(mu);
      if (stopping) return;  // state's destructor closes fd
      connections.push_back(state);
      threads.emplace_back([this, state] { serve(state); });
    }
  }

  // Marks the connection idle before it blocks for a next request; false when it was asked
  // to close at this point instead.
  static bool enter_idle(FakeConnection::State& state) {
    // Testing close_when_idle and setting waiting under one lock leaves no gap:
    // close_idle_connections() either finds the connection waiting and shuts it down, or sets the
    // flag before this test.
    std::lock_guard lock(state.mu);
    if (state.close_when_idle) {
      state.closed = true;
      if (state.fd >= 0) ::shutdown(state.fd, SHUT_RDWR);
      return false;
    }
    state.waiting = true;
    return true;
  }

  static void leave_idle(FakeConnection::State& state) {
    std::lock_guard lock(state.mu);
    state.waiting = false;
  }

  // Reads until buffer holds at least `needed` bytes; false at end of stream.
  static bool fill(FakeConnection::State& state, std::string& buffer, std::size_t needed) {
    char data[16384];
    while (buffer.size() < needed) {
      std::size_t n = state.read_some(data, sizeof data);
      if (n == 0) return false;
      buffer.append(data, n);
    }
    return true;
  }

  // Reads up to and including the next CRLF; the line without it.
  static std::optional<std::string> read_line(FakeConnection::State& state, std::string& buffer) {
    char data[16384];
    for (;;) {
      // Searches the whole buffer before reading, which uses bytes that came with the head and
      // finds a CRLF split across two reads.
      auto pos = buffer.find("\r\n");
      if (pos != std::string::npos) {
        std::string line = buffer.substr(0, pos);
        buffer.erase(0, pos + 2);
        return line;
      }
      std::size_t n = state.read_some(data, sizeof data);
      if (n == 0) return std::nullopt;
      buffer.append(data, n);
    }
  }

  // One request from the connection; nullopt when the connection ended or sent garbage.
  std::optional<RecordedRequest> read_request(FakeConnection::State& state, std::string& buffer) {
    char data[16384];
    std::size_t head_end;
    bool first = true;
    for (;;) {
      head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) break;
      // Idle means that nothing of a request has arrived. A partly received head, or bytes left
      // over from the previous read, count as a request in progress.
      bool idle = first && buffer.empty();
      if (idle && !enter_idle(state)) return std::nullopt;
      std::size_t n = state.read_some(data, sizeof data);
      if (idle) leave_idle(state);
      first = false;
      if (n == 0) return std::nullopt;
      buffer.append(data, n);
    }
    // head and the views cut from it point into buffer, so everything kept must be copied before
    // the erase below.
    std::string_view head(buffer.data(), head_end);
    RecordedRequest req;
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    // Splitting at the first and last space keeps inner spaces in the target: "GET /a b HTTP/1.1"
    // gives "/a b". With fewer than two spaces the request is refused; the version is not checked.
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    // Without header lines line_end is npos, and npos + 2 would wrap around to 1, so that case is
    // handled apart.
    std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
    while (!rest.empty()) {
      auto eol = rest.find("\r\n");
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? "" : rest.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(lower(trim(line.substr(0, colon))),
                               std::string(trim(line.substr(colon + 1))));
    }
    buffer.erase(0, head_end + 4);

    // Must be sent before the body is read, because a client that sent this header may hold the
    // body back until it sees the reply.
    if (auto expect = req.header("expect"); expect && iequals(*expect, "100-continue")) {
      if (!state.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
    }
    auto te = req.header("transfer-encoding");
    // Chunked framing takes precedence over Content-Length, and the search also matches a list
    // such as "gzip, chunked".
    if (te && lower(*te).find("chunked") != std::string::npos) {
      for (;;) {
        auto size_line = read_line(state, buffer);
        if (!size_line) return std::nullopt;
        std::size_t size = 0;
        // Parsing stops at the first character that is not a hex digit, so "1a;x=y" gives 26 and
        // the chunk extension is ignored.
        auto [ptr, ec] =
            std::from_chars(size_line->data(), size_line->data() + size_line->size(), size, 16);
        if (ec != std::errc()) return std::nullopt;
        if (size == 0) {
          // Trailer fields up to the empty line.
          for (;;) {
            auto trailer = read_line(state, buffer);
            if (!trailer) return std::nullopt;
            if (trailer->empty()) break;
          }
          break;
        }
        // The 2 covers the CRLF after the data: for size 5, 7 bytes are awaited, 5 go to the body
        // and 7 leave the buffer.
        if (!fill(state, buffer, size + 2)) return std::nullopt;
        req.body.append(buffer, 0, size);
        buffer.erase(0, size + 2);
      }
    } else if (auto cl = req.header("content-length")) {
      std::size_t length = 0;
      auto [ptr, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
      if (ec != std::errc()) return std::nullopt;
      if (!fill(state, buffer, length)) return std::nullopt;
      req.body = buffer.substr(0, length);
      buffer.erase(0, length);
    }
    // With neither framing header the body stays empty, and whatever remains in buffer is taken as
    // the start of the next request.
    return req;
  }

  void serve(const std::shared_ptr<FakeConnection::State>& state) {
    if (tls != nullptr) {
      // The handshake runs on the connection's own thread, so a slow client does not hold up
      // accept_loop.
      state->ssl = SSL_new(tls);
      SSL_set_fd(state->ssl, state->fd);
      if (SSL_accept(state->ssl) != 1) {
        ERR_clear_error();
        state->release();
        return;
      }
    }
    FakeConnection connection(state);
    // Lives as long as the connection, since one read may also bring the start of the following
    // request.
    std::string buffer;
    while (!state->is_closed()) {
      auto req = read_request(*state, buffer);
      if (!req) break;
      {
        // Recorded before the handler runs, so a test that has received the response is sure to
        // find its request in requests().
        std::lock_guard lock(mu);
        requests.push_back(*req);
      }
      try {
        handler(*req, connection);
      } catch (...) {
        // A failing handler ends its connection, not the test process.
        break;
      }
    }
    state->release();
  }

  // The order matters: the acceptor is joined first so that no connection can be added afterwards,
  // then the sockets are shut down to wake blocked reads, and the descriptors and TLS context go
  // once no thread uses them.
  void stop() {
    std::vector<std::thread> to_join;
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    if (wake_pipe[1] >= 0) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(wake_pipe[1], &c, 1);
    }
    if (acceptor.joinable()) acceptor.join();
    {
      std::lock_guard lock(mu);
      for (auto& c : connections) c->shutdown_socket();
      // The threads are moved out and joined without holding mu, because serve takes mu to record
      // a request and would otherwise deadlock with the join.
      to_join.swap(threads);
    }
    for (auto& t : to_join) t.join();
    {
      std::lock_guard lock(mu);
      connections.clear();
    }
    if (listen_fd >= 0) ::close(listen_fd);
    for (int fd : wake_pipe) {
      if (fd >= 0) ::close(fd);
    }
    if (tls != nullptr) SSL_CTX_free(tls);
  }
};

FakeHttpServer::FakeHttpServer(FakeHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->start();
}

FakeHttpServer::FakeHttpServer(FakeHandler handler, FakeTlsOptions tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, tls.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ctx != nullptr) SSL_CTX_free(ctx);
    ERR_clear_error();
    throw std::runtime_error("cannot load TLS certificate " + tls.cert_file + " and key " +
                             tls.key_file);
  }
  // Set before start() because serve and base_url() choose TLS by this pointer.
  impl_->tls = ctx;
  impl_->start();
}

FakeHttpServer::~FakeHttpServer() { impl_->stop(); }

int FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::base_url() const {
  return std::string(impl_->tls != nullptr ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t FakeHttpServer::connections_accepted() const { return impl_->accepted.load(); }

void FakeHttpServer::close_idle_connections() {
  std::lock_guard lock(impl_->mu);
  for (auto& c : impl_->connections) {
    std::lock_guard state_lock(c->mu);
    // The list still holds connections that have ended; they need nothing more.
    if (c->closed) continue;
    if (c->waiting) {
      // Set together with the shutdown so that the loop in serve ends as well as the blocked read.
      c->closed = true;
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    } else {
      // Still finishing a response the client may already hold: closed as soon as it is idle,
      // before it reads another request.
      c->close_when_idle = true;
    }
  }
}

std::string http_response(int status, std::string_view content_type, std::string_view body,
                          const std::vector<std::pair<std::string, std::string>>& extra_headers) {
  std::string out = head_lines(status, content_type, extra_headers);
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

std::string chunked_head(int status, std::string_view content_type,
                         const std::vector<std::pair<std::string, std::string>>& extra_headers) {
  return head_lines(status, content_type, extra_headers) + "Transfer-Encoding: chunked\r\n\r\n";
}

std::string chunk(std::string_view data) {
  // Encoding empty data would give "0", CRLF, CRLF, which is the terminator and would end the body
  // early.
  if (data.empty()) return {};
  char size[32];
  // Chunk sizes are hexadecimal: 26 bytes of data are announced as "1a".
  auto [end, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
  std::string out(size, end);
  out += "\r\n";
  out += data;
  out += "\r\n";
  return out;
}

// The second CRLF is the empty line that closes a trailer section without fields.
std::string last_chunk() { return "0\r\n\r\n"; }

}  // namespace quillfen::test
