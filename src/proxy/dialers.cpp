/*
 * Opens TCP connections to host:port addresses, directly or through a proxy named by a URL or by
 * environment variables. FromURL turns a proxy URL into a Dialer: SOCKS5 is built in, while other
 * schemes are looked up in a mutex-guarded process-wide registry, so "http" has to be registered
 * (SetUpFromEnvironment does it) before such a setting resolves. DialerFor wraps the proxy's
 * dialer in one that chooses proxy or direct connection for each address. The dialers here keep no
 * state between dials and hand back a blocking socket. ProxyForRequest dials nothing: it only
 * picks the proxy URL for one request.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "commons/http_status.h"
#include "commons/parse_int.h"
#include "commons/quote.h"
#include "proxy/netio.h"
#include "proxy/proxy.h"

namespace fg::proxy {
namespace {

using commons::UniqueFd;
using commons::Url;
using commons::Deadline;
using netio::JoinHostPort;
using netio::Shown;
using netio::SplitHostPort;

// The port comes back as text and is not checked to be a number; Socks5Dialer, which has to encode
// it, does that itself.
Result<std::pair<std::string, std::string>> splitAddress(std::string_view address) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return Failf("address {}: missing port in address", Shown(address));
  return std::pair{host, port};
}

// Standard alphabet, padded, without line breaks. "a:b" is 0x613a62, cut into the six-bit values
// 24, 19, 41 and 34, which gives "YTpi".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for an input shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One byte left over gives two characters and "==", two bytes give three and "=": "a" becomes
  // "YQ==". The missing low bytes count as zero.
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// A variable set to the empty string counts as unset, so the next name is tried. An empty result
// means that none of them holds a value.
std::string envAny(std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (const char* v = std::getenv(n); v && *v) return v;
  return {};
}

// Without the unsigned cast a byte above 0x7f could be negative and pass for a control byte, and a
// non-ASCII password would be refused.
bool isControl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

// Whether an "@" follows the URL's host: then a user part may run past it (a password holding an
// unescaped "/", "?" or "#"), and what reads as the host and port may be a piece of the password.
bool atAfterHost(const Url& u) {
  for (const std::string* part : {&u.path, &u.query, &u.fragment})
    if (part->find('@') != std::string::npos) return true;
  return false;
}

// A proxy setting as an error shows it. One with an "@" after its host has no sure user part
// (a password holding an unescaped "/", "?" or "#" runs past the host the grammar reads), so
// nothing up to its last "@" shows; any other shows as QuoteUrl shows a URL.
std::string quoteSetting(std::string_view text) {
  auto u = commons::ParseUrl(text);
  if (u && atAfterHost(*u)) return commons::QuoteCut(commons::HideUserPart(text), commons::kMaxShownUrl, "URL");
  return commons::QuoteUrl(text);
}

// A URL that names a proxy, as the HTTP library reads it (so the dialers and the library dial
// the same host): a port (when given) from 1 to 65535, a host of printable ASCII once decoded and
// without an IPv6 zone. A user name or password holding a control byte once decoded (a NUL would
// cut it where the library reads it) is refused, neither of them quoted, and so is a URL with an
// "@" after its host, which may hold a piece of the password.
Result<Url> parseProxyUrl(std::string_view text) {
  auto u = commons::ParseUrl(text);
  if (!u) return u;
  auto bad = [&](std::string_view why) { return Failf("URL {}: {}", quoteSetting(text), why); };
  // Has to come before the port check, whose message quotes the port: here that port may be a
  // piece of the password.
  if (atAfterHost(*u))
    return bad("an \"@\" follows the host (a \"/\", \"?\" or \"#\" in a user name or password goes percent-escaped)");
  if (u->host.empty()) return bad("no host");
  // A colon in the host is only an IPv6 address in brackets ("http://::::" names no host).
  if (in6_addr a6{}; u->host.find(':') != std::string::npos && ::inet_pton(AF_INET6, u->host.c_str(), &a6) != 1)
    return bad("invalid host");
  if (!u->zone.empty() || std::any_of(u->host.begin(), u->host.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b >= 0x7f || c == '%';
      }))
    return bad("invalid host");
  if (std::any_of(u->user.begin(), u->user.end(), isControl) ||
      std::any_of(u->password.begin(), u->password.end(), isControl))
    return bad("the user name or password holds a control byte");
  if (!u->port.empty()) {
    const auto port = commons::ParseInteger<int>(u->port);
    // The length limit also refuses a number padded with zeros, such as "000080". A URL without a
    // port passes, and the dialers put in their default: 80 for HTTP, 1080 for SOCKS.
    if (u->port.size() > 5 || !port || *port < 1 || *port > 65535)
      return bad(fmt::format("invalid port {}", commons::QuoteCut(u->port, 16, "port")));
  }
  return u;
}

class DirectDialer final : public Dialer {
 public:
  Result<UniqueFd> Dial(std::string_view address, std::chrono::nanoseconds timeout) const override {
    auto hp = splitAddress(address);
    if (!hp) return Fail(hp.error());
    auto fd = netio::ConnectTcp(hp->first, hp->second, commons::DeadlineAfter(timeout));
    if (!fd) return Fail(fd.error());
    // Callers get a blocking socket from Dial; Socks5Dialer, which may build on this one, switches
    // it back for its handshake.
    if (auto s = commons::SetBlocking(fd->Get(), true); !s) return Fail(s.error());
    return fd;
  }
};

// Asks the proxy for a tunnel with CONNECT; after a 2xx reply the same socket carries the caller's
// bytes. The target's name is sent unresolved, so looking it up is the proxy's part.
class HttpConnectDialer final : public Dialer {
 public:
  // User "a" with password "b" gives "Basic YTpi". With an empty user name no credentials are
  // sent, even if the URL has a password.
  explicit HttpConnectDialer(const Url& u) : host_(u.host), port_(u.port.empty() ? "80" : u.port) {
    if (u.hasUser && !u.user.empty()) auth_ = "Basic " + base64(u.user + ":" + u.password);
  }

  Result<UniqueFd> Dial(std::string_view address, std::chrono::nanoseconds timeout) const override {
    const std::string via = JoinHostPort(host_, port_);
    auto fail = [&](const Error& e) {
      return Fail(
          Error::Wrap(fmt::format("proxy: CONNECT {} via {}", Shown(address), Shown(via)), e).Tagged(kErrProxy));
    };
    // A malformed target is the caller's error, not the proxy's, so it is returned without the
    // kErrProxy tag and before anything is dialed.
    if (auto hp = splitAddress(address); !hp) return Fail(hp.error());
    // One deadline covers the connect, the request and the reply, so a slow step leaves less time
    // for the next.
    Deadline d = commons::DeadlineAfter(timeout);
    auto fd = netio::ConnectTcp(host_, port_, d);
    if (!fd) return fail(fd.error());
    UniqueFd& sock = *fd;

    std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", address);
    if (!auth_.empty()) req += "Proxy-Authorization: " + auth_ + "\r\n";
    req += "\r\n";
    if (auto s = commons::WriteAll(sock.Get(), req, d); !s) return fail(s.error());
    // The head is dropped once its status is read, so the reading must stop at the blank line:
    // bytes after it already belong to the tunnel.
    auto head = netio::ReadHeaderBlock(sock.Get(), 16 * 1024, d);
    if (!head) return fail(head.error());

    // "HTTP/1.x NNN Reason"
    std::string_view statusLine = std::string_view(*head).substr(0, head->find("\r\n"));
    // Stays 0 unless three digits can be read at offset 9, as in "HTTP/1.1 200", which at 12
    // characters is the shortest line accepted. Text there also reads as 0 and is reported as
    // malformed.
    int code = 0;
    if (statusLine.starts_with("HTTP/") && statusLine.size() >= 12 && statusLine[8] == ' ')
      code = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
    if (code == 0) return fail(Error("malformed reply from proxy"));
    if (code < 200 || code > 299) {
      // The status is named with the one table's reason, never the proxy's: a proxy may repeat
      // the credentials it was sent in its reason phrase.
      const std::string_view reason = commons::HttpStatusReason(code);
      const std::string status = reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
      return fail(Error::Format("proxy refused the tunnel: {}", status).Tagged(kErrProxyStatus, std::to_string(code)));
    }
    if (auto s = commons::SetBlocking(sock.Get(), true); !s) return fail(s.error());
    // sock is a reference into fd, so the descriptor has to be moved out explicitly.
    return std::move(sock);
  }

 private:
  std::string host_, port_;
  std::string auth_;  // the header value, holding the password: never printed
};

// Null for a code outside 1 to 8; the caller then reports the number.
const char* socksReplyText(int code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return nullptr;
  }
}

// Runs the SOCKS5 handshake: greeting, login if the proxy picks it, connect request, reply. The
// proxy itself is reached through forward_, so proxies can be chained; a null forward means a
// direct connection.
class Socks5Dialer final : public Dialer {
 public:
  Socks5Dialer(std::string proxyAddress, std::optional<SocksAuth> auth, std::shared_ptr<const Dialer> forward)
      : proxy_(std::move(proxyAddress)), auth_(std::move(auth)), forward_(forward ? std::move(forward) : Direct()) {}

  Result<UniqueFd> Dial(std::string_view address, std::chrono::nanoseconds timeout) const override {
    auto fail = [&](const Error& e) {
      return Fail(Error::Wrap(fmt::format("socks connect tcp {}->{}", Shown(proxy_), Shown(address)), e)
                      .Tagged(kErrProxy));
    };
    auto hp = splitAddress(address);
    if (!hp) return fail(hp.error());
    const auto& [host, portText] = *hp;
    int port = std::atoi(portText.c_str());
    // atoi reads "80x" as 80, so the digits-only test is what refuses it. An empty port reads as 0
    // and fails the range test.
    if (port <= 0 || port > 65535 || portText.find_first_not_of("0123456789") != std::string::npos)
      return fail(Error::Format("invalid port {}", Shown(portText)));

    Deadline d = commons::DeadlineAfter(timeout);
    // The forward dialer gets the whole time left, and the handshake has to manage with what
    // remains of the same deadline.
    auto fd = forward_->Dial(proxy_, commons::Remaining(d));
    if (!fd) return fail(fd.error());
    UniqueFd& sock = *fd;
    // The forward dialer hands over a blocking socket, but the handshake steps are bound by the
    // deadline; blocking mode is restored before returning.
    if (auto s = commons::SetBlocking(sock.Get(), false); !s) return fail(s.error());

    // Method negotiation.
    std::string hello = auth_ ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    // With credentials the greeting offers two methods, none (0) and user name with password (2);
    // otherwise only none. Its length is given explicitly because a zero byte would end a C
    // string.
    if (auto s = commons::WriteAll(sock.Get(), hello, d); !s) return fail(s.error());
    auto chosen = netio::ReadExact(sock.Get(), 2, d);
    if (!chosen) return fail(chosen.error());
    if ((*chosen)[0] != 5) return fail(Error::Format("unexpected protocol version {}", int(uint8_t((*chosen)[0]))));
    uint8_t method = uint8_t((*chosen)[1]);
    if (method == 0xff) return fail(Error("no acceptable authentication methods"));
    if (method == 2) {
      if (!auth_) return fail(Error("proxy asked for a user name and password"));
      // Each length travels in a single byte, hence the limit of 255. An empty password is
      // allowed, an empty user name is not.
      if (auth_->user.empty() || auth_->user.size() > 255 || auth_->password.size() > 255)
        return fail(Error("invalid username/password"));
      std::string msg;
      // This exchange has its own version number, 1 rather than 5. User "a" with password "b" is
      // sent as 01 01 61 01 62.
      msg.push_back(1);
      msg.push_back(static_cast<char>(auth_->user.size()));
      msg += auth_->user;
      msg.push_back(static_cast<char>(auth_->password.size()));
      msg += auth_->password;
      if (auto s = commons::WriteAll(sock.Get(), msg, d); !s) return fail(s.error());
      auto st = netio::ReadExact(sock.Get(), 2, d);
      if (!st) return fail(st.error());
      if ((*st)[1] != 0) return fail(Error("username/password authentication failed"));
    } else if (method != 0) {
      return fail(Error::Format("unsupported authentication method {}", int(method)));
    }

    // The connect request: addresses as such, names for the proxy to resolve.
    std::string req("\x05\x01\x00", 3);
    in_addr a4{};
    in6_addr a6{};
    // inet_pton writes the address in network byte order, so its bytes are appended as they lie.
    if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
      req.push_back(1);
      req.append(reinterpret_cast<const char*>(&a4), 4);
    } else if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
      req.push_back(4);
      req.append(reinterpret_cast<const char*>(&a6), 16);
    } else {
      // The name's length is sent in one byte; a longer name would be cut and the port read from
      // the wrong place.
      if (host.empty() || host.size() > 255) return fail(Error::Format("host name too long: {}", host.size()));
      req.push_back(3);
      req.push_back(static_cast<char>(host.size()));
      req += host;
    }
    // High byte first: port 443 is 0x01bb and goes out as 01 bb.
    req.push_back(static_cast<char>(port >> 8));
    req.push_back(static_cast<char>(port & 0xff));
    if (auto s = commons::WriteAll(sock.Get(), req, d); !s) return fail(s.error());

    auto rep = netio::ReadExact(sock.Get(), 4, d);
    if (!rep) return fail(rep.error());
    if ((*rep)[0] != 5) return fail(Error::Format("unexpected protocol version {}", int(uint8_t((*rep)[0]))));
    if (int code = uint8_t((*rep)[1]); code != 0) {
      const char* text = socksReplyText(code);
      return fail(text ? Error(text) : Error::Format("unknown reply code {}", code));
    }
    // The reply ends with the address the proxy bound, then a two-byte port. Nothing uses them,
    // but they must be read in full, or the caller would find them at the start of the tunnel's
    // data.
    size_t rest = 0;
    switch (uint8_t((*rep)[3])) {
      case 1: rest = 4 + 2; break;
      case 4: rest = 16 + 2; break;
      case 3: {
        auto len = netio::ReadExact(sock.Get(), 1, d);
        if (!len) return fail(len.error());
        // For a name the first byte is its length: 9 leaves 9 + 2 = 11 bytes to read.
        rest = uint8_t((*len)[0]) + 2;
        break;
      }
      default: return fail(Error("unknown address type in reply"));
    }
    if (auto bound = netio::ReadExact(sock.Get(), rest, d); !bound) return fail(bound.error());
    if (auto s = commons::SetBlocking(sock.Get(), true); !s) return fail(s.error());
    return std::move(sock);
  }

 private:
  std::string proxy_;
  std::optional<SocksAuth> auth_;
  std::shared_ptr<const Dialer> forward_;
};

// Chooses between two dialers anew for each address. The chosen one gets the address and timeout
// unchanged, and its failure is final: the other is not tried.
class PerHostDialer final : public Dialer {
 public:
  PerHostDialer(std::shared_ptr<const Dialer> proxied, std::shared_ptr<const Dialer> bypass, std::string_view noProxy)
      : proxied_(std::move(proxied)), bypass_(std::move(bypass)), noProxy_(noProxy) {}

  Result<UniqueFd> Dial(std::string_view address, std::chrono::nanoseconds timeout) const override {
    auto hp = splitAddress(address);
    if (!hp) return Fail(hp.error());
    const auto& d = noProxy_.Bypass(hp->first, hp->second) ? bypass_ : proxied_;
    return d->Dial(address, timeout);
  }

 private:
  std::shared_ptr<const Dialer> proxied_, bypass_;
  NoProxy noProxy_;
};

// Dialer factories by URL scheme; mu guards types, shared for lookups and exclusive for
// registration.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, DialerFactory, std::less<>> types;
};

// Built on first use, so a registration made during static initialization finds it ready.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

// The password becomes a fixed "xxxxx", which hides its length too. Path, query and fragment are
// left out, while the user name shows.
std::string Redacted(const Url& u) {
  std::string out = u.scheme + "://";
  if (u.hasUser) out += u.user + (u.hasPassword ? ":xxxxx@" : "@");
  return commons::CutText(out + u.HostPort(), commons::kMaxShownUrl, "URL");
}

// The default scheme is added first, so that a bare "proxy:3128" is shown as a URL rather than as
// invalid.
std::string RedactedSetting(std::string_view text) {
  auto url = commons::ParseUrl(WithDefaultScheme(text));
  return url && !atAfterHost(*url) ? Redacted(*url) : "(not a valid URL)";
}

// One shared instance serves every caller, since a direct dialer has no state.
std::shared_ptr<const Dialer> Direct() {
  static const auto d = std::make_shared<const DirectDialer>();
  return d;
}

// Registering a scheme again replaces its factory; dialers already built stay as they are.
void RegisterDialerType(std::string scheme, DialerFactory factory) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  r.types[std::move(scheme)] = std::move(factory);
}

// Takes the URL as already checked; the text overload below checks it first. Both SOCKS schemes
// act alike, with host names resolved by the proxy, and are handled before the registry, so a
// factory registered for them is not used.
Result<std::shared_ptr<const Dialer>> FromURL(const Url& u, std::shared_ptr<const Dialer> forward) {
  if (!forward) forward = Direct();
  if (u.scheme == "socks5" || u.scheme == "socks5h") {
    std::optional<SocksAuth> auth;
    // As for an HTTP proxy: credentials go only with a user name that is not empty.
    if (u.hasUser && !u.user.empty()) auth = SocksAuth{u.user, u.password};
    return SOCKS5(JoinHostPort(u.host, u.port.empty() ? "1080" : u.port), std::move(auth), std::move(forward));
  }
  // The factory is copied out and called after the lock is released, so it may itself call FromURL
  // or RegisterDialerType without deadlock.
  DialerFactory f;
  {
    auto& r = registry();
    std::shared_lock lock(r.mu);
    if (auto it = r.types.find(u.scheme); it != r.types.end()) f = it->second;
  }
  if (!f) return Failf("proxy: unknown scheme: {}", u.scheme);
  return f(u, std::move(forward));
}

Result<std::shared_ptr<const Dialer>> FromURL(std::string_view url, std::shared_ptr<const Dialer> forward) {
  auto u = parseProxyUrl(url);
  if (!u) return Fail(u.error());
  return FromURL(*u, std::move(forward));
}

std::string WithDefaultScheme(std::string_view text) {
  if (text.empty() || text.find("://") != std::string_view::npos) return std::string(text);
  return "http://" + std::string(text);
}

std::string EnvironmentProxy::Shown() const { return RedactedSetting(value); }

// The lower-case name wins here, while the other proxy variables are tried in upper case first.
std::optional<EnvironmentProxy> AllProxyFromEnvironment() {
  for (const char* name : {"all_proxy", "ALL_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) return EnvironmentProxy{name, v};
  }
  return std::nullopt;
}

// An http setting needs its factory registered beforehand, or this fails with an unknown scheme.
// The no_proxy list is read once, here, so a later change of the variable does not reach the
// dialer.
Result<std::shared_ptr<const Dialer>> DialerFor(const EnvironmentProxy& proxy) {
  auto d = FromURL(WithDefaultScheme(proxy.value), Direct());
  if (!d) return Fail(Error::Wrap(fmt::format("proxy URL in {} cannot be used", proxy.variable), d.error()));
  // Even without a no_proxy list: loopback hosts never go through the proxy.
  return PerHost(*d, Direct(), envAny({"NO_PROXY", "no_proxy"}));
}

// No proxy setting is not an error: the plain direct dialer is returned.
Result<std::shared_ptr<const Dialer>> FromEnvironment() {
  auto proxy = AllProxyFromEnvironment();
  if (!proxy) return Direct();
  return DialerFor(*proxy);
}

// Registers "http" before DialerFor needs it, then builds a dialer only to learn whether the
// setting works and drops it. An unusable setting still comes back in proxy, with the reason in
// problem.
ProxySetup SetUpFromEnvironment() {
  RegisterDialerType("http", newHTTPProxy);
  ProxySetup out;
  out.proxy = AllProxyFromEnvironment();
  if (!out.proxy) return out;
  if (auto d = DialerFor(*out.proxy); !d) out.problem = d.error();
  return out;
}

// The forward dialer is ignored: an HTTP proxy is always connected to directly.
Result<std::shared_ptr<const Dialer>> newHTTPProxy(const Url& url, std::shared_ptr<const Dialer> /*forward*/) {
  return std::make_shared<const HttpConnectDialer>(url);
}

