#include "deployment/shadow/deployment_shadow.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "commons/chan.h"
#include "commons/json_record.h"
#include "commons/json_writer.h"
#include "commons/quote.h"
#include "deployment/commit/commit.h"
#include "logging/logging.h"
#include "retry/retry.h"

namespace fg::deployment::shadow {
using namespace fg::deployment::agent;
namespace {

using logging::NamedErrorString;
using logging::String;
using logging::Uint;

// How much of a dropped deployment's id and of the error that dropped it its log line holds: a
// cloud's id is a few dozen bytes.
constexpr std::size_t kMaxLoggedId = 128;
constexpr std::size_t kLoggedErrorEnds = 1024;  // bytes kept at each end of the error

// A status report's message as the cloud receives it: it repeats ids the cloud chose and an
// error whose chain may hold whatever a group or an archive named, so it is escaped (no control
// byte raw) and cut to at most kMaxReportMessage bytes, its start and its end kept so that both
// the deployment and the final cause show.
constexpr std::size_t kMaxReportMessage = 16 * 1024;
std::string reportMessage(std::string_view message) {
  constexpr std::size_t kNoteRoom = 128;  // " [<n> bytes of the report's message cut] "
  constexpr std::size_t kTail = 4 * 1024;
  return commons::CutToLine(message, kMaxReportMessage - kTail - kNoteRoom, kTail, "the report's message");
}

// A deployment as the shadow's documents name it.
struct deploymentInfo {
  std::string deploymentId;
  std::string groupId;
  std::string deploymentType;

  // The type is not compared: one deployment is one group id and one deployment id.
  bool Same(const deploymentInfo& o) const { return groupId == o.groupId && deploymentId == o.deploymentId; }
  bool Complete() const { return !deploymentId.empty() && !groupId.empty() && !deploymentType.empty(); }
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
struct getAcceptedDocument {
  getAcceptedState state;
};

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

// Status reports go out one at a time, in the order in which their states were reached: a
// report takes its turn when its state is reached (under the state lock where another task's
// report could overtake it) and is sent once every earlier turn is done. Without it, a slow
// report of a superseded deployment could land after the newer deployment's "Success" and put
// the older id back into the shadow.
class reportTurns {
 public:
  uint64_t Take() {
    std::lock_guard l(mu_);
    return next_++;
  }
  void Wait(uint64_t t) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return served_ == t; });
  }
  void Done() {
    std::lock_guard l(mu_);
    ++served_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  uint64_t served_ = 0;
};

// One turn: Wait before sending; the turn passes on when it is released (at the latest when
// it goes out of scope, after waiting for it, so that no later report can skip it).
class reportTurn {
 public:
  explicit reportTurn(reportTurns& turns) : turns_(turns), mine_(turns.Take()) {}
  ~reportTurn() { Release(); }
  reportTurn(const reportTurn&) = delete;
  reportTurn& operator=(const reportTurn&) = delete;

  void Wait() {
    if (!waited_) turns_.Wait(mine_);
    waited_ = true;
  }
  void Release() {
    if (released_) return;
    Wait();
    released_ = true;
    turns_.Done();
  }

 private:
  reportTurns& turns_;
  const uint64_t mine_;
  bool waited_ = false;
  bool released_ = false;
};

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

  void Run(std::stop_token st) override {
    loadUnfinishedOnce();
    while (!st.stop_requested()) {
      if (!deploymentAvailable_.Recv(st)) return;
      takeDeployment();
    }
  }

