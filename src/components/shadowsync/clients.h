#pragma once
// The two sides of a synchronised shadow behind one interface: the device cloud's shadow
// service over HTTPS with the core's certificate, and the local shadow service through the
// invoke client. Both carry documents as plain bytes; they keep no state between calls and are
// called by one sync task, one call at a time. Failures are the shadow errors of shadow/errors.h
// (compare with Error::Is on components::shadowservice::kNotFoundError, kVersionConflictError, ...), or transport
// and invocation errors as they come.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "httpclient/httpclient.h"
#include "keyserver/principal.h"
#include "componentruntime/client.h"

namespace fg::components::shadowsync {

// Replies larger than this are refused, whatever their status: a shadow document is far smaller.
inline constexpr std::size_t kMaxResponseBody = httpclient::kMaxCloudReply;

inline constexpr std::string_view kHttpTimeoutEnv = "FG_HTTP_TIMEOUT";
inline constexpr std::string_view kCloudTimeoutEnv = "FG_SHADOW_SYNC_CLOUD_TIMEOUT";

class ShadowClient {
 public:
  virtual ~ShadowClient() = default;
  // The thing's current document; none (and no error) when the shadow does not exist.
  virtual Result<std::optional<std::string>> GetShadow(std::string_view thingName) = 0;
  // "cloud" or "local", for log lines.
  virtual std::string Name() const = 0;
  // Sends an update request body; the accepted document.
  virtual Result<std::string> UpdateShadow(std::string_view thingName, std::string_view body) = 0;
};

// Who the sync is and whom it talks to.
struct SyncManagerConfig {
  std::string FunctionZrn;              // the shadow sync's own function
  std::string ShadowFunctionZrn;        // the local shadow service
  std::string CloudSpoolerFunctionZrn;  // the cloud spooler
};

class CloudShadowClient final : public ShadowClient {
 public:
  // No HTTP client and no endpoint: a placeholder until the real one is made; every call fails.
  CloudShadowClient() = default;
  // endpoint: the authority ("host" or "host:port") of the cloud's HTTPS service.
  CloudShadowClient(std::shared_ptr<const httpclient::HttpClient> httpClient, std::string endpoint)
      : httpClient_(std::move(httpClient)), endpoint_(std::move(endpoint)) {}

  // GET "https://<endpoint>/things/<thing>/shadow"; 404 is none.
  Result<std::optional<std::string>> GetShadow(std::string_view thingName) override;
  std::string Name() const override { return "cloud"; }
  // POST of the body to the same URL; every status but 200 is its shadow error.
  Result<std::string> UpdateShadow(std::string_view thingName, std::string_view body) override;
  // Once stop is requested, a call in flight ends within about a second, and every later one at
  // once, as calls that got no answer. Set before the first call.
  void StopWith(std::stop_token stop) { stop_ = std::move(stop); }

 private:
  // The body of the 200 reply; any other status is its shadow error, a call without an answer
  // is logged.
  Result<std::string> request(std::string method, std::string_view thingName, std::string_view body) const;

  std::shared_ptr<const httpclient::HttpClient> httpClient_;
  std::string endpoint_;
  std::stop_token stop_;
};

// The client the sync uses: TLS with the core's device-cloud certificate, whose key stays with
// the daemon's key server (reached over the remote-crypto routes), the time-out of
// parseTimeoutEnvConfig and the proxy of the environment. A configuration fault is fatal.
std::shared_ptr<CloudShadowClient> NewCloudShadowClient(std::string endpoint);
// The same over the given loader of the core's certificates and keys.
std::shared_ptr<CloudShadowClient> NewCloudShadowClient(const keyserver::SecurityObjectResolverLoader& loader,
                                                        std::string endpoint);

// FG_HTTP_TIMEOUT seconds, or FG_SHADOW_SYNC_CLOUD_TIMEOUT seconds when that is set; each an
// unsigned 32-bit decimal. A value that does not parse (FG_HTTP_TIMEOUT unset included) is fatal.
std::chrono::nanoseconds parseTimeoutEnvConfig();

// The client context of a local call: {"custom":{"source":<FunctionZrn>,"subject":<subject>}}
// in its base64 wire form.
Result<std::string> buildClientContext(const SyncManagerConfig& config, std::string_view subject);

class LocalShadowClient final : public ShadowClient {
 public:
  // c is the invoke client (the component's in the program); it must outlive this client.
  LocalShadowClient(componentruntime::Client& c, SyncManagerConfig config) : c_(c), config_(std::move(config)) {}

  // "$zanth/things/<thing>/shadow/fg_get": the stored form of the document; a 404 reject is none.
  Result<std::optional<std::string>> GetShadow(std::string_view thingName) override;
  std::string Name() const override { return "local"; }
  // "$zanth/things/<thing>/shadow/update": the accepted document, or the reject's error.
  Result<std::string> UpdateShadow(std::string_view thingName, std::string_view body) override;

  // One request-response invocation of the shadow service on the subject, no retry. A function
  // error fails with "invocation to <zrn> returned function error <error>".
  Result<std::string> callIPCShadow(std::string_view subject, std::string_view payload);


 private:
  componentruntime::Client& c_;
  SyncManagerConfig config_;
};

}  // namespace fg::components::shadowsync