std::shared_ptr<const Dialer> SOCKS5(std::string proxyAddress, std::optional<SocksAuth> auth,
                                     std::shared_ptr<const Dialer> forward) {
  return std::make_shared<const Socks5Dialer>(std::move(proxyAddress), std::move(auth), std::move(forward));
}

std::shared_ptr<const Dialer> PerHost(std::shared_ptr<const Dialer> proxied, std::shared_ptr<const Dialer> bypass,
                                      std::string_view noProxy) {
  return std::make_shared<const PerHostDialer>(std::move(proxied), std::move(bypass), noProxy);
}

// An empty optional means to connect without a proxy; an error means a setting exists but cannot
// be used. Schemes other than http and https get no proxy, and all_proxy is not consulted.
Result<std::optional<Url>> ProxyForRequest(std::string_view scheme, std::string_view host, std::string_view port) {
  std::string value;
  if (scheme == "https") value = envAny({"HTTPS_PROXY", "https_proxy"});
  else if (scheme == "http") value = envAny({"HTTP_PROXY", "http_proxy"});
  if (value.empty()) return std::optional<Url>();
  // Tested before the setting is parsed, so a malformed proxy URL does not fail a request to a
  // bypassed host.
  if (NoProxy(envAny({"NO_PROXY", "no_proxy"})).Bypass(host, port)) return std::optional<Url>();

  value = WithDefaultScheme(value);
  auto u = parseProxyUrl(value);
  if (!u) return Fail(Error::Wrap(fmt::format("invalid proxy address {}", quoteSetting(value)), u.error()));
  if (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5" && u->scheme != "socks5h")
    return Failf("invalid proxy address \"{}\": unsupported proxy scheme {}", Redacted(*u), u->scheme);
  return std::optional<Url>(std::move(*u));
}

}  // namespace fg::proxy
