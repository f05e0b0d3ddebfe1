/*
 * Turns deployment requests that arrive as shadow documents into worker calls, one at a time, and
 * reports how they went. DeltaHandler and GetAcceptedHandler parse a document and put a complete
 * request into a single pending slot, where a newer request displaces an older one. Run is woken
 * through a one-element channel, moves the pending request to current and executes it. Both slots
 * and the group-change flag are shared under one mutex, which is not held during worker calls or
 * status reports. A final outcome goes to the deployment service first and to the shadow second,
 * each step with its own retries.
 */
#include "deploymentagent/agent/shadow/shadow.h"

#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "commons/chan.h"
#include "commons/json_record.h"
#include "commons/json_writer.h"
#include "logging/logging.h"
#include "retry/retry.h"

namespace fg::deploymentagent::agent::shadow {
namespace {

using logging::NamedErrorString;
using logging::String;
using logging::Uint;

// A deployment as the shadow's documents name it.
struct deploymentInfo {
  std::string deploymentId;
  std::string groupId;
  std::string deploymentType;

  // The type is not compared: one deployment is one group id and one deployment id.
  bool Same(const deploymentInfo& o) const { return groupId == o.groupId && deploymentId == o.deploymentId; }
  // A request lacking one of the three members is dropped by both handlers, so what reaches the
  // pending slot has been through this check.
  bool Complete() const { return !deploymentId.empty() && !groupId.empty() && !deploymentType.empty(); }
  // Decides two things: executeDeployment calls the worker's Reset instead of Deploy, and
  // updatePendingDeployment skips the group comparison, since a reset request installs no group.
  bool IsReset() const { return deploymentType == kResetDeployment || deploymentType == kForceResetDeployment; }
};

// {"state": {"deploymentId": ..., "groupId": ..., "deploymentType": ...}}
struct deltaDocument {
  deploymentInfo state;
};
// {"state": {"delta": {...}}}
struct getAcceptedState {
  deploymentInfo delta;
};
// The accepted answer to a get nests the request one level deeper than a delta message does, hence
// a document type of its own around the same deploymentInfo.
struct getAcceptedDocument {
  getAcceptedState state;
};

// These tables build on each other from the inside out: kInfo must come first because both kDelta
// and kGetState embed it, under "state" and "delta" respectively.
constexpr commons::JsonField kInfoFields[] = {
    commons::Field<&deploymentInfo::deploymentId>("deploymentId"),
    commons::Field<&deploymentInfo::groupId>("groupId"),
    commons::Field<&deploymentInfo::deploymentType>("deploymentType"),
};
constexpr commons::JsonRecord<deploymentInfo> kInfo{kInfoFields};
constexpr commons::JsonField kDeltaFields[] = {commons::Field<&deltaDocument::state>("state", kInfo)};
constexpr commons::JsonRecord<deltaDocument> kDelta{kDeltaFields};
constexpr commons::JsonField kGetStateFields[] = {commons::Field<&getAcceptedState::delta>("delta", kInfo)};
constexpr commons::JsonRecord<getAcceptedState> kGetState{kGetStateFields};
constexpr commons::JsonField kGetFields[] = {commons::Field<&getAcceptedDocument::state>("state", kGetState)};
constexpr commons::JsonRecord<getAcceptedDocument> kGet{kGetFields};

// The pattern is compiled once, on the first call, and then shared; initialization of a function's
// static is thread-safe. The partition part uses a non-capturing group, so thingId is the first
// capture and lands in the single output argument of FullMatch.
const RE2& thingZrnPattern() {
  static const RE2 re(R"(^zrn:zanth(?:-[a-z]+)*:ivrel:[a-zA-Z0-9-]+:[0-9]+:thing\/(?P<thingId>[a-zA-Z0-9-_:]+)$)");
  return re;
}

class deploymentShadow final : public DeploymentShadow {
 public:
  deploymentShadow(DeploymentShadowDeps deps, std::string shadowName)
      : deps_(std::move(deps)),
        log_(deps_.Logger ? *deps_.Logger : logging::GetLogger("runtime")),
        shadowName_(std::move(shadowName)) {}