  void RunPending(std::stop_token st) override {
    loadUnfinishedOnce();
    while (!st.stop_requested() && deploymentAvailable_.TryRecv()) takeDeployment();
  }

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
  // One wake of the run loop: what the last process left unfinished, a reset the group change
  // asks for, then the pending deployment.
  void takeDeployment() {
    // Once connected (a document came): what the last process left unfinished comes first.
    handleUnfinishedDeployment();
    bool reset;
    {
      std::lock_guard l(mu_);
      reset = groupIdChangeReset_;
    }
    if (reset) executeGroupIdChangeReset();

    std::optional<deploymentInfo> taken;
    std::optional<reportTurn> inProgress;
    {
      std::lock_guard l(mu_);
      if (pending_ && !pending_->deploymentId.empty() && !pending_->groupId.empty()) {
        current_ = std::move(pending_);
        pending_.reset();
        taken = current_;
        inProgress.emplace(turns_);
      }
    }
    if (taken) executeDeployment(*taken, *inProgress);
    inProgress.reset();
    std::lock_guard l(mu_);
    current_.reset();
  }

  void loadUnfinishedOnce() {
    std::call_once(loaded_, [this] { loadUnfinishedDeployment(); });
  }

  void updatePendingDeployment(deploymentInfo info) {
    log_.Infof("Updating with deployment request.", String("groupId", info.groupId),
               String("deploymentId", info.deploymentId), String("deploymentType", info.deploymentType));
    std::optional<deploymentInfo> superseded;
    std::optional<reportTurn> supersededTurn;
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
        superseded = std::move(pending_);
        // Before the newer deployment can be taken, and so before any report of it.
        supersededTurn.emplace(turns_);
        const logging::Field previous[] = {String("groupId", superseded->groupId),
                                           String("deploymentId", superseded->deploymentId),
                                           String("deploymentType", superseded->deploymentType)};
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
    if (deps_.Wake) deps_.Wake();

    if (superseded) {
      const std::string message = fmt::format(
          "There's a newer deployment (Group ID: {}, Deployment ID: {}, Deployment Type: {}). We will abandon the "
          "pending deployment (Group ID: {}, Deployment ID: {}, Deployment Type: {}) and set its deployment status "
          "to failure.",
          info.groupId, info.deploymentId, info.deploymentType, superseded->groupId, superseded->deploymentId,
          superseded->deploymentType);
      supersededTurn->Wait();
      if (auto st = reportStatusToShadowServiceWithRetries(cloudclients::deployments::kStatusFailure, message,
                                                           superseded->deploymentId, superseded->groupId);
          !st) {
        log_.Errorf("Ferngate deployment error: failed to report deployment status back to cloud.",
                    String("deploymentId", superseded->deploymentId), NamedErrorString("reportStatusErr", st.error()));
      }
    }
  }

