// NoProxyList: the hosts that are reached directly although a proxy is configured, read from
// a NO_PROXY value with curl's conventions: entries separated by commas (and white space),
// matched without case against the host name as written in the URL, never after a DNS lookup.
//   "*" alone            every host
//   "example.com"        example.com and every name ending in ".example.com"
//   ".example.com"       the same (a leading dot is ignored)
//   "10.0.0.1", "::1"    that address literal (IPv6 with or without brackets)
//   "10.0.0.0/8"         the addresses of that network (IPv4 or IPv6 prefix length)
// Loopback gets no special treatment: list it to keep local traffic off the proxy.
// Immutable after construction; shared read-only by every call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillfen::http {

class NoProxyList {
 public:
  NoProxyList() = default;
  explicit NoProxyList(std::string_view value);

  // host as in the URL: a name, an IPv4 literal, or an IPv6 literal without brackets.
  bool matches(std::string_view host) const;
  bool empty() const { return !all_ && entries_.empty(); }

 private:
  bool all_ = false;
  std::vector<std::string> entries_;  // lower case, leading dot and brackets removed
};

}  // namespace quillfen::http
