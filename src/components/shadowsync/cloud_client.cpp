/*
 * Reads and writes shadow documents in the cloud over HTTPS on behalf of the sync manager. The
 * factories build a client from a TLS configuration, a timeout out of the environment and the
 * endpoint, and end the process when the first two cannot be had. GetShadow and UpdateShadow both
 * go through request, which checks the thing name, builds the call and turns failures into errors.
 */
#include <cstdlib>
#include <string>

#include "commons/parse_int.h"
#include "commons/thing_name.h"
#include "proxy/proxy.h"
#include "httpclient/cloud_call.h"
#include "keyserver/tls.h"
#include "keyserver/remoteclient/client.h"
#include "componentruntime/env.h"
#include "components/shadowservice/errors.h"
#include "components/shadowsync/clients.h"
#include "components/shadowsync/logger.h"

namespace fg::components::shadowsync {
namespace {

// Neither part is escaped here, so request checks the thing name first. The thing lamp gives the
// path /things/lamp/shadow.
std::string shadowUrl(std::string_view endpoint, std::string_view thingName) {
  return fmt::format("https://{}/things/{}/shadow", endpoint, thingName);
}

// The proxy the HTTP client will take from the environment, for the log only: its password
// never reaches a log line.
void logProxy() {
  std::string proxy = componentruntime::EnvOrEmpty("HTTPS_PROXY");
  // The lower-case name counts only when the upper-case one is unset or empty.
  if (proxy.empty()) proxy = componentruntime::EnvOrEmpty("https_proxy");
  if (proxy.empty()) return;
  Logger().Info("Cloud shadow client uses the proxy {}", proxy::RedactedSetting(proxy));
}

}  // namespace

// The default must parse even when an override is set. With 30 as the default and 5 as the
// override the result is 5 s; with an empty override it is 30 s. Values are limited to 32 bits:
// the largest, 4294967295 s, is about 4.3e18 ns and still fits a signed 64-bit count.
std::chrono::nanoseconds parseTimeoutEnvConfig() {
  auto& log = Logger();
  const std::string def = componentruntime::EnvOrEmpty(std::string(kHttpTimeoutEnv).c_str());
  auto seconds = commons::ParseUint(def, 10, 32);
  if (!seconds) log.Fatal("Cloud shadow client error: Unable to parse default HTTP timeout: {}", seconds.error().Message());
  const std::string override = componentruntime::EnvOrEmpty(std::string(kCloudTimeoutEnv).c_str());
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
  return NewCloudShadowClient(*keyserver::remote::GetRemoteSecurityObjectLoader(), std::move(endpoint));
}

std::shared_ptr<CloudShadowClient> NewCloudShadowClient(const keyserver::SecurityObjectResolverLoader& loader,
                                                        std::string endpoint) {
  auto tls = keyserver::GenerateIvrelHttpTLSConfig(loader);
  if (!tls) {
    Logger().Fatal("Cloud shadow client error: Error occurred while generating TLS config: {}", tls.error().Message());
  }
  const auto timeout = parseTimeoutEnvConfig();
  logProxy();
  return std::make_shared<CloudShadowClient>(httpclient::GenerateHttpClient(*tls, timeout), std::move(endpoint));
}

Result<std::string> CloudShadowClient::request(std::string method, std::string_view thingName,
                                               std::string_view body) const {
  if (!httpClient_) return Fail("cloud shadow client has no HTTP client");
  // The name goes into the URL path as it stands, so a wrong one is refused before a call is made.
  if (!commons::IsThingName(thingName)) return Fail("invalid thing name for a cloud shadow");
  auto& log = Logger();
  // Taken before method is moved into the call below; afterwards its text can no longer be relied
  // on.
  const bool update = method == "POST";
  httpclient::CloudCall call{.method = std::move(method),
                             .url = shadowUrl(endpoint_, thingName),
                             .replyName = "cloud shadow response"};
  call.stop = stop_;
  if (update) {
    call.headers.emplace_back("Content-Type", "application/json");
    call.body = std::string(body);
  }
  // Every status but 200 is its shadow error; a call that got no answer is logged here.
  const httpclient::CloudTexts texts{.finish = [&](Error made, const httpclient::CloudFailure& f) -> Error {
    using Kind = httpclient::CloudFailure::Kind;
    if (f.kind == Kind::Refused) {
      // The status and size only: the document may hold user data.
      if (update) log.Debug("cloud update response: status {}, {} bytes", f.status, f.body.size());
      // GetShadow depends on this mapping: it recognises a missing shadow by the kNotFoundError
      // that comes out of it.
      return *components::shadowservice::ErrorByHttpResp(f.status, f.body);
    }
    if (update) {
      log.Error("Cloud shadow client error: unable to update cloud update {} for synchronization. {}", thingName,
                made.Message());
    } else {
      log.Error("Cloud shadow client error: unable to get cloud shadow {} for synchronization. {}", thingName,
                made.Message());
    }
    return made;
  }};
  auto reply = httpclient::CallCloud(*httpClient_, std::move(call), texts);
  // A reply here means the status was 200, so the number is written out.
  if (reply && update) log.Debug("cloud update response: status {}, {} bytes", 200, reply->size());
  return reply;
}

Result<std::optional<std::string>> CloudShadowClient::GetShadow(std::string_view thingName) {
  auto doc = request("GET", thingName, {});
  if (!doc) {
    // A thing without a cloud shadow is an ordinary answer to a read: the full sync takes the
    // empty optional as a side with no document. Other errors go back to the caller.
    if (doc.error().Is(components::shadowservice::kNotFoundError)) {
      Logger().Warn("Cloud shadow client error: cloud shadow {} doesn't exist", thingName);
      return std::optional<std::string>();
    }
    return Fail(doc.error());
  }
  return std::optional<std::string>(std::move(*doc));
}

// Unlike in GetShadow, a not-found answer stays an error here.
Result<std::string> CloudShadowClient::UpdateShadow(std::string_view thingName, std::string_view body) {
  return request("POST", thingName, body);
}

}  // namespace fg::components::shadowsync