  const std::string& ShadowName() const override { return shadowName_; }

  // Each wake handles an outstanding group-change reset first and then at most one deployment. The
  // loop ends when stop is requested or Recv returns false; a deployment already under way is not
  // interrupted here, as the token is looked at only between rounds.
  void Run(std::stop_token st) override {
    while (!st.stop_requested()) {
      if (!deploymentAvailable_.Recv(st)) return;
      bool reset;
      {
        // The flag is copied so that the lock is free again before the reset, which would
        // otherwise block the handlers for as long as it runs.
        std::lock_guard l(mu_);
        reset = groupIdChangeReset_;
      }
      if (reset) executeGroupIdChangeReset();

      // A wake may find nothing to take. If B replaces A after the token for A was received but
      // before this point, B is taken now and B's own token causes one more, empty round.
      std::optional<deploymentInfo> taken;
      {
        std::lock_guard l(mu_);
        if (pending_ && !pending_->deploymentId.empty() && !pending_->groupId.empty()) {
          current_ = std::move(pending_);
          // Moving from an optional leaves it engaged with a moved-from value, so it must be reset
          // explicitly, or the slot would still count as occupied.
          pending_.reset();
          taken = current_;
        }
      }
      if (taken) executeDeployment(*taken);
      std::lock_guard l(mu_);
      // Until here a repeated delivery of the same deployment is recognised as in progress and
      // dropped. Clearing current_ lets the same ids be accepted again later.
      current_.reset();
    }
  }

  // Unreadable and incomplete documents are logged and skipped, and the handler still returns Ok.
  // A failed parse leaves info empty, so it takes the same path as a document without the needed
  // members.
  Status DeltaHandler(std::string_view, std::string_view payload) override {
    log_.Infof("Start to process new deployment messages from the cloud.");
    // The size only: a document may carry more than the three members read here.
    log_.Debugf("Received deployment shadow data.", Uint("payloadSize", payload.size()));
    deploymentInfo info;
    if (auto doc = commons::ParseJson(payload, kDelta)) {
      info = std::move(doc->state);
    } else {
      log_.Debugf("Deployment shadow data is no deployment document.", Uint("payloadSize", payload.size()));
    }
    if (info.Complete()) {
      updatePendingDeployment(std::move(info));
    } else {
      log_.Debugf("Skipping deployment as there is no change in DeploymentId.", String("deploymentId", info.deploymentId));
    }
    log_.Infof("End processing deployment messages from the cloud.");
    return Ok();
  }

  // Picks up a request that was already waiting in the shadow when its state was fetched. It
  // shares the pending slot with DeltaHandler, so the same deployment seen by both routes is
  // queued only once while it is pending or current.
  Status GetAcceptedHandler(std::string_view, std::string_view payload) override {
    auto doc = commons::ParseJson(payload, kGet);
    if (doc && doc->state.delta.Complete()) updatePendingDeployment(std::move(doc->state.delta));
    return Ok();
  }

  Status Publish(std::string_view document) override {
    const std::string topic = fmt::format("$zanth/things/{}/shadow/update", shadowName_);
    if (auto st = deps_.CloudClient->Publish(topic, document, 1); !st) {
      return Fail(Error::Wrap("unable to publish to the topic: " + topic, st.error()));
    }
    return Ok();
  }

