#pragma once
// The deployment shadow: the cloud asks the core to deploy by writing the desired state of the
// core's deployment shadow ("<core thing name>-fda"); the core acknowledges a finished
// deployment by writing that deployment's id into the shadow's reported state. Because the
// reported state holds only the id, a delta without a deployment id names the deployment that
// is already reported, and is skipped.
//
// The daemon's system shadows hand the shadow's documents (get answers and deltas) to the
// handlers below from the cloud MQTT client's delivery task. The shadow keeps at most one
// deployment running and one pending; a newer document replaces the pending one, which is then
// reported "Failure". Run executes the deployments one at a time through the agent and reports
// each: "InProgress" to the deployment service (a failed report drops the deployment: it comes
// back with the next get answer), then "Success" or "Failure" to the service and, when that
// report was made, the deployment id to the shadow. After a success with both reports made the
// agent re-executes the daemon.
//
// Reports go out one at a time in the order their states were reached (a superseded
// deployment's "Failure" before any report of the deployment that superseded it), so the
// shadow's reported id never goes back to an older deployment.
//
// The deployment record (deployment/commit; kept when DeploymentRecordFile is set) notes
// each deployment's start and goes once its final status is reported. A record that a stopped
// process left is looked at when the first document arrives after the start (the cloud is then
// reachable): a deployment interrupted before its commit runs again when the cloud still asks
// for it (kMaxAttempts starts at most) and is reported "Failure" otherwise; one interrupted after
// its commit is reported "Success" (the start loaded its group).
//
// A deployment for a group other than the deployed one first resets the core: the handler
// notes it (groupIdChangeReset) and Run resets and restarts the daemon before it takes the
// pending deployment. The note is cleared once a reset succeeded, so a failed restart does not
// reset the core again on every later wake.
//
// Locking: one state lock guards current, pending and the reset note. It is never held across a
// call to the deployment service, a publish, or the agent: documents that arrive meanwhile are
// taken at once. The handlers hold it while they read the deployed group file.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "deployment/agent/agent.h"
#include "cloudclients/deployments/client.h"
#include "group/model/model.h"
#include "cloudmqtt/shared_client.h"

namespace fg::logging {
class Logger;
}

namespace fg::deployment::shadow {

inline constexpr std::string_view kShadowNameSuffix = "-fda";
inline constexpr std::size_t kMaxCoreNameLength = 124;
inline constexpr std::string_view kResetDeployment = "ResetDeployment";
inline constexpr std::string_view kForceResetDeployment = "ForceResetDeployment";
inline constexpr std::string_view kGroupIdChangeResetReason = "group-id-change-reset";

// The deployed group as the daemon loads it (missing, empty or invalid: an error).
using LoadDeployedGroupFn = std::function<Result<group::model::GroupConfig>()>;

struct DeploymentShadowDeps {
  std::string CoreZrn;  // thingZrn of the configuration
  std::shared_ptr<agent::Agent> Worker;
  std::shared_ptr<cloudclients::deployments::Client> DeploymentServiceClient;
  // The daemon's shared cloud client, set by the system shadows.
  std::shared_ptr<cloudmqtt::SharedCloudClient> CloudClient;
  LoadDeployedGroupFn LoadDeployedGroup;
  // The deployment record; empty: none is kept.
  std::string DeploymentRecordFile;
  // The retried reports wait unit, 2 units, ... between attempts (3 attempts at most).
  std::chrono::nanoseconds ReportRetryUnit = std::chrono::seconds(1);
  logging::Logger* Logger = nullptr;  // the "runtime" logger when null
  // Called by the handlers once a deployment is pending (never under the state lock); may be
  // empty. Its task calls RunPending.
  std::function<void()> Wake;
};

class DeploymentShadow {
 public:
  virtual ~DeploymentShadow() = default;
  // "<core thing name>-fda".
  virtual const std::string& ShadowName() const = 0;
  // The run loop: waits for deployments and executes them; returns when st fires.
  virtual void Run(std::stop_token st) = 0;
  // Executes what Run would without waiting: the pending deployment, if any, and returns. A
  // task that calls it whenever Wake is called takes the place of Run's thread, which would
  // mostly wait for deployments that come seldom. Calls must not overlap, nor overlap Run.
  virtual void RunPending(std::stop_token st) = 0;
  // Message handlers of the shadow's delta and get-accepted topics; they never fail.
  virtual Status DeltaHandler(std::string_view topic, std::string_view payload) = 0;
  virtual Status GetAcceptedHandler(std::string_view topic, std::string_view payload) = 0;
  // Publishes a document on "$zanth/things/<shadow name>/shadow/update" with QoS 1.
  virtual Status Publish(std::string_view document) = 0;
};

// Errors: "invalid required attribute: worker" (also for a missing deployment-service client,
// cloud client or group loader, by their names), "invalid core thing zrn provided: <zrn>",
// "core name length has exceeded the limit length 124".
Result<std::unique_ptr<DeploymentShadow>> New(DeploymentShadowDeps deps);

// The thing name of a core thing ZRN; empty when the text is no thing ZRN.
std::string ThingNameOfZrn(std::string_view thingZrn);

// The reported update: {"state": {"reported": {"deploymentId": <id as a JSON string>}}}.
std::string ReportedDocument(std::string_view deploymentId);

}  // namespace fg::deployment::shadow
