/*
 * Reads and writes thing shadows in the cloud over HTTPS. Building a client settles its TLS config
 * and takes its timeout from the environment; a failure in either is fatal rather than returned.
 * GetShadow and UpdateShadow share request, which checks the name, sends one request and caps the
 * reply. A request that fails comes back as an error, while a reply that arrives is judged by each
 * caller through shadow::ErrorByHttpResp.
 */
#include <cstdlib>
#include <string>

#include "commons/parse_int.h"
#include "commons/thing_name.h"
#include "commons/url.h"
#include "keystead/common/tls.h"
#include "keystead/remote/client/client.h"
#include "lumo/util/env.h"
#include "shadow/errors.h"
#include "syncmanager/clients.h"
#include "syncmanager/logger.h"

namespace fg::syncmanager {
namespace {

std::string shadowUrl(std::string_view endpoint, std::string_view thingName) {
  return fmt::format("https://{}/things/{}/shadow", endpoint, thingName);
}

// The proxy the HTTP client will take from the environment, for the log only: its password
// never reaches a log line.
void logProxy() {
  std::string proxy = lumo::util::EnvOrEmpty("HTTPS_PROXY");
  // The upper-case name wins; the lower-case one is read only when that is empty.
  if (proxy.empty()) proxy = lumo::util::EnvOrEmpty("https_proxy");
  if (proxy.empty()) return;
  Logger().Info("Cloud shadow client uses the proxy {}", commons::MaskUrlPassword(proxy));
}

}  // namespace

// The default is parsed first, so an unreadable one is fatal even when a valid override is set. An
// override of 30 over a default of 10 gives 30 seconds; an empty override counts as none. The
// parsed values are dereferenced after their checks, which relies on Fatal not returning.
std::chrono::nanoseconds parseTimeoutEnvConfig() {
  auto& log = Logger();
  const std::string def = lumo::util::EnvOrEmpty(std::string(kHttpTimeoutEnv).c_str());
  auto seconds = commons::ParseUint(def, 10, 32);
  if (!seconds) log.Fatal("Cloud shadow client error: Unable to parse default HTTP timeout: {}", seconds.error().Message());
  const std::string override = lumo::util::EnvOrEmpty(std::string(kCloudTimeoutEnv).c_str());
  if (!override.empty()) {
    auto o = commons::ParseUint(override, 10, 32);
    if (!o) log.Fatal("Expect configuration {} to be integer. Got {}", kCloudTimeoutEnv, override);
    seconds = *o;
  } else {
    log.Info("No overrides found for shadow sync timeout, using default threshold {}", *seconds);
  }
  return std::chrono::seconds(*seconds);
}

std::shared_ptr<CloudShadowClient> NewCloudShadowClient(std::string endpoint) {
  return NewCloudShadowClient(*keystead::remote::GetRemoteSecurityObjectLoader(), std::move(endpoint));
}

std::shared_ptr<CloudShadowClient> NewCloudShadowClient(const keystead::SecurityObjectResolverLoader& loader,
                                                        std::string endpoint) {
  auto tls = keystead::GenerateIvrelHttpTLSConfig(loader);
  if (!tls) {
    Logger().Fatal("Cloud shadow client error: Error occurred while generating TLS config: {}", tls.error().Message());
  }
  const auto timeout = parseTimeoutEnvConfig();
  logProxy();
  return std::make_shared<CloudShadowClient>(httpclient::GenerateHttpClient(*tls, timeout), std::move(endpoint));
}

Result<httpclient::Response> CloudShadowClient::request(std::string method, std::string_view thingName,
                                                        std::string_view body) const {
  if (!httpClient_) return Fail("cloud shadow client has no HTTP client");
  // The name becomes part of the URL's path, so it is checked before shadowUrl puts it there
  // unescaped.
  if (!commons::IsThingName(thingName)) return Fail("invalid thing name for a cloud shadow");
  httpclient::Request req;
  req.method = std::move(method);
  req.url = shadowUrl(endpoint_, thingName);
  // The test reads req.method because method was moved from above. For other methods the body
  // argument is ignored.
  if (req.method == "POST") {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::string(body);
  }
  // The body is collected here rather than by the client so that an oversized one is cut off
  // as it arrives instead of filling memory.
  auto collected = std::make_shared<std::string>();
  req.onBody = [collected](std::string_view chunk) -> Status {
    // The sum is tested before the append, so a body of exactly kMaxResponseBody bytes passes and
    // one byte more fails.
    if (collected->size() + chunk.size() > kMaxResponseBody) {
      return Fail(fmt::format("cloud shadow response exceeds {} bytes", kMaxResponseBody));
    }
    collected->append(chunk);
    return Ok();
  };
  auto resp = httpClient_->Do(req);
  if (!resp) return Fail(resp.error());
  // The collected text goes into the response, so callers read resp->body as usual.
  resp->body = std::move(*collected);
  return resp;
}

// Has three outcomes: the document, an empty optional when the cloud has no such shadow, or an
// error. Callers must tell the empty optional from a failure.
Result<std::optional<std::string>> CloudShadowClient::GetShadow(std::string_view thingName) {
  auto& log = Logger();
  auto resp = request("GET", thingName, {});
  if (!resp) {
    log.Error("Cloud shadow client error: unable to get cloud shadow {} for synchronization. {}", thingName,
              resp.error().Message());
    return Fail(resp.error());
  }
  if (auto err = shadow::ErrorByHttpResp(resp->status, resp->body)) {
    if (err->Is(shadow::kNotFoundError)) {
      log.Warn("Cloud shadow client error: cloud shadow {} doesn't exist", thingName);
      return std::optional<std::string>();
    }
    return Fail(*err);
  }
  return std::optional<std::string>(std::move(resp->body));
}

Result<std::string> CloudShadowClient::UpdateShadow(std::string_view thingName, std::string_view body) {
  auto& log = Logger();
  auto resp = request("POST", thingName, body);
  if (!resp) {
    log.Error("Cloud shadow client error: unable to update cloud update {} for synchronization. {}", thingName,
              resp.error().Message());
    return Fail(resp.error());
  }
  // The status and size only: the document may hold user data.
  log.Debug("cloud update response: status {}, {} bytes", resp->status, resp->body.size());
  if (auto err = shadow::ErrorByHttpResp(resp->status, resp->body)) return Fail(*err);
  // The member is moved explicitly, as a plain return would copy it.
  return std::move(resp->body);
}

}  // namespace fg::syncmanager
