/*
 * Builds the starting configuration and handler lists of a session, and picks the provider that
 * fetches credentials over HTTP. RemoteCredProvider reads the environment and takes one of three
 * paths: a full URI, a relative URI on the fixed base address, or the instance role. A full URI
 * goes through CheckLocal, which parses it, looks up its host and accepts it only when every
 * address found is loopback; the address it checked then travels with the URL to the provider. A
 * refused URI becomes a provider that returns the reason, so the failure appears at retrieval. The
 * public check functions run the same CheckLocal, so their answers agree with what
 * RemoteCredProvider does.
 */
#include "cloudsdk/defaults/defaults.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "cloudsdk/containercreds/provider.h"
#include "cloudsdk/corehandlers/corehandlers.h"
#include "cloudsdk/endpoints/endpoints.h"
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/instancemetadata/client.h"
#include "cloudsdk/instancerolecreds/provider.h"
#include "cloudsdk/request/http.h"
#include "commons/quote.h"
#include "commons/url.h"

namespace fg::cloudsdk::defaults {

config::Config Config() {
  config::Config c;
  c.Credentials = config::AnonymousCredentials();
  const char* region = std::getenv("ZANTH_REGION");
  // getenv gives null for an unset variable, and a std::string must not be built from null, hence
  // the test.
  c.Region = region ? std::string(region) : std::string();
  c.HTTPClient = DefaultHTTPClient();
  c.MaxRetries = -1;
  c.Logger = config::NewDefaultLogger();
  c.LogLevel = config::LogOff;
  return c;
}

// Order within a list matters: in Send, the signature check is pushed ahead of the handler that
// sends.
request::Handlers Handlers() {
  namespace core = corehandlers;
  request::Handlers h;
  h.Validate.PushBackNamed(core::ValidateEndpointHandler());
  h.Validate.AfterEachFn = request::HandlerListStopOnError;
  h.Build.PushBackNamed(core::SDKVersionUserAgentHandler());
  h.Build.PushBackNamed(core::AddHostExecEnvUserAgentHander());
  h.Build.AfterEachFn = request::HandlerListStopOnError;
  h.Sign.PushBackNamed(core::BuildContentLengthHandler());
  h.Send.PushBackNamed(core::ValidateReqSigHandler());
  h.Send.PushBackNamed(core::SendHandler());
  h.ValidateResponse.PushBackNamed(core::ValidateResponseHandler());
  h.AfterRetry.PushBackNamed(core::AfterRetryHandler());
  return h;
}

std::shared_ptr<const httpclient::HttpClient> DefaultHTTPClient() { return corehandlers::DefaultHTTPClient(); }

namespace {

// Expects an AF_INET or AF_INET6 address; any other family counts as not loopback.
bool IsLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// The text of an address, IPv6 in brackets (for a URL's host).
std::string AddressText(const sockaddr* sa) {
  // INET6_ADDRSTRLEN has room for the longest text of either family with its terminator.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]", buf);
}

// Whether the host is loopback, and when it is a name, the loopback address to reach it at
// (IPv4 first, as local servers listen there most often); empty for a literal address.
struct Loopback {
  bool loopback = false;
  // The brackets of an IPv6 text also serve CheckLoopback as the mark that tells it from an IPv4
  // one.
  std::string address;
};

// Tries the host as an IPv4 literal, then as an IPv6 one, and only then asks the resolver, which
// may block. A failed lookup is an error, not a "no".
Result<Loopback> CheckLoopback(std::string_view host) {
  const std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return Loopback{(ntohl(a4.s_addr) >> 24) == 127, {}};
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    return Loopback{IN6_IS_ADDR_LOOPBACK(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127), {}};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res); rc != 0)
    return Failf("lookup {}: {}", commons::QuoteCut(h, commons::kMaxShownUrl, "host"), gai_strerror(rc));
  // Starts as true for a non-empty list; one address outside loopback turns it false for good.
  Loopback out{res != nullptr, {}};
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (!IsLoopback(ai->ai_addr)) {
      out.loopback = false;
    } else if (out.address.empty() || (ai->ai_addr->sa_family == AF_INET && out.address.front() == '[')) {
      out.address = AddressText(ai->ai_addr);
    }
  }
  freeaddrinfo(res);
  // A name with both loopback and other addresses may have left a text here; a refused host must
  // not carry an address to connect to.
  if (!out.loopback) out.address.clear();
  return out;
}

// The outcome of checking a full URI: the reason it is refused (with the URL's parse error when
// that is the reason), or the pinned URL.
struct LocalCheck {
  std::optional<std::string> reason;
  std::optional<Error> urlErr;
  // Filled only when reason is empty.
  PinnedURL pinned;
};

