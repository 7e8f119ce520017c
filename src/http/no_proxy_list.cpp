/*
 * Turns a NO_PROXY value into lower-case entries once, in the constructor, and then answers per
 * host whether the proxy is to be bypassed. matches() normalises the host the same way and
 * branches on its form: an address literal is tried against literal and network entries, any other
 * host against the entries as name suffixes.
 */
#include "http/no_proxy_list.hpp"

#include <cctype>
#include <charconv>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace quillfen::http {
namespace {

namespace ip = boost::asio::ip;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<ip::address> address_of(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// Whether the first `bits` bits of two addresses of one family agree.
bool same_prefix(const ip::address& a, const ip::address& b, unsigned bits) {
  // Without this check an IPv4 host would be compared with the 16 bytes of an IPv6 network.
  if (a.is_v4() != b.is_v4()) return false;
  auto compare = [bits](const auto& x, const auto& y) {
    const unsigned total = static_cast<unsigned>(x.size()) * 8;
    // Capped at the address width (32 or 128 bits) so that the index below stays inside the byte
    // array.
    const unsigned n = bits > total ? total : bits;
    for (unsigned i = 0; i < n; ++i) {
      const unsigned byte = i / 8;
      // Bits are taken from the most significant down: with a /12, i = 8 to 11 test masks 0x80 to
      // 0x10 of the second byte. A /0 tests nothing and so matches the whole family.
      const unsigned mask = 0x80u >> (i % 8);
      if ((x[byte] & mask) != (y[byte] & mask)) return false;
    }
    return true;
  };
  if (a.is_v4()) return compare(a.to_v4().to_bytes(), b.to_v4().to_bytes());
  return compare(a.to_v6().to_bytes(), b.to_v6().to_bytes());
}

// "10.0.0.0/8" against an address; an entry that is not a network never matches this way.
bool network_matches(std::string_view entry, const ip::address& host) {
  auto slash = entry.find('/');
  if (slash == std::string_view::npos) return false;
  auto network = address_of(entry.substr(0, slash));
  std::string_view digits = entry.substr(slash + 1);
  unsigned bits = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  if (!network || ec != std::errc() || end != digits.data() + digits.size()) return false;
  return same_prefix(*network, host, bits);
}

bool name_matches(std::string_view entry, std::string_view host) {
  if (host.size() == entry.size()) return host == entry;
  // www.example.com matches example.com; notexample.com does not.
  return host.size() > entry.size() && host.substr(host.size() - entry.size()) == entry &&
         host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

NoProxyList::NoProxyList(std::string_view value) {
  // As with curl, "*" means every host only as the whole value.
  const auto first = value.find_first_not_of(" \t");
  const auto last = value.find_last_not_of(" \t");
  if (first != std::string_view::npos && value.substr(first, last - first + 1) == "*") {
    all_ = true;
    return;
  }
  std::size_t pos = 0;
  // At the last entry end equals value.size(), so pos becomes one more than that and the loop
  // stops.
  while (pos <= value.size()) {
    auto end = value.find_first_of(", \t", pos);
    if (end == std::string_view::npos) end = value.size();
    std::string_view entry = value.substr(pos, end - pos);
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry.front() == '[') {
      auto close = entry.find(']');
      if (close != std::string_view::npos) {
        entry = entry.substr(1, close - 1);  // "[::1]" and "[::1]:8080" name the address
      }
    }
    if (entry.front() == '.') entry.remove_prefix(1);
    if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (!entry.empty()) entries_.push_back(lower(entry));
  }
}

bool NoProxyList::matches(std::string_view host_in) const {
  if (all_) return true;
  if (entries_.empty()) return false;
  std::string host = lower(host_in);
  if (!host.empty() && host.back() == '.') host.pop_back();  // "example.com." is example.com
  if (auto address = address_of(host)) {
    for (const auto& entry : entries_) {
      if (auto literal = address_of(entry)) {
        // Parsed values are compared, not text, so "0:0:0:0:0:0:0:1" matches "::1".
        if (*literal == *address) return true;
      } else if (network_matches(entry, *address)) {
        return true;
      }
    }
    return false;
  }
  for (const auto& entry : entries_) {
    if (name_matches(entry, host)) return true;
  }
  return false;
}

}  // namespace quillfen::http
