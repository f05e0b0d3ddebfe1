#pragma once
// Dialers that reach a TCP address directly or through a proxy (HTTP CONNECT, SOCKS5), and
// the process-wide table from a proxy URL scheme to the dialer type that serves it. Long-lived
// connections that take their proxy from "all_proxy" (the cloud MQTT connection) dial through
// FromEnvironment(), and the components that log which proxy they use read AllProxyFromEnvironment().
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "commons/fd.h"
#include "commons/url.h"

namespace fg::proxy {

// Kinds of a failed dial through a proxy: any refusal of the proxy, and a refused CONNECT
// tunnel, whose payload is the proxy's status code. A dial that ran out of time carries
// commons::kErrTimeout.
inline constexpr ErrorKind kErrProxy{"proxy"};
inline constexpr ErrorKind kErrProxyStatus{"proxy.status"};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // A connected TCP socket (blocking, close-on-exec) to "host:port"; the caller owns it. The
  // whole dial, proxy hand-shake included, is bounded by timeout; zero or less means no limit
  // (name resolution is not bounded).
  virtual Result<commons::UniqueFd> Dial(std::string_view address, std::chrono::nanoseconds timeout) const = 0;
};

// Plain TCP: every address of the host is tried in turn until one connects.
std::shared_ptr<const Dialer> Direct();

// A proxy URL as it may be shown: scheme://[user[:xxxxx]@]host[:port], never the password,
// escaped and cut as commons::ShownUrl shows a URL.
std::string Redacted(const commons::Url& url);

// A proxy setting as it may be shown in a log line: Redacted of its URL read through
// WithDefaultScheme, or "(not a valid URL)" when it does not parse (a part of a malformed URL
// may be a piece of a password).
std::string RedactedSetting(std::string_view text);

// Makes a dialer for a proxy URL; forward is the dialer to reach the proxy with.
using DialerFactory =
    std::function<Result<std::shared_ptr<const Dialer>>(const commons::Url& url, std::shared_ptr<const Dialer> forward)>;

// Enters (or replaces) the factory for a URL scheme in the process-wide table.
void RegisterDialerType(std::string scheme, DialerFactory factory);
// The dialer for a proxy URL: the built-in "socks5"/"socks5h", else a registered type.
// Unknown schemes fail with "proxy: unknown scheme: <scheme>".
Result<std::shared_ptr<const Dialer>> FromURL(std::string_view url, std::shared_ptr<const Dialer> forward);
Result<std::shared_ptr<const Dialer>> FromURL(const commons::Url& url, std::shared_ptr<const Dialer> forward);

// A proxy setting as users write it: a text without a scheme ("host:port", "user:pw@host:port")
// names an HTTP proxy and gets "http://" in front; a text with a scheme comes back unchanged.
// Every reader of a proxy setting (the launcher's configuration, the proxy variables) takes it
// through here, so they all read the same text the same way.
std::string WithDefaultScheme(std::string_view text);

// The proxy of the long-lived cloud connections, as the environment names it: "all_proxy", or
// "ALL_PROXY" when all_proxy is unset or empty. The components' "Using proxy" lines and the
// dialer both read it here, so a log line never names another proxy than the one dialled.
struct EnvironmentProxy {
  std::string variable;  // the variable the value came from
  std::string value;     // as written; it may hold a password, so lines show Shown()
  // RedactedSetting of the value.
  std::string Shown() const;
};
// None when neither variable holds a value.
std::optional<EnvironmentProxy> AllProxyFromEnvironment();

// The dialer of that proxy: the dialer type of its URL's scheme (the value read through
// WithDefaultScheme), bypassed for loopback hosts and the hosts of "no_proxy" (NO_PROXY first).
// A URL that cannot be used (unparsable, no host, a bad port, a scheme without a dialer type)
// fails with "proxy URL in <variable> cannot be used: <reason>", never quoting the password:
// a connection meant for a proxy never goes out directly.
Result<std::shared_ptr<const Dialer>> DialerFor(const EnvironmentProxy& proxy);

// DialerFor the environment's proxy; Direct() when none is set.
Result<std::shared_ptr<const Dialer>> FromEnvironment();

// The proxy set-up of a component's start: enters newHTTPProxy for "http" and checks the
// environment's proxy. proxy is none when no proxy is set; problem says why a set one cannot be
// used (every dial through it fails with the same error).
struct ProxySetup {
  std::optional<EnvironmentProxy> proxy;
  std::optional<Error> problem;
};
ProxySetup SetUpFromEnvironment();

// An HTTP CONNECT tunnel through the proxy of the URL. When the URL has a non-empty user name
// every CONNECT carries basic proxy authentication with it and the password (empty when
// absent). The proxy is reached over plain TCP; forward is not used. Never fails.
Result<std::shared_ptr<const Dialer>> newHTTPProxy(const commons::Url& url, std::shared_ptr<const Dialer> forward);

struct SocksAuth {
  std::string user;
  std::string password;
};
// A SOCKS5 dialer through the proxy at "host:port", reached with forward; user/password
// authentication when auth is given. Host names are resolved by the proxy.
std::shared_ptr<const Dialer> SOCKS5(std::string proxyAddress, std::optional<SocksAuth> auth,
                                     std::shared_ptr<const Dialer> forward);

// Whether a destination host is this machine's loopback: "localhost" and names below it, any
// address of 127.0.0.0/8 (also in its IPv4-mapped IPv6 form) and ::1. A proxy elsewhere cannot
// reach them, so they never go through one, whatever no_proxy says.
bool IsLoopbackHost(std::string_view host);

// Host exceptions from a no_proxy list: comma-separated entries of host names (matching the
// name and its subdomains), ".domain" or "*.domain" (subdomains only), IP addresses, CIDR
// blocks and "*" (everything); any entry may carry ":port" to apply to that port only.
// Loopback hosts (IsLoopbackHost) are always exempt, with any list.
class NoProxy {
 public:
  explicit NoProxy(std::string_view list);
  bool Bypass(std::string_view host, std::string_view port) const;

 private:
  struct Entry;
  std::vector<std::shared_ptr<const Entry>> entries_;
  bool all_ = false;
};

// Sends connections to hosts matched by the no_proxy list to bypass, all others to proxied.
std::shared_ptr<const Dialer> PerHost(std::shared_ptr<const Dialer> proxied, std::shared_ptr<const Dialer> bypass,
                                      std::string_view noProxy);

// The proxy an HTTP request to scheme://host:port takes from the environment: HTTPS_PROXY
// for https, HTTP_PROXY for http (upper case first, then lower), none for a loopback host or
// one NO_PROXY/no_proxy exempts. A value without a scheme is taken as "http://<value>". Supported proxy
// schemes: http, https, socks5, socks5h; the URL must name a host and a valid port (if any).
// Errors never quote the password.
Result<std::optional<commons::Url>> ProxyForRequest(std::string_view scheme, std::string_view host, std::string_view port);

}  // namespace fg::proxy
