#pragma once
// What every session of the cloud SDK starts from: the default configuration record and the
// default handler lists carrying the core handlers; and the last member of the session's
// credential fallback, which picks the container-credentials endpoint or the instance role.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloudsdk/config/config.h"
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

// The reason a full container-credentials URI is refused ("invalid URL, ...", "unable to
// parse host from local HTTP cred provider URL", "failed to resolve host ...", "invalid
// endpoint host, ..."); none when it is usable.
std::optional<std::string> CheckLocalHTTPCredURI(std::string_view uri);

}  // namespace fg::cloudsdk::defaults
