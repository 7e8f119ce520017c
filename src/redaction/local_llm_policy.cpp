/*
 * Decides whether text for the local LLM is redacted by looking at its endpoint's host. The URL
 * check extracts the host and the host check compares it as a name or a numeric address, without a
 * lookup. Each failure to parse counts as not loopback, which leads to redaction.
 */
#include "redaction/local_llm_policy.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

namespace quillfen::redaction {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (equals_ignoring_case(host, "localhost")) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  // The IPv6 loopback test does not cover mapped IPv4 addresses, so these are unwrapped and judged
  // as IPv4.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .is_loopback();
  }
  return address.is_loopback();
}

bool is_loopback_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    return is_loopback_host(parsed->host_address());
  }
  return is_loopback_host(parsed->encoded_host());
}

bool redacts_local_llm(const config::RedactionConfig& redaction, std::string_view llm_endpoint) {
  if (!redaction.enabled) return false;
  if (redaction.local_llm == config::LocalLlmRedaction::Always) return true;
  // With redaction enabled, an endpoint that does not parse gives false here, and the result is
  // true.
  return !is_loopback_url(llm_endpoint);
}

}  // namespace quillfen::redaction
