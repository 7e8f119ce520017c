// ProxySelector: which forward proxy, if any, an outbound call to a given origin goes through.
// The upstream client asks it once per call; the local LLM client has none (it is local).
//
// Sources, as curl reads them: https origins use https_proxy or HTTPS_PROXY, http origins
// http_proxy or HTTP_PROXY (the lower-case name wins when both are set; an empty value counts
// as unset), and NO_PROXY / no_proxy lists the hosts reached directly (see NoProxyList). A
// configured proxy URL replaces both proxy variables; NO_PROXY still applies to it.
//
// A proxy URL is http://[user[:password]@]host[:port] (the scheme may be left out; the port
// defaults to 1080 as with curl). User and password are percent-decoded and sent as
// Proxy-Authorization: Basic; they never appear in texts meant for logs or errors.
// Immutable after construction; shared read-only by every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "http/client_url.hpp"
#include "http/no_proxy_list.hpp"

namespace quillfen::http {

struct ProxyEndpoint {
  std::string host;  // IPv6 without brackets
  bool host_is_ip = false;
  std::uint16_t port = 1080;
  std::string authorization;  // "Basic ..." or empty; a secret
  std::string display;        // "http://host:port", no credentials: for logs and errors
  std::string source;         // "HTTPS_PROXY", "server.outbound-proxy", ...
  // Tells proxies (and their credentials) apart in the connection pool's keys, without
  // holding the credentials themselves.
  std::string pool_id;

  std::string authority() const;  // "host:port" ("[::1]:3128")
};

// The variables as found in the environment (nullopt: unset).
struct ProxyEnvironment {
  std::optional<std::string> https_proxy;  // https_proxy, else HTTPS_PROXY
  std::string https_proxy_name;            // the name it came from
  std::optional<std::string> http_proxy;   // http_proxy, else HTTP_PROXY
  std::string http_proxy_name;
  std::optional<std::string> no_proxy;  // no_proxy, else NO_PROXY
  std::string no_proxy_name;

  static ProxyEnvironment from_process();
};

// Reads a proxy URL. The error text never repeats the URL (it may hold a password).
Result<ProxyEndpoint, std::string> parse_proxy_url(std::string_view url, std::string source);

class ProxySelector {
 public:
  // configured: the server.outbound-proxy setting; empty means "use the environment".
  static Result<ProxySelector, std::string> create(std::string_view configured,
                                                   const ProxyEnvironment& env);

  // The proxy for a call to target, or nullptr to go directly.
  const ProxyEndpoint* select(const ClientTarget& target) const;
  bool any() const { return https_.has_value() || http_.has_value(); }
  // Where the NO_PROXY list came from ("NO_PROXY" or "no_proxy"), empty when unset.
  const std::string& no_proxy_source() const { return no_proxy_source_; }

 private:
  std::optional<ProxyEndpoint> https_;
  std::optional<ProxyEndpoint> http_;
  NoProxyList no_proxy_;
  std::string no_proxy_source_;
};

}  // namespace quillfen::http
