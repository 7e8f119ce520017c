// A plain TCP connection to a loopback port, for tests that must control the exact bytes
// on the wire (pipelining, garbage, Expect: 100-continue).
#pragma once

#include <string>
#include <string_view>

namespace quillfen::test {

class RawConnection {
 public:
  explicit RawConnection(int port);  // reads time out after 5 seconds
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(std::string_view bytes);
  // Reads until `needle` has been seen (true) or the peer closes / the read times out (false).
  bool read_until(std::string_view needle);
  // Reads until the peer closes the connection or the read times out.
  std::string read_to_end();
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
};

}  // namespace quillfen::test