  // Under the state lock.
  void setGroupIdChangeReset(const std::string& groupId) {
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
      std::lock_guard l(mu_);
      groupIdChangeReset_ = false;
    }
    log_.Infof("Ferngate is reset succefully for group change. Restarting daemon...");
    restartDaemon(std::string(kGroupIdChangeResetReason));
  }

  // The reports taken before go out first: the new process would not send them.
  void restartDaemon(const std::string& reason) {
    reportTurn last(turns_);
    last.Wait();
    deps_.Worker->RestartDaemon(reason);
  }

  void executeDeployment(const deploymentInfo& d, reportTurn& inProgress) {
    log_.Infof("Start deployment.", String("groupId", d.groupId), String("deploymentId", d.deploymentId),
               String("deploymentType", d.deploymentType));
    inProgress.Wait();
    Status started = reportStatusToFGCloudWithRetries(cloudclients::deployments::kStatusInProgress, "", d.deploymentId, d.groupId);
    inProgress.Release();
    if (!started) {
      // The deployment is dropped here: nothing of it runs and nothing more is reported, so this
      // line is all that tells why. The id is the cloud's text of any length and the report's
      // error repeats it in every attempt's URL: the id is cut short, the error in its middle so
      // that its final cause still shows.
      log_.Errorf("Ferngate deployment error: failed to report deployment status back to cloud",
                  String("deploymentId", commons::CutText(d.deploymentId, kMaxLoggedId, "deployment id")),
                  String("errorString",
                         commons::CutMiddle(Error::Wrap("the deployment is dropped", started.error()).Message(),
                                            kLoggedErrorEnds, kLoggedErrorEnds, "the error")));
      return;
    }
    noteStart(d);
    const Status deployed = d.IsReset() ? deps_.Worker->Reset() : deps_.Worker->Deploy(d.deploymentId, d.groupId);
    reportTurn closing(turns_);
    closing.Wait();
    Status reported;
    if (!deployed) {
      log_.Errorf("Deployment failed.", String("deploymentId", d.deploymentId),
                  NamedErrorString("errorString", deployed.error()));
      reported = reportStatusToShadowServiceWithRetries(
          cloudclients::deployments::kStatusFailure,
          fmt::format("Deployment {} of type {} for group {} failed error: {}", d.deploymentId, d.deploymentType,
                      d.groupId, deployed.error().Message()),
          d.deploymentId, d.groupId);
    } else {
      log_.Infof("Deployment succeeded.", String("deploymentId", d.deploymentId));
      reported = reportStatusToShadowServiceWithRetries(cloudclients::deployments::kStatusSuccess, "", d.deploymentId, d.groupId);
    }
    noteFinish();
    closing.Release();
    if (deployed && reported) {
      restartDaemon(d.deploymentId);
      return;
    }
    if (!reported) {
      log_.Errorf("Ferngate deployment error: failed to report deployment status back to cloud.",
                  String("deploymentId", d.deploymentId),
                  String("deploymentErr", deployed ? std::string() : deployed.error().Message()),
                  NamedErrorString("reportStatusErr", reported.error()));
    }
  }

  // ---- the deployment record (deployment/commit) ----

  void noteStart(const deploymentInfo& d) {
    if (deps_.DeploymentRecordFile.empty()) return;
    if (auto r = deployment::commit::Begin(deps_.DeploymentRecordFile, d.deploymentId, d.groupId, d.deploymentType); !r) {
      log_.Errorf("Unable to record the start of the deployment.", String("deploymentId", d.deploymentId),
                  NamedErrorString("errorString", r.error()));
    }
  }

  void noteFinish() {
    if (deps_.DeploymentRecordFile.empty()) return;
    if (auto st = deployment::commit::Finish(deps_.DeploymentRecordFile); !st) {
      log_.Errorf("Unable to remove the record of the deployment.", NamedErrorString("errorString", st.error()));
    }
  }

  // The record the last process left: a deployment it did not see to its end.
  void loadUnfinishedDeployment() {
    if (deps_.DeploymentRecordFile.empty()) return;
    auto r = deployment::commit::ReadRecord(deps_.DeploymentRecordFile);
    if (!r) {
      log_.Errorf("Unable to read the record of the last deployment.", NamedErrorString("errorString", r.error()));
      return;
    }
    if (!*r) return;
    log_.Infof("The last deployment was not seen to its end.", String("deploymentId", (*r)->DeploymentId),
               String("groupId", (*r)->GroupId), String("state", (*r)->State));
    std::lock_guard l(mu_);
    unfinished_ = std::move(**r);
  }

  // A deployment interrupted before its commit left the previous group whole: when the cloud
  // still asks for it, it runs again (up to kMaxAttempts starts), else it is reported as failed.
  // One interrupted after its commit runs whole: it is reported as succeeded. Either way the
  // same deployment pending now is not run again.
  void handleUnfinishedDeployment() {
    std::optional<deployment::commit::Record> r;
    bool asked = false;
    {
      std::lock_guard l(mu_);
      r = std::move(unfinished_);
      unfinished_.reset();
      if (r) asked = pending_ && pending_->groupId == r->GroupId && pending_->deploymentId == r->DeploymentId;
      if (r && asked && r->DeploymentType.empty()) r->DeploymentType = pending_->deploymentType;
    }
    if (!r) return;
    const std::string& id = r->DeploymentId;
    const bool beforeCommit = r->State == deployment::commit::kStarted || r->State == deployment::commit::kStaged;
    if (beforeCommit && asked && r->Attempts < deployment::commit::kMaxAttempts) {
      log_.Infof("Resuming the deployment that a stop of the daemon interrupted.", String("deploymentId", id),
                 logging::Int("attempt", r->Attempts + 1));
      return;
    }
    std::string_view status = cloudclients::deployments::kStatusFailure;
    std::string reason;
    if (r->State == deployment::commit::kCommitted) {
      status = cloudclients::deployments::kStatusSuccess;
      log_.Infof("Reporting the deployment that was committed before the daemon stopped.", String("deploymentId", id));
    } else if (beforeCommit) {
      reason = fmt::format(
          "the daemon stopped before the deployment was committed, {} of {} times; the previous group was kept",
          r->Attempts, deployment::commit::kMaxAttempts);
    } else {
      reason = "the commit of the deployment could not be finished after the daemon stopped";
    }
    {
      std::lock_guard l(mu_);
      if (pending_ && pending_->groupId == r->GroupId && pending_->deploymentId == id) pending_.reset();
    }
    reportTurn turn(turns_);
    turn.Wait();
    const std::string message =
        reason.empty() ? std::string()
                       : fmt::format("Deployment {} of type {} for group {} failed error: {}", id, r->DeploymentType,
                                     r->GroupId, reason);
    if (!reason.empty()) log_.Errorf("Deployment failed.", String("deploymentId", id), String("errorString", reason));
    if (auto st = reportStatusToShadowServiceWithRetries(status, message, id, r->GroupId); !st) {
      log_.Errorf("Ferngate deployment error: failed to report deployment status back to cloud.",
                  String("deploymentId", id), NamedErrorString("reportStatusErr", st.error()));
    }
    noteFinish();
  }

  Status reportStatusToFGCloud(std::string_view status, std::string_view message, const std::string& deploymentId,
                               const std::string& groupId) {
    log_.Debugf("Updating deployment status.", String("status", status), String("deploymentId", deploymentId),
                String("groupId", groupId));
    return deps_.DeploymentServiceClient->Put(
        cloudclients::deployments::StatusPath(groupId, deploymentId, deps_.CoreZrn), cloudclients::deployments::kContentTypeJson,
        cloudclients::deployments::EncodeStatusPayload({std::string(status), reportMessage(message)}));
  }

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

  const DeploymentShadowDeps deps_;
  logging::Logger& log_;
  const std::string shadowName_;
  commons::Chan<bool> deploymentAvailable_{1};
  std::once_flag loaded_;

  std::mutex mu_;
  std::optional<deploymentInfo> current_;
  std::optional<deploymentInfo> pending_;
  bool groupIdChangeReset_ = false;
  std::optional<deployment::commit::Record> unfinished_;
  reportTurns turns_;
};

}  // namespace