 private:
  // Duplicates of the current or pending deployment are dropped; anything else takes the pending
  // slot. The displaced request is reported as failed on the calling thread, so a handler may
  // return only after those retries have ended.
  void updatePendingDeployment(deploymentInfo info) {
    log_.Infof("Updating with deployment request.", String("groupId", info.groupId),
               String("deploymentId", info.deploymentId), String("deploymentType", info.deploymentType));
    // Carries the displaced request out of the locked block, because reporting it involves network
    // calls and retries that must not hold up Run or another handler.
    std::optional<deploymentInfo> superseded;
    {
      std::lock_guard l(mu_);
      if (current_ && current_->Same(info)) {
        log_.Infof("The incoming deployment is already in progress. Abandon this request.",
                   String("deploymentId", info.deploymentId));
        return;
      }
      if (pending_ && pending_->Same(info)) {
        log_.Infof("The incoming deployment is already pending. Abandon this request.",
                   String("deploymentId", info.deploymentId));
        return;
      }
      if (pending_) {
        // The moved-from value left in pending_ is overwritten by the assignment at the end of
        // this block, still under the same lock.
        superseded = std::move(pending_);
        const logging::Field previous[] = {String("groupId", superseded->groupId),
                                           String("deploymentId", superseded->deploymentId),
                                           String("deploymentType", superseded->deploymentType)};
        // In the format string the doubled braces give literal ones and the middle pair takes the
        // encoded fields, so the result is a ready-made "previousDeployment" object that is logged
        // as it stands.
        const std::string ns = fmt::format("\"previousDeployment\": {{{}}}", logging::EncodeFields(previous));
        log_.Infof(
            "There's a newer deployment. We will abandon the previous pending deployment and set its deployment "
            "status to failure.",
            String("deploymentId", info.deploymentId), logging::Encoded(ns));
      }
      // The group check runs before the deployment can be taken, so Run never deploys another
      // group without the reset.
      if (!info.IsReset()) setGroupIdChangeReset(info.groupId);
      pending_ = info;
      log_.Infof("Deployment is in pending state.", String("deploymentId", info.deploymentId));
    }
    // A full slot already wakes Run, which then finds this deployment.
    (void)deploymentAvailable_.TrySend(true);

    if (superseded) {
      const std::string message = fmt::format(
          "There's a newer deployment (Group ID: {}, Deployment ID: {}, Deployment Type: {}). We will abandon the "
          "pending deployment (Group ID: {}, Deployment ID: {}, Deployment Type: {}) and set its deployment status "
          "to failure.",
          info.groupId, info.deploymentId, info.deploymentType, superseded->groupId, superseded->deploymentId,
          superseded->deploymentType);
      // The ids passed are those of the displaced request, while the message names both. A failure
      // is only logged, as the newer request is already queued and does not depend on it.
      if (auto st = reportStatusToShadowServiceWithRetries(starlingclient::kStatusFailure, message,
                                                           superseded->deploymentId, superseded->groupId);
          !st) {
        log_.Errorf("Ferngate deployment error: failed to report deployment status back to cloud.",
                    String("deploymentId", superseded->deploymentId), NamedErrorString("reportStatusErr", st.error()));
      }
    }
  }

  // Under the state lock.
  void setGroupIdChangeReset(const std::string& groupId) {
    // Without a loadable group, a ZRN or a group id in it there is nothing to compare with, and no
    // reset is asked for. This function only ever sets the flag; executeGroupIdChangeReset clears
    // it after a successful reset.
    auto group = deps_.LoadDeployedGroup();
    if (!group) {
      log_.Infof("There is no existing group config to check if we need to perform reset due to update in group id.");
      return;
    }
    if (group->GetZrn().empty()) {
      log_.Infof(
          "Existing group config does not contain a group zrn. Skipping check to perform reset due to update in "
          "group id.");
      return;
    }
    const std::string deployed = group->GetGroupId();
    if (deployed.empty()) {
      // A ZRN that names no group cannot tell whether the group changed; a reset would delete
      // the user functions on a guess.
      log_.Infof("Existing group config has no group id in its zrn. Skipping check to perform reset due to update in group id.");
      return;
    }
    if (deployed == groupId) return;
    log_.Infof("The deployed group config is different from the new group id. We will perform a reset.");
    groupIdChangeReset_ = true;
  }

