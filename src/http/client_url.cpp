/*
 * Turns an absolute http or https URL into the parts a client needs: where to connect, what to put
 * in the Host field and what to request. parse_client_url fills a ClientTarget or returns a
 * message at the first problem; authority() and pool_key() then build on its fields.
 */
#include "http/client_url.hpp"

#include <charconv>
#include <system_error>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace quillfen::http {

namespace urls = boost::urls;

std::string ClientTarget::authority() const {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ClientTarget::pool_key() const {
  return std::string(tls ? "https://" : "http://") + authority();
}

Result<ClientTarget, std::string> parse_client_url(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) {
    // This only picks the message: "example.com/v1" is reported as relative.
    bool has_scheme = url.find("://") != std::string_view::npos;
    return fail(std::string(has_scheme ? "invalid URL: malformed URL"
                                       : "invalid URL: relative URL without a base"));
  }
  const urls::url_view& u = *parsed;
  ClientTarget t;
  if (u.scheme_id() == urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != urls::scheme::http) {
    return fail("invalid URL: unsupported scheme \"" + std::string(u.scheme()) + "\"");
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    return fail(std::string("invalid URL: empty host"));
  }
  switch (u.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      t.host_is_ip = true;
      break;
    case urls::host_type::name:
      break;
    default:
      return fail(std::string("invalid URL: unsupported host"));
  }
  t.host = u.host_address();
  if (u.has_port() && !u.port().empty()) {
    // Read here rather than with port_number(), which wraps some values above 65535.
    std::string_view digits = u.port();
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Port 0 is refused as well, and 65536 fits in unsigned but fails the range check before the
    // narrowing cast.
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
      return fail(std::string("invalid URL: invalid port"));
    }
    t.port = static_cast<std::uint16_t>(port);
  } else {
    t.port = t.tls ? 443 : 80;
  }
  // Unlike authority(), this names a port only if the URL did.
  t.host_header = std::string(u.encoded_host_and_port());
  // "http://host:" names no port; the Host field then carries the host alone.
  if (!t.host_header.empty() && t.host_header.back() == ':') t.host_header.pop_back();
  t.target = std::string(u.encoded_target());
  if (t.target.empty() || t.target.front() != '/') t.target = "/" + t.target;
  return t;
}

}  // namespace quillfen::http
