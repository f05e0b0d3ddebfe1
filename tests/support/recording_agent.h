#pragma once
// The deployment agent for tests: records each call in order ("Deploy <deployment> <group>",
// "Reset", "RestartDaemon <reason>"), answers Deploy and Reset with queued results (success when
// none is queued), can hold Deploy until the test releases it (a deployment that is running),
// and can run a hook on each call (a reset that empties the deployed group, say). RestartDaemon
// returns, as a failed re-execution does.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "commons/error.h"
#include "deployment/agent/agent.h"

namespace fg::testing {

class RecordingAgent final : public deployment::agent::Agent {
 public:
  Status Deploy(const std::string& deploymentId, const std::string& groupId) override {
    std::unique_lock l(mu_);
    record(l, "Deploy " + deploymentId + " " + groupId);
    cv_.wait(l, [&] { return !held_; });
    return next(deployResults_);
  }
  Status Reset() override {
    std::unique_lock l(mu_);
    record(l, "Reset");
    return next(resetResults_);
  }
  void RestartDaemon(const std::string& reason) override {
    std::unique_lock l(mu_);
    record(l, "RestartDaemon " + reason);
  }

  void QueueDeployResult(Status s) {
    std::lock_guard l(mu_);
    deployResults_.push_back(std::move(s));
  }
  void QueueResetResult(Status s) {
    std::lock_guard l(mu_);
    resetResults_.push_back(std::move(s));
  }
  // Deploy waits, once it has recorded its call, until Release.
  void Hold() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard l(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Called with each call's record, under no lock of the agent's, before the call answers.
  void OnCall(std::function<void(const std::string&)> hook) {
    std::lock_guard l(mu_);
    hook_ = std::move(hook);
  }

  std::vector<std::string> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Waits until at least n calls were made; false when the time ran out first.
  bool WaitForCalls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return calls_.size() >= n; });
  }

 private:
  void record(std::unique_lock<std::mutex>& l, std::string call) {
    calls_.push_back(call);
    cv_.notify_all();
    if (auto hook = hook_) {
      l.unlock();
      hook(call);
      l.lock();
    }
  }
  static Status next(std::deque<Status>& q) {
    if (q.empty()) return Ok();
    Status s = std::move(q.front());
    q.pop_front();
    return s;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::deque<Status> deployResults_;
  std::deque<Status> resetResults_;
  std::function<void(const std::string&)> hook_;
  bool held_ = false;
};

}  // namespace fg::testing