  void executeGroupIdChangeReset() {
    if (auto st = deps_.Worker->Reset(); !st) {
      // The note stays: the next wake tries again.
      log_.Errorf("Ferngate deployment error: failed to reset ferngate for group change.",
                  NamedErrorString("errorString", st.error()));
      return;
    }
    {
      // Cleared only once the reset has succeeded, and before the restart is requested. The lock
      // is needed because a handler may be setting the flag at the same moment.
      std::lock_guard l(mu_);
      groupIdChangeReset_ = false;
    }
    log_.Infof("Ferngate is reset succefully for group change. Restarting daemon...");
    deps_.Worker->RestartDaemon(std::string(kGroupIdChangeResetReason));
  }

  // The order is: report in progress, do the work, report the outcome, restart. The restart is
  // requested only when the work succeeded and that success was reported.
  void executeDeployment(const deploymentInfo& d) {
    log_.Infof("Start deployment.", String("groupId", d.groupId), String("deploymentId", d.deploymentId),
               String("deploymentType", d.deploymentType));
    // This goes to the deployment service alone; the shadow is updated once the outcome is known.
    // If the service cannot be told, the deployment is given up before the worker has been
    // touched.
    if (auto st = reportStatusToFGCloudWithRetries(starlingclient::kStatusInProgress, "", d.deploymentId, d.groupId);
        !st) {
      log_.Errorf("Ferngate deployment error: failed to report deployment status back to cloud",
                  String("deploymentId", d.deploymentId), NamedErrorString("errorString", st.error()));
      return;
    }
    const Status deployed = d.IsReset() ? deps_.Worker->Reset() : deps_.Worker->Deploy(d.deploymentId, d.groupId);
    Status reported;
    if (!deployed) {
      log_.Errorf("Deployment failed.", String("deploymentId", d.deploymentId),
                  NamedErrorString("errorString", deployed.error()));
      reported = reportStatusToShadowServiceWithRetries(
          starlingclient::kStatusFailure,
          fmt::format("Deployment {} of type {} for group {} failed error: {}", d.deploymentId, d.deploymentType,
                      d.groupId, deployed.error().Message()),
          d.deploymentId, d.groupId);
    } else {
      log_.Infof("Deployment succeeded.", String("deploymentId", d.deploymentId));
      reported = reportStatusToShadowServiceWithRetries(starlingclient::kStatusSuccess, "", d.deploymentId, d.groupId);
      if (reported) {
        deps_.Worker->RestartDaemon(d.deploymentId);
        return;
      }
    }
    if (!reported) {
      // Reached after a failed report of either outcome. deploymentErr is empty when the
      // deployment itself succeeded, which tells the two cases apart in the log.
      log_.Errorf("Ferngate deployment error: failed to report deployment status back to cloud.",
                  String("deploymentId", d.deploymentId),
                  String("deploymentErr", deployed ? std::string() : deployed.error().Message()),
                  NamedErrorString("reportStatusErr", reported.error()));
    }
  }

  Status reportStatusToFGCloud(std::string_view status, std::string_view message, const std::string& deploymentId,
                               const std::string& groupId) {
    log_.Debugf("Updating deployment status.", String("status", status), String("deploymentId", deploymentId),
                String("groupId", groupId));
    return deps_.DeploymentServiceClient->Put(
        starlingclient::StatusPath(groupId, deploymentId, deps_.CoreZrn), starlingclient::kContentTypeJson,
        starlingclient::EncodeStatusPayload({std::string(status), std::string(message)}));
  }

  // The one retry policy for both reporting steps. Its longest duration is given in multiples of
  // ReportRetryUnit, so with a unit of one second 120 units are two minutes, and a smaller unit
  // shrinks it in proportion.
  Status withRetries(std::string_view taskName, const retry::Operation& op) {
    return retry::Retry(taskName, deps_.ReportRetryUnit, 1, 2, 10, 3, 120 * deps_.ReportRetryUnit, true, op);
  }

  Status reportStatusToFGCloudWithRetries(std::string_view status, std::string_view message,
                                          const std::string& deploymentId, const std::string& groupId) {
    return withRetries("Report status to FGCloud",
                       [&] { return reportStatusToFGCloud(status, message, deploymentId, groupId); });
  }

