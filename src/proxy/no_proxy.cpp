/*
 * Decides whether a destination skips the proxy. The constructor turns the comma-separated list
 * into entries, passing over a malformed CIDR item without an error; Bypass then normalises the
 * host once and asks the entries until one matches. Loopback hosts and a "*" item settle the
 * answer before any entry is looked at. Names are lower-cased and addresses brought to one 16-byte
 * form on both sides, so matching needs no further conversion.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "commons/parse_int.h"
#include "proxy/netio.h"
#include "proxy/proxy.h"

namespace fg::proxy {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An address as 16 bytes (IPv4 as its IPv4-mapped IPv6 form) so one compare serves both.
struct Ip {
  std::array<unsigned char, 16> b{};
  bool v4 = false;
};

std::optional<Ip> parseIp(std::string_view text) {
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  Ip ip;
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b.data() + 12, &a4, 4);
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) return ip;
  return std::nullopt;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string h = lower(trim(host));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // The fully qualified form "localhost." names the same host.
  if (h.ends_with(".")) h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  // The resolver also takes the short and numeric IPv4 forms ("127.1", "0x7f000001").
  if (in_addr a4{}; ::inet_aton(h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  auto ip = parseIp(h);
  if (!ip) return false;
  static constexpr std::array<unsigned char, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool mapped = std::all_of(ip->b.begin(), ip->b.begin() + 10, [](unsigned char c) { return c == 0; }) &&
                      ip->b[10] == 0xff && ip->b[11] == 0xff;
  return ip->b == kV6Loopback || (mapped && ip->b[12] == 127);
}

struct NoProxy::Entry {
  enum class Kind { Ip, Cidr, Domain } kind = Kind::Domain;
  Ip ip;
  int prefixBits = 0;        // for Cidr, counted on the 16-byte form
  std::string domain;        // with a leading dot
  bool matchBare = false;    // the domain itself matches too, not only its subdomains
  std::string port;          // empty: any port

  bool Matches(std::string_view host, const std::optional<Ip>& hostIp, std::string_view p) const {
    if (!port.empty() && port != p) return false;
    switch (kind) {
      case Kind::Ip:
        return hostIp && hostIp->b == ip.b;
      case Kind::Cidr: {
        if (!hostIp) return false;
        int full = prefixBits / 8, rest = prefixBits % 8;
        if (std::memcmp(hostIp->b.data(), ip.b.data(), static_cast<size_t>(full)) != 0) return false;
        // Has to come before the masked compare: 128 bits give full = 16, one past the last byte.
        if (rest == 0) return true;
        unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
        return (hostIp->b[static_cast<size_t>(full)] & mask) == (ip.b[static_cast<size_t>(full)] & mask);
      }
      case Kind::Domain:
        // The leading dot in domain keeps "badexample.com" from matching an "example.com" entry.
        if (host.size() > domain.size() && host.ends_with(domain)) return true;
        return matchBare && host == std::string_view(domain).substr(1);
    }
    return false;
  }
};

NoProxy::NoProxy(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string item = lower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    if (item == "*") {
      all_ = true;
      continue;
    }
    auto e = std::make_shared<Entry>();
    if (auto slash = item.find('/'); slash != std::string::npos) {
      auto ip = parseIp(item.substr(0, slash));
      std::string bits = item.substr(slash + 1);
      const auto parsedBits = commons::ParseInteger<int>(bits);
      // The digit test refuses signs and spaces, whatever the integer parser accepts.
      if (!ip || bits.size() > 3 || !parsedBits || bits.find_first_not_of("0123456789") != std::string::npos) continue;
      const int n = *parsedBits;
      if (n > (ip->v4 ? 32 : 128)) continue;
      e->kind = Entry::Kind::Cidr;
      e->ip = *ip;
      e->prefixBits = ip->v4 ? 96 + n : n;
      entries_.push_back(std::move(e));
      continue;
    }
    std::string host = item, port;
    // A bare IPv6 address fails the split and stays whole in host, with no port.
    if (std::string h, p; netio::SplitHostPort(item, h, p)) {
      host = h;
      port = p;
    }
    e->port = port;
    if (auto ip = parseIp(host)) {
      e->kind = Entry::Kind::Ip;
      e->ip = *ip;
      entries_.push_back(std::move(e));
      continue;
    }
    // Drops only the star: "*.example.com" becomes ".example.com", and the dot left in front then
    // turns matchBare off.
    if (host.starts_with("*.")) host = host.substr(1);
    if (host.ends_with(".")) host.pop_back();
    if (host.empty()) continue;
    e->matchBare = host[0] != '.';
    e->domain = host[0] == '.' ? host : "." + host;
    entries_.push_back(std::move(e));
  }
}

bool NoProxy::Bypass(std::string_view host, std::string_view port) const {
  if (all_ || IsLoopbackHost(host)) return true;
  std::string h = lower(host);
  // Domain entries lost their trailing dot too, so "example.com." and "example.com" compare equal.
  if (h.ends_with(".")) h.pop_back();
  // Parsed once here and shared by the entries; it is empty for a host name, which address and
  // CIDR entries then never match.
  auto ip = parseIp(h);
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e->Matches(h, ip, port); });
}

}  // namespace fg::proxy