std::string ThingNameOfZrn(std::string_view thingZrn) {
  std::string thing;
  if (!RE2::FullMatch(thingZrn, thingZrnPattern(), &thing)) return {};
  return thing;
}

std::string ReportedDocument(std::string_view deploymentId) {
  return fmt::format(R"({{"state": {{"reported": {{"deploymentId": {}}}}}}})", commons::JsonString(deploymentId));
}

Result<std::unique_ptr<DeploymentShadow>> New(DeploymentShadowDeps deps) {
  if (!deps.Worker) return Fail("invalid required attribute: worker");
  if (!deps.DeploymentServiceClient) return Fail("invalid required attribute: deploymentServiceClient");
  if (!deps.CloudClient) return Fail("invalid required attribute: cloudClient");
  if (!deps.LoadDeployedGroup) return Fail("invalid required attribute: loadDeployedGroup");
  const std::string thing = ThingNameOfZrn(deps.CoreZrn);
  if (thing.empty()) return Fail("invalid core thing zrn provided: " + deps.CoreZrn);
  if (thing.size() > kMaxCoreNameLength) {
    return Failf("core name length has exceeded the limit length {}", kMaxCoreNameLength);
  }
  std::string name = thing + std::string(kShadowNameSuffix);
  return std::unique_ptr<DeploymentShadow>(std::make_unique<deploymentShadow>(std::move(deps), std::move(name)));
}

}  // namespace fg::deployment::shadow
