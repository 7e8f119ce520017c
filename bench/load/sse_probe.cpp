// Stream probe for the load comparison (bench/load/compare.py). Plain blocking sockets and a
// small HTTP/1.1 response reader, so what it measures is the server, not a client library.
//
//   sse_probe latency <port> <path> <body-file> <count> [header ...]
//     Sends <count> POSTs one after another on one keep-alive connection and prints the
//     medians, in microseconds from the end of sending the request, of the arrival of the
//     first body byte and of the last: "ttfb_us=<n> ttlb_us=<n>".
//   sse_probe hold <port> <path> <body-file> <streams> <seconds> [header ...]
//     Opens <streams> connections, each with one streamed POST, waits until every stream has
//     delivered body bytes and prints "ready <open>"; then keeps reading them (so nothing
//     stalls on a full socket) until standard input ends or <seconds> pass, and closes all.
//
// Headers are given as "name: value". Exit status 1 on any failure, with a message.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Ends the process on the first failure, so the helpers below return only on success and their
// callers check no error codes. In both modes a request is built once, sent over loopback sockets,
// and the received bytes go through a ResponseReader, which separates body bytes from framing. The
// latency mode times one exchange after another on a single connection, while the hold mode polls
// many connections together with standard input. Sockets still open at a failure are left for
// process exit to close.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sse_probe: %s\n", what.c_str());
  std::exit(1);
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    die(std::string("connect: ") + std::strerror(errno));
  }
  // Turns off Nagle's algorithm, so a small last piece of a request is not held back waiting for
  // an acknowledgement, which would distort the timings.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // The kernel may accept only part of the data, hence the loop over the rest. MSG_NOSIGNAL
    // turns a write to a closed connection into an error that die can report, instead of a SIGPIPE
    // that kills the process silently.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) die(std::string("send: ") + std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// No Connection header is added: HTTP/1.1 connections persist by default, which the latency mode
// relies on to reuse its socket. Extra headers are inserted as given, each ended with CRLF.
std::string build_request(const std::string& path, const std::string& body,
                          const std::vector<std::string>& headers) {
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n";
  req += body;
  return req;
}

// Incremental reader of one response: head, then a chunked or Content-Length body.
class ResponseReader {
 public:
  // Feeds received bytes; returns how many body bytes they held.
  std::size_t feed(std::string_view data) {
    std::size_t body_bytes = 0;
    // A read can end anywhere, even inside a chunk size line, so unconsumed bytes wait here for
    // the next call. For a chunked body, "5\r\nhel" returns 3 and leaves 2 bytes due; then
    // "lo\r\n0\r\n\r\n" returns 2 and reaches Done.
    pending_.append(data);
    for (;;) {
      if (state_ == State::Head) {
        auto end = pending_.find("\r\n\r\n");
        if (end == std::string::npos) return body_bytes;
        // The head is passed as a view into pending_, so it must be parsed before the erase that
        // follows.
        parse_head(std::string_view(pending_).substr(0, end));
        pending_.erase(0, end + 4);
        continue;
      }
      if (state_ == State::Done) return body_bytes;
      if (state_ == State::Length) {
        std::size_t take = std::min<std::size_t>(remaining_, pending_.size());
        body_bytes += take;
        remaining_ -= take;
        pending_.erase(0, take);
        if (remaining_ == 0) state_ = State::Done;
        return body_bytes;
      }
      if (state_ == State::ChunkSize) {
        auto eol = pending_.find("\r\n");
        if (eol == std::string::npos) return body_bytes;
        // Parsing stops at the first character that is not a hex digit, so a chunk extension is
        // ignored: "1a;x" gives 26.
        remaining_ = std::strtoull(pending_.c_str(), nullptr, 16);
        pending_.erase(0, eol + 2);
        // A zero size marks the last chunk, which has no data and is followed by trailer lines.
        state_ = remaining_ == 0 ? State::Trailer : State::ChunkData;
        continue;
      }
      if (state_ == State::ChunkData) {
        std::size_t take = std::min<std::size_t>(remaining_, pending_.size());
        body_bytes += take;
        remaining_ -= take;
        pending_.erase(0, take);
        if (remaining_ > 0) return body_bytes;
        state_ = State::ChunkEnd;
        continue;
      }
      if (state_ == State::ChunkEnd) {
        // The CRLF after the chunk data may be split between two reads; wait until both bytes are
        // here, or the leftover one would be read as part of the next size line.
        if (pending_.size() < 2) return body_bytes;
        pending_.erase(0, 2);
        state_ = State::ChunkSize;
        continue;
      }
      if (state_ == State::Trailer) {
        auto eol = pending_.find("\r\n");
        if (eol == std::string::npos) return body_bytes;
        pending_.erase(0, eol + 2);
        // An empty line ends the response. Any other line is a trailer field, which is dropped
        // before looking for the next one.
        if (eol == 0) state_ = State::Done;
        continue;
      }
    }
  }

  bool done() const { return state_ == State::Done; }
  // Stays 0 until the head has been parsed; the hold mode uses that to tell "no head yet" from a
  // bad status.
  int status() const { return status_; }

 private:
  // A body with Content-Length goes Head, Length, Done. A chunked one cycles through ChunkSize,
  // ChunkData and ChunkEnd, then leaves by Trailer to Done. Done is final, so each response needs
  // a new reader.
  enum class State { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailer, Done };

