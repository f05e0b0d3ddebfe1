#pragma once
// The named steps every cloud SDK call runs whatever its service and protocol: the endpoint
// and parameter checks, the User-Agent, the content length, re-signing of a signature grown
// old, the HTTP call over the process's HTTP client with transport failures made SDK errors,
// the status check and the retry decision, wait and bookkeeping.
//
// Each runs on the sending thread and touches only its request, the shared HTTP client, the
// shared random source of the retry delay and, on expired credentials, the credential cache.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/request/handlers.h"

namespace fg::httpclient {
class HttpClient;
}

namespace fg::cloudsdk::corehandlers {

inline constexpr std::string_view kValidateEndpointHandler = "core.ValidateEndpointHandler";
inline constexpr std::string_view kValidateParametersHandler = "core.ValidateParametersHandler";
inline constexpr std::string_view kSDKVersionUserAgentHandler = "core.SDKVersionUserAgentHandler";
inline constexpr std::string_view kAddHostExecEnvUserAgentHander = "core.AddHostExecEnvUserAgentHander";
inline constexpr std::string_view kBuildContentLengthHandler = "core.BuildContentLengthHandler";
inline constexpr std::string_view kValidateReqSigHandler = "core.ValidateReqSigHandler";
inline constexpr std::string_view kSendHandler = "core.SendHandler";
inline constexpr std::string_view kValidateResponseHandler = "core.ValidateResponseHandler";
inline constexpr std::string_view kAfterRetryHandler = "core.AfterRetryHandler";

inline constexpr std::string_view kSDKName = "zanthkit";
inline constexpr std::string_view kSDKVersion = "1.40.26";
inline constexpr std::string_view kExecEnvVar = "ZANTH_EXECUTION_ENV";

// The largest reply body the send handler takes; a larger one fails the attempt as it arrives.
inline constexpr std::size_t kMaxReplyBody = std::size_t{16} << 20;

// Region and endpoint present ("MissingRegion", "MissingEndpoint").
request::NamedHandler ValidateEndpointHandler();
// The input record's own check, when it has one.
request::NamedHandler ValidateParametersHandler();
// "zanthkit/1.40.26 (<run-time version>; linux; arm)" appended to the User-Agent.
request::NamedHandler SDKVersionUserAgentHandler();
// "exec-env/<ZANTH_EXECUTION_ENV>" appended when the variable is not empty.
request::NamedHandler AddHostExecEnvUserAgentHander();
// Content-Length from the header or the body's remaining length.
request::NamedHandler BuildContentLengthHandler();
// Signs again a request signed 5 minutes ago or more.
request::NamedHandler ValidateReqSigHandler();
// The HTTP call.
request::NamedHandler SendHandler();
// Status 0 or 300 and above: "UnknownError".
request::NamedHandler ValidateResponseHandler();
// Retry verdict, delay and wait, credential expiry, retry count.
request::NamedHandler AfterRetryHandler();

// The SDK's default HTTP client, shared by the process: used when a configuration names none.
std::shared_ptr<const httpclient::HttpClient> DefaultHTTPClient();

// The run-time version text in the SDK's User-Agent token.
std::string RuntimeVersion();

// URL path segments joined with "/" and cleaned lexically, a trailing "/" of the last segment
// kept.
std::string PathJoin(const std::vector<std::string>& segments);

}  // namespace fg::cloudsdk::corehandlers
