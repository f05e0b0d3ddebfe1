#include "cloudsdk/defaults/defaults.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "cloudsdk/corehandlers/corehandlers.h"
#include "cloudsdk/request/http.h"
#include "commons/quote.h"

namespace fg::cloudsdk::defaults {

config::Config Config() {
  config::Config c;
  c.Credentials = config::AnonymousCredentials();
  const char* region = std::getenv("ZANTH_REGION");
  c.Region = region ? std::string(region) : std::string();
  c.HTTPClient = DefaultHTTPClient();
  c.MaxRetries = -1;
  c.Logger = config::NewDefaultLogger();
  c.LogLevel = config::LogOff;
  return c;
}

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

}  // namespace

Result<bool> IsLoopbackHost(std::string_view host) {
  const std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res); rc != 0)
    return Failf("lookup {}: {}", h, gai_strerror(rc));
  bool all = res != nullptr;
  for (addrinfo* ai = res; ai; ai = ai->ai_next)
    if (!IsLoopback(ai->ai_addr)) all = false;
  freeaddrinfo(res);
  return all;
}

std::optional<std::string> CheckLocalHTTPCredURI(std::string_view uri) {
  auto u = request::ParseURL(uri);
  if (!u) return fmt::format("invalid URL, {}", u.error().Message());
  const std::string host = u->Hostname();
  if (host.empty()) return std::string("unable to parse host from local HTTP cred provider URL");
  auto loopback = IsLoopbackHost(host);
  if (!loopback) return fmt::format("failed to resolve host {}, {}", commons::Quote(host), loopback.error().Message());
  if (!*loopback) return fmt::format("invalid endpoint host, {}, only loopback hosts are allowed.", commons::Quote(host));
  return std::nullopt;
}

}  // namespace fg::cloudsdk::defaults