  void parse_head(std::string_view head) {
    // The status code sits at a fixed place: "HTTP/1.1 " is 9 characters and the code 3, so 12 is
    // the least that substr(9, 3) needs to return it whole.
    if (head.size() < 12) die("short response head");
    status_ = std::atoi(std::string(head.substr(9, 3)).c_str());
    std::string lower(head);
    // Header names are case-insensitive. The cast to unsigned char is required because tolower is
    // undefined for negative values other than EOF.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Tested before Content-Length because chunked framing takes precedence when both are present.
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      state_ = State::ChunkSize;
      return;
    }
    auto at = lower.find("content-length:");
    if (at == std::string::npos) die("response without length or chunked framing");
    // 15 is the length of "content-length:"; strtoull skips the space after it.
    remaining_ = std::strtoull(lower.c_str() + at + 15, nullptr, 10);
    state_ = remaining_ == 0 ? State::Done : State::Length;
  }

  State state_ = State::Head;
  std::string pending_;
  // Bytes still due: of the whole body in Length, of the current chunk in ChunkData.
  std::uint64_t remaining_ = 0;
  int status_ = 0;
};

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Takes a copy so that sorting leaves the caller's samples in order. Needs at least one sample;
// for an even count it picks the upper middle one, such as the third of four.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int latency(int port, const std::string& path, const std::string& body, int count,
            const std::vector<std::string>& headers) {
  const std::string request = build_request(path, body, headers);
  int fd = connect_loopback(port);
  std::vector<double> first;
  std::vector<double> last;
  char buf[65536];
  for (int i = 0; i < count; ++i) {
    ResponseReader reader;
    send_all(fd, request);
    // The clock starts once the kernel has taken the whole request, so time spent sending is
    // excluded.
    const auto sent = Clock::now();
    bool got_first = false;
    while (!reader.done()) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) die("connection closed mid-response");
      // Stamped before parsing, so the reader's own work is not counted. If one read brings the
      // whole body, first and last get the same time.
      const auto now = Clock::now();
      // A read holding only the head or chunk framing returns 0 and does not count as the first
      // body byte.
      if (reader.feed(std::string_view(buf, static_cast<std::size_t>(n))) > 0 && !got_first) {
        first.push_back(micros(now - sent));
        got_first = true;
      }
      if (reader.done()) last.push_back(micros(now - sent));
    }
    if (reader.status() != 200) die("status " + std::to_string(reader.status()));
    if (!got_first) die("empty body");
  }
  ::close(fd);
  std::printf("ttfb_us=%.1f ttlb_us=%.1f\n", median(first), median(last));
  return 0;
}

int hold(int port, const std::string& path, const std::string& body, int streams, int seconds,
         const std::vector<std::string>& headers) {
  const std::string request = build_request(path, body, headers);
  std::vector<pollfd> fds;
  std::vector<ResponseReader> readers(static_cast<std::size_t>(streams));
  std::vector<bool> flowing(static_cast<std::size_t>(streams), false);
  for (int i = 0; i < streams; ++i) {
    int fd = connect_loopback(port);
    send_all(fd, request);
    fds.push_back(pollfd{fd, POLLIN, 0});
  }
  // Standard input goes last, so that the index of each stream's entry is also its index in
  // readers and flowing.
  fds.push_back(pollfd{STDIN_FILENO, POLLIN, 0});
  // Set after all requests are sent, so opening the connections does not use up the holding time.
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  int ready = 0;
  bool announced = false;
  char buf[65536];
  while (Clock::now() < deadline) {
    // The 100 ms timeout lets the loop recheck the deadline even when no stream sends anything.
    if (::poll(fds.data(), fds.size(), 100) < 0) die(std::string("poll: ") + std::strerror(errno));
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Hang-ups and errors are let through as well, so that the read below reports them as a
      // closed stream.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // Must come before any use of readers[i], which has no element for standard input. Bytes
      // typed there are discarded; only its end matters.
      if (i + 1 == fds.size()) {
        if (n <= 0) goto stop;  // standard input ended: the caller has taken its samples
        continue;
      }
      if (n <= 0) die("a stream closed while held (" + std::to_string(ready) + " flowing)");
      if (readers[i].feed(std::string_view(buf, static_cast<std::size_t>(n))) > 0 && !flowing[i]) {
        flowing[i] = true;
        ++ready;
      }
      // Status 0 means that the head has not fully arrived, which is not an error yet.
      if (readers[i].status() != 0 && readers[i].status() != 200) {
        die("status " + std::to_string(readers[i].status()));
      }
    }
    if (!announced && ready == streams) {
      std::printf("ready %d\n", ready);
      // Standard output is fully buffered when it is a pipe, so without the flush a waiting caller
      // would not see the line until exit.
      std::fflush(stdout);
      announced = true;
    }
  }
  // Reached only when the deadline passes; the end of standard input jumps over it.
  if (!announced) die("only " + std::to_string(ready) + " streams delivered bytes in time");
stop:
  // The bound leaves out the last entry, which is standard input and not a stream.
  for (std::size_t i = 0; i + 1 < fds.size(); ++i) ::close(fds[i].fd);
  return 0;
}

// Opened in binary mode so the body is sent byte for byte, with Content-Length taken from the same
// string.
std::string read_file(const char* name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) die(std::string("cannot read ") + name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: sse_probe latency <port> <path> <body-file> <count> [header ...]\n"
                 "       sse_probe hold <port> <path> <body-file> <streams> <seconds> [header ...]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string path = argv[3];
  const std::string body = read_file(argv[4]);
  // This argument is the number of requests for latency and the number of streams for hold.
  const int count = std::atoi(argv[5]);
  if (mode == "latency") {
    // With exactly six arguments both pointers are equal and the header list is empty.
    return latency(port, path, body, count, std::vector<std::string>(argv + 6, argv + argc));
  }
  if (mode == "hold" && argc >= 7) {
    return hold(port, path, body, count, std::atoi(argv[6]),
                std::vector<std::string>(argv + 7, argv + argc));
  }
  die("unknown mode " + mode);
}