// Each failed step returns at once with reason set, so callers test reason before they use pinned.
LocalCheck CheckLocal(std::string_view uri) {
  LocalCheck c;
  auto u = request::ParseURL(uri);
  if (!u) {
    c.reason = fmt::format("invalid URL, {}", u.error().Message());
    c.urlErr = u.error();
    return c;
  }
  const std::string host = u->Hostname();
  if (host.empty()) {
    c.reason = "unable to parse host from local HTTP cred provider URL";
    return c;
  }
  auto loopback = CheckLoopback(host);
  if (!loopback) {
    c.reason = fmt::format("failed to resolve host {}, {}", commons::QuoteCut(host, commons::kMaxShownUrl, "host"),
                           loopback.error().Message());
    return c;
  }
  if (!loopback->loopback) {
    c.reason = fmt::format("invalid endpoint host, {}, only loopback hosts are allowed.",
                           commons::QuoteCut(host, commons::kMaxShownUrl, "host"));
    return c;
  }
  c.pinned.url = std::string(uri);
  // The request goes to the address that was checked, never to a second answer for the name.
  c.pinned.address = loopback->address;
  return c;
}

std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

// Turns a refused URI into a provider that fails with kErrCodeEndpoint. The URL's parse error,
// when there is one, becomes the cause; the log line shows "<nil>" in its place otherwise.
std::shared_ptr<credentials::Provider> EndpointErrorProvider(const config::Config& cfg, const std::string& message,
                                                             const std::optional<Error>& urlErr) {
  if (cfg.Logger) {
    cfg.Logger->Log({"Ignoring, HTTP credential provider", message, urlErr ? urlErr->Message() : std::string("<nil>")});
  }
  return std::make_shared<credentials::ErrorProvider>(
      errors::New(std::string(containercreds::kErrCodeEndpoint), message, urlErr),
      std::string(containercreds::kProviderName));
}

std::shared_ptr<credentials::Provider> HttpCredProvider(const config::Config& cfg, const request::Handlers& handlers,
                                                        std::string url, std::string pinnedAddress) {
  // Read once, here: a later change of the variable does not reach a provider already made.
  std::string token = Getenv(kContainerAuthorizationTokenEnvVar);
  return containercreds::NewProviderClient(
      cfg, handlers, std::move(url),
      {[token = std::move(token), pinnedAddress = std::move(pinnedAddress)](containercreds::Provider& p) {
        p.ExpiryWindow = kRemoteCredsExpiryWindow;
        p.AuthorizationToken = token;
        p.PinnedAddress = pinnedAddress;
      }});
}

std::shared_ptr<credentials::Provider> LocalHTTPCredProvider(const config::Config& cfg,
                                                             const request::Handlers& handlers, std::string_view uri) {
  LocalCheck c = CheckLocal(uri);
  if (c.reason) return EndpointErrorProvider(cfg, *c.reason, c.urlErr);
  return HttpCredProvider(cfg, handlers, std::move(c.pinned.url), std::move(c.pinned.address));
}

std::shared_ptr<credentials::Provider> KomputeRoleProvider(const config::Config& cfg, const request::Handlers& handlers) {
  // The configuration's own resolver wins; the built-in one stands in when none is set.
  const endpoints::Resolver& resolver = cfg.EndpointResolver ? *cfg.EndpointResolver : endpoints::DefaultResolver();
  std::string url, signingRegion;
  if (auto e = resolver.EndpointFor(endpoints::kKomputemetadataServiceID, "")) {  // an error leaves both empty
    url = e->URL;
    signingRegion = e->SigningRegion;
  }
  auto client = instancemetadata::KomputeMetadata::NewClient(cfg, handlers, std::move(url), std::move(signingRegion));
  return std::make_shared<instancerolecreds::KomputeRoleProvider>(std::move(client), kRemoteCredsExpiryWindow);
}

}  // namespace

// For a name this does a lookup, so the answer holds only for the addresses returned at that
// moment.
Result<bool> IsLoopbackHost(std::string_view host) {
  auto c = CheckLoopback(host);
  if (!c) return Fail(c.error());
  return c->loopback;
}

std::optional<std::string> CheckLocalHTTPCredURI(std::string_view uri) { return CheckLocal(uri).reason; }

// The error carries the reason's text alone; a URL parse error is not attached as its cause.
Result<PinnedURL> PinLocalHTTPCredURI(std::string_view uri) {
  LocalCheck c = CheckLocal(uri);
  if (c.reason) return Fail(Error(*c.reason));
  return c.pinned;
}

// A variable set to the empty text counts as unset. A full URI that is refused does not fall back
// to the relative one or to the instance role: the error provider is the result.
std::shared_ptr<credentials::Provider> RemoteCredProvider(const config::Config& cfg, const request::Handlers& handlers) {
  if (std::string full = Getenv(kContainerCredentialsFullURIEnvVar); !full.empty()) {
    return LocalHTTPCredProvider(cfg, handlers, full);
  }
  if (std::string relative = Getenv(kContainerCredentialsRelativeURIEnvVar); !relative.empty()) {
    // Without the leading "/" the URI would continue the base's host ("169.254.77.7.example").
    if (!relative.starts_with('/')) {
      return EndpointErrorProvider(
          cfg, fmt::format("invalid relative URI, {}, it must begin with \"/\"", commons::QuoteUrl(relative)),
          std::nullopt);
    }
    return HttpCredProvider(cfg, handlers, std::string(kContainerCredentialsBaseURL) + relative, {});
  }
  return KomputeRoleProvider(cfg, handlers);
}

}  // namespace fg::cloudsdk::defaults
