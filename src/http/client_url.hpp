// ClientTarget: where an outbound request goes, taken apart from its URL once per call.
// Used by HttpClient only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace quillfen::http {

struct ClientTarget {
  bool tls = false;         // https
  std::string host;         // for DNS, SNI and the certificate check; IPv6 without brackets
  bool host_is_ip = false;  // an address literal: no DNS lookup, no SNI
  std::uint16_t port = 0;   // the URL's port, or 80 / 443
  std::string host_header;  // the Host field: host and port as written in the URL
  std::string target;       // path and query as written, "/" when the path is empty

  // Identifies connections that may serve this target: "https://host:port".
  std::string pool_key() const;
  // "host:port" for error texts ("[::1]:8080" for IPv6).
  std::string authority() const;
};

// Parses an absolute http or https URL. The error is a complete message such as
// "invalid URL: unsupported scheme \"ftp\"".
Result<ClientTarget, std::string> parse_client_url(std::string_view url);

}  // namespace quillfen::http