  Status reportStatusToShadowService(const std::string& deploymentId, const std::string& groupId) {
    if (auto st = Publish(ReportedDocument(deploymentId)); !st) {
      return Fail(Error::Wrap(fmt::format("Ferngate deployment error: failed to report deployment status back to "
                                          "cloud for deployment {} of group {}",
                                          deploymentId, groupId),
                              st.error()));
    }
    return Ok();
  }

  // The shadow is updated only after the service has accepted the status. Each step retries by
  // itself, so a failing publish does not send the status again. The shadow document carries just
  // the deployment id; status and message go to the service only.
  Status reportStatusToShadowServiceWithRetries(std::string_view status, std::string_view message,
                                                const std::string& deploymentId, const std::string& groupId) {
    if (auto st = reportStatusToFGCloudWithRetries(status, message, deploymentId, groupId); !st) return st;
    log_.Infof("Updating deployment shadow.", String("deploymentId", deploymentId), String("groupId", groupId));
    return withRetries("Report status to shadow service", [&]() -> Status {
      if (auto st = reportStatusToShadowService(deploymentId, groupId); !st) return st;
      log_.Infof("Successfully updated deployment shadow.", String("deploymentId", deploymentId),
                 String("groupId", groupId));
      return Ok();
    });
  }

  // Must be declared before log_, whose initializer reads the logger out of deps_; members are
  // initialized in the order of their declaration.
  const DeploymentShadowDeps deps_;
  logging::Logger& log_;
  const std::string shadowName_;
  // A wake-up signal, not a queue: the value is ignored and one token stands for any number of
  // requests, since the request itself sits in pending_.
  commons::Chan<bool> deploymentAvailable_{1};

  // Guards the three members below it.
  std::mutex mu_;
  std::optional<deploymentInfo> current_;
  std::optional<deploymentInfo> pending_;
  bool groupIdChangeReset_ = false;
};

}  // namespace

// Gives the part after "thing/", or an empty string when the whole text does not match.
// "zrn:zanth:ivrel:north-1:42:thing/core_A" gives "core_A".
std::string ThingNameOfZrn(std::string_view thingZrn) {
  std::string thing;
  if (!RE2::FullMatch(thingZrn, thingZrnPattern(), &thing)) return {};
  return thing;
}

// The format string has no quotes around the id because JsonString supplies them along with the
// escaping: d1 gives {"state": {"reported": {"deploymentId": "d1"}}}.
std::string ReportedDocument(std::string_view deploymentId) {
  return fmt::format(R"({{"state": {{"reported": {{"deploymentId": {}}}}}}})", commons::JsonString(deploymentId));
}

// Refuses to build an object whose later calls would go through a missing dependency. The logger
// is the exception: without one the constructor falls back to the "runtime" logger.
Result<std::unique_ptr<DeploymentShadow>> New(DeploymentShadowDeps deps) {
  if (!deps.Worker) return Fail("invalid required attribute: worker");
  if (!deps.DeploymentServiceClient) return Fail("invalid required attribute: deploymentServiceClient");
  if (!deps.CloudClient) return Fail("invalid required attribute: cloudClient");
  if (!deps.LoadDeployedGroup) return Fail("invalid required attribute: loadDeployedGroup");
  const std::string thing = ThingNameOfZrn(deps.CoreZrn);
  if (thing.empty()) return Fail("invalid core thing zrn provided: " + deps.CoreZrn);
  // The limit applies to the thing name alone, before the shadow suffix is added.
  if (thing.size() > kMaxCoreNameLength) {
    return Failf("core name length has exceeded the limit length {}", kMaxCoreNameLength);
  }
  std::string name = thing + std::string(kShadowNameSuffix);
  return std::unique_ptr<DeploymentShadow>(std::make_unique<deploymentShadow>(std::move(deps), std::move(name)));
}

}  // namespace fg::deploymentagent::agent::shadow
