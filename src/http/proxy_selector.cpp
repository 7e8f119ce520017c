/*
 * Parses the proxy settings up front into at most two endpoints, one for https and one for http
 * origins, and then picks between them for each call. ProxyEnvironment::from_process() takes a
 * copy of the variables, create() runs each URL in use through parse_proxy_url() and keeps the
 * bypass list, and select() only reads the result. A bad URL therefore shows up as an error from
 * create(), not during a call.
 */
#include "http/proxy_selector.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <system_error>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace quillfen::http {
namespace {

namespace urls = boost::urls;

std::string base64(std::string_view bytes) {
  // Four characters for every started group of three bytes: 7 bytes give 4 * (9 / 3) = 12.
  // EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The first of the two names that is set to a non-empty value.
void read_variable(const char* lower_name, const char* upper_name,
                   std::optional<std::string>& value, std::string& name) {
  for (const char* candidate : {lower_name, upper_name}) {
    const char* v = std::getenv(candidate);
    if (v != nullptr && *v != '\0') {
      // Copied, because a later change to the environment may invalidate the pointer from getenv.
      // When neither name is set, value and name are left untouched.
      value = v;
      name = candidate;
      return;
    }
  }
}

// Looks for "://" rather than a bare colon, since in "proxy:3128" the part before the colon is a
// host, not a scheme.
bool starts_with_scheme(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string ProxyEndpoint::authority() const {
  // Only an IPv6 literal contains a colon; without brackets its last group would run into the
  // port.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

ProxyEnvironment ProxyEnvironment::from_process() {
  ProxyEnvironment env;
  read_variable("https_proxy", "HTTPS_PROXY", env.https_proxy, env.https_proxy_name);
  read_variable("http_proxy", "HTTP_PROXY", env.http_proxy, env.http_proxy_name);
  read_variable("no_proxy", "NO_PROXY", env.no_proxy, env.no_proxy_name);
  return env;
}

Result<ProxyEndpoint, std::string> parse_proxy_url(std::string_view text, std::string source) {
  std::string url(text);
  if (!starts_with_scheme(url)) url = "http://" + url;  // curl's reading of "host:port"
  auto parsed = urls::parse_uri(url);
  // These errors carry a fixed reason without the input, because the text may contain a password.
  if (!parsed) return fail(std::string("malformed URL"));
  const urls::url_view& u = *parsed;
  if (u.scheme_id() != urls::scheme::http) {
    return fail("unsupported scheme \"" + std::string(u.scheme()) +
                "\" (only http:// proxies are supported)");
  }
  if (!u.has_authority() || u.encoded_host().empty()) return fail(std::string("empty host"));
  ProxyEndpoint p;
  switch (u.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      p.host_is_ip = true;
      break;
    case urls::host_type::name:
      break;
    default:
      return fail(std::string("unsupported host"));
  }
  // host_address() drops the brackets of an IPv6 literal; authority() puts them back.
  p.host = u.host_address();
  // Both "host" and "host:" keep the default port of the struct.
  if (u.has_port() && !u.port().empty()) {
    std::string_view digits = u.port();
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Checked while still unsigned, before the narrowing cast: 70000 would otherwise wrap to 4464.
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
      return fail(std::string("invalid port"));
    }
    p.port = static_cast<std::uint16_t>(port);
  }
  std::string credentials_id;
  if (u.has_userinfo()) {
    const std::string user = u.user();
    const std::string password = u.password();
    // user() and password() return decoded text, so "me:p%40ss" in the URL is encoded here as
    // "me:p@ss".
    const std::string pair = user + ":" + password;
    p.authorization = "Basic " + base64(pair);
    credentials_id = user + "#" + std::to_string(std::hash<std::string>{}(pair));
  }
  p.display = "http://" + p.authority();
  p.source = std::move(source);
  // Without user info this is "@host:port". With it, the user name and a hash of the pair come
  // first, so connections opened under different logins are kept apart. std::hash is only
  // consistent within one run, so the id must not be stored.
  p.pool_id = credentials_id + "@" + p.authority();
  return p;
}

Result<ProxySelector, std::string> ProxySelector::create(std::string_view configured,
                                                         const ProxyEnvironment& env) {
  ProxySelector selector;
  auto read = [](std::string_view url, const std::string& source,
                 std::optional<ProxyEndpoint>& slot) -> Result<bool, std::string> {
    auto proxy = parse_proxy_url(url, source);
    // The source name tells the operator which setting to correct, as in "Invalid proxy URL in
    // HTTPS_PROXY: malformed URL".
    if (!proxy) return fail("Invalid proxy URL in " + source + ": " + proxy.error());
    slot = std::move(*proxy);
    return true;
  };
  // With a configured URL the proxy variables are not even parsed, so a malformed HTTPS_PROXY does
  // no harm then.
  if (!configured.empty()) {
    auto ok = read(configured, "server.outbound-proxy", selector.https_);
    if (!ok) return fail(std::move(ok).error());
    selector.http_ = selector.https_;
  } else {
    if (env.https_proxy) {
      auto ok = read(*env.https_proxy, env.https_proxy_name, selector.https_);
      if (!ok) return fail(std::move(ok).error());
    }
    if (env.http_proxy) {
      auto ok = read(*env.http_proxy, env.http_proxy_name, selector.http_);
      if (!ok) return fail(std::move(ok).error());
    }
  }
  // Outside the branches above, so the bypass list applies whichever source supplied the proxy.
  if (env.no_proxy) {
    selector.no_proxy_ = NoProxyList(*env.no_proxy);
    selector.no_proxy_source_ = env.no_proxy_name;
  }
  return selector;
}

const ProxyEndpoint* ProxySelector::select(const ClientTarget& target) const {
  const auto& proxy = target.tls ? https_ : http_;
  if (!proxy || no_proxy_.matches(target.host)) return nullptr;
  // Points into this selector, so the result is valid only while the selector lives and is not
  // assigned to.
  return &*proxy;
}

}  // namespace quillfen::http
