#pragma once
// The deployment service's client: every call of the core to the deployment service (fetch a
// deployment's record, fetch its artifact URLs, report a deployment's status) goes through one
// Client, over HTTPS with the core's certificate. The client never retries (its callers do) and
// holds no state besides its HTTP client and base URL, so any task may use it.
//
// The service, as the core uses it (paths under "https://<endpoint>", JSON bodies):
//   GET  /ferngate/groups/<group>/deployments/<deployment>             record of a deployment
//   POST /ferngate/groups/<group>/deployments/<deployment>/artifacts   its artifacts' URLs
//   PUT  /ferngate/groups/<group>/deployments/<deployment>/cores/<core>/status
//        {"DeploymentStatus": "InProgress"|"Success"|"Failure", "DeploymentStatusMessage": text}
// Ids come from cloud documents, so they enter a path only as escaped segments (the *Path
// helpers below, with the escaping of httpclient/cloud_call.h): no id can add a segment, a
// query or a dot segment.
//
// Only status 200 is success. Error texts name the full URL; a refusal carries the service's
// answer body (its first kMaxQuotedBody bytes), so the service's own reason reaches the log and
// the status reports. A 200 answer's body is never quoted: a deployment record holds pre-signed
// URLs. Answers longer than kMaxResponseBody are refused as they arrive.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::httpclient {
class HttpClient;
}

namespace fg::cloudclients::deployments {

// Every answer of the service is far smaller (the cap of every cloud call).
inline constexpr std::size_t kMaxResponseBody = std::size_t{1} << 20;
// How much of a refusal's body an error text quotes.
inline constexpr std::size_t kMaxQuotedBody = 4096;
// The overall limit per request of the HTTP client the daemon hands to New.
inline constexpr std::chrono::seconds kRequestTimeout{60};

inline constexpr std::string_view kContentTypeJson = "application/json";
// The header of a deployment fetch that names the core's software.
inline constexpr std::string_view kAgentHeader = "x-zth-ferngate-agent";

inline constexpr std::string_view kStatusInProgress = "InProgress";
inline constexpr std::string_view kStatusSuccess = "Success";
inline constexpr std::string_view kStatusFailure = "Failure";

// A 200 answer.
struct Answer {
  int status = 0;
  std::string body;
};

class Client {
 public:
  virtual ~Client() = default;
  // GET with extra headers (names put into canonical form: "X-Zth-Ferngate-Agent").
  virtual Result<Answer> GetWithHeaders(std::string_view path, const std::map<std::string, std::string>& headers) = 0;
  virtual Result<Answer> Post(std::string_view path, std::string_view contentType, std::string body) = 0;
  virtual Status Put(std::string_view path, std::string_view contentType, std::string body) = 0;
};

// The client over an HTTP client that presents the core's certificate (the daemon passes one
// limited to kRequestTimeout per request) and the service's "host:port". Errors: "invalid empty
// http endpoint provided", "invalid nil http client provided".
Result<std::shared_ptr<Client>> New(std::shared_ptr<const httpclient::HttpClient> httpClient, std::string endpoint);

// "https://<endpoint>" followed by the path, with a "/" between them unless the path has one.
std::string FullUrl(std::string_view endpoint, std::string_view path);


std::string DeploymentPath(std::string_view groupId, std::string_view deploymentId);
std::string ArtifactsPath(std::string_view groupId, std::string_view deploymentId);
// The core's thing ZRN goes in as a query component ("%3A" for ":", "%2F" for "/").
std::string StatusPath(std::string_view groupId, std::string_view deploymentId, std::string_view coreZrn);

// The status report's body; both members always written.
struct UpdateDeploymentStatusPayload {
  std::string DeploymentStatus;
  std::string DeploymentStatusMessage;
};
std::string EncodeStatusPayload(const UpdateDeploymentStatusPayload& payload);

}  // namespace fg::cloudclients::deployments
