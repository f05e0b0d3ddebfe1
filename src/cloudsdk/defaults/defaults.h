#pragma once
// What every session of the cloud SDK starts from: the default configuration record and the
// default handler lists carrying the core handlers; and the last member of the session's
// credential fallback, which picks the container-credentials endpoint or the instance role.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloudsdk/config/config.h"
#include "cloudsdk/credentials/credentials.h"
#include "cloudsdk/request/handlers.h"
#include "commons/error.h"

namespace fg::cloudsdk::defaults {

// A new record on every call: the anonymous credentials, Region from ZANTH_REGION (the empty
// text when unset), the process's default HTTP client, MaxRetries -1, the default logger and
// LogLevel 0. EndpointResolver stays unset here: the session sets the built-in resolver.
config::Config Config();

// A new set of the fourteen lists: Validate "core.ValidateEndpointHandler" (stop on error);
// Build "core.SDKVersionUserAgentHandler", "core.AddHostExecEnvUserAgentHander" (stop on
// error); Sign "core.BuildContentLengthHandler"; Send "core.ValidateReqSigHandler",
// "core.SendHandler"; ValidateResponse "core.ValidateResponseHandler"; AfterRetry
// "core.AfterRetryHandler".
request::Handlers Handlers();

// The process-wide default HTTP client of the SDK.
std::shared_ptr<const httpclient::HttpClient> DefaultHTTPClient();

// Whether the host is a loopback address, or a name all of whose addresses are.
Result<bool> IsLoopbackHost(std::string_view host);

// The environment RemoteCredProvider reads, when it is called.
inline constexpr std::string_view kContainerCredentialsFullURIEnvVar = "ZANTH_CONTAINER_CREDENTIALS_FULL_URI";
inline constexpr std::string_view kContainerCredentialsRelativeURIEnvVar = "ZANTH_CONTAINER_CREDENTIALS_RELATIVE_URI";
inline constexpr std::string_view kContainerAuthorizationTokenEnvVar = "ZANTH_CONTAINER_AUTHORIZATION_TOKEN";
// Where a relative container-credentials URI is requested: this, then the URI (which must
// begin with "/", so that it cannot name another host).
inline constexpr std::string_view kContainerCredentialsBaseURL = "http://169.254.77.7";
// The expiry window of the providers RemoteCredProvider makes.
inline constexpr std::chrono::minutes kRemoteCredsExpiryWindow{5};

// The last member of the session's credential fallback: the container-credentials endpoint of
// ZANTH_CONTAINER_CREDENTIALS_FULL_URI (only on a loopback host), else the one of
// ZANTH_CONTAINER_CREDENTIALS_RELATIVE_URI on the fixed container address, else the instance
// role through the instance-metadata endpoint of the configuration's resolver (the default
// one when unset). The endpoint providers send ZANTH_CONTAINER_AUTHORIZATION_TOKEN as read
// now. An unusable URI gives a provider whose every retrieval fails with
// "CredentialsEndpointError" and the reason (logged to the configuration's logger); this call
// never fails.
std::shared_ptr<credentials::Provider> RemoteCredProvider(const config::Config& cfg, const request::Handlers& handlers);

// A full container-credentials URI checked and pinned: the URL to request (the URI as given)
// and, when its host is a name, the address the name was checked to resolve to, which the
// connection goes to while the name stays the request's host (and the one a certificate must
// match); empty when the URI names an address.
struct PinnedURL {
  std::string url;
  std::string address;
};
// The pinned form of a usable full URI, or why it is refused (the texts below).
Result<PinnedURL> PinLocalHTTPCredURI(std::string_view uri);

// The reason a full container-credentials URI is refused ("invalid URL, ...", "unable to
// parse host from local HTTP cred provider URL", "failed to resolve host ...", "invalid
// endpoint host, ..."); none when it is usable.
std::optional<std::string> CheckLocalHTTPCredURI(std::string_view uri);

}  // namespace fg::cloudsdk::defaults
