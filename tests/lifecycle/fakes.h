#pragma once
// Fakes for the lifecycle manager's tests. Every step the manager takes on them lands in one
// ordered event list. Reservations answer at once (a worker, or the error a test sets), or keep
// their answer back until the test releases it, or block inside the ReserveWorker call itself;
// the worker table's TearDown can block too. Waits are bounded.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commons/chan.h"
#include "lifecycle/manager.h"
#include "registry/registry.h"
#include "worker/worker_model.h"

namespace fg::lifecycle::testing {

constexpr auto kWait = std::chrono::seconds(10);

// What happened, in order, across all fakes.
class Events {
 public:
  void Add(std::string e) {
    {
      std::lock_guard lk(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::vector<std::string> All() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  bool Has(const std::string& e) const {
    std::lock_guard lk(mu_);
    return std::find(events_.begin(), events_.end(), e) != events_.end();
  }
  bool WaitFor(const std::string& e, std::chrono::milliseconds timeout = kWait) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return std::find(events_.begin(), events_.end(), e) != events_.end(); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A gate a fake waits at until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kWait, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline registry::FunctionConfig Lumo(std::string zrn, bool system, bool pinned = true) {
  registry::FunctionConfig c;
  c.FunctionZrn = std::move(zrn);
  c.Priority = system ? 0 : 10;
  c.Pinned = pinned;
  return c;
}

// The deployed group is what SetDeployed holds; Reload makes it current.
class FakeRegistry final : public registry::Registry {
 public:
  explicit FakeRegistry(Events& events) : events_(events) {}

  void SetDeployed(std::vector<registry::FunctionConfig> group, bool empty = false) {
    std::lock_guard lk(mu_);
    deployed_ = std::move(group);
    deployedEmpty_ = empty;
  }
  // What the registry holds as if it had been built from that group.
  void SetLoaded(std::vector<registry::FunctionConfig> group, bool empty = false) {
    std::lock_guard lk(mu_);
    current_ = std::move(group);
    empty_ = empty;
  }
  void FailReload(std::optional<Error> e) {
    std::lock_guard lk(mu_);
    reloadError_ = std::move(e);
  }

  Status Reload() override {
    events_.Add("registry.Reload");
    std::lock_guard lk(mu_);
    if (reloadError_) return Fail(*reloadError_);
    current_ = deployed_;
    empty_ = deployedEmpty_;
    return Ok();
  }
  bool IsEmpty() const override {
    std::lock_guard lk(mu_);
    return empty_;
  }
  std::vector<registry::FunctionConfig> GetLumos(registry::PriorityType priority,
                                                 registry::PinnedType pinned) const override {
    std::lock_guard lk(mu_);
    std::vector<registry::FunctionConfig> out;
    for (const auto& c : current_) {
      const bool prioOk = priority == registry::kAllPriority || (priority == registry::kSystemPriority) == (c.Priority == 0);
      const bool pinOk = pinned == registry::kAllPinned || (pinned == registry::kPinned) == c.Pinned;
      if (prioOk && pinOk) out.push_back(c);
    }
    return out;
  }

  // Not used by the lifecycle manager.
  std::chrono::milliseconds CanaryLumoInitTimeout() const override { return {}; }
  std::vector<registry::FunctionExecutionConfig> GetAllExecutionConfigs() const override { return {}; }
  std::optional<uint32_t> GroupDefaultGid() const override { return std::nullopt; }
  std::optional<uint32_t> GroupDefaultUid() const override { return std::nullopt; }
  std::set<registry::IsolationMode> IsolationModes() const override { return {}; }
  std::chrono::milliseconds SystemLumoInitTimeout() const override { return {}; }
  Result<registry::FunctionConfig> GetConfiguration(std::string_view zrn) const override {
    return Fail(registry::FunctionNotFoundErr(zrn));
  }
  std::pair<std::string, bool> ResolveAliasToFunctionZrn(std::string_view name) const override {
    return {std::string(name), false};
  }

 private:
  Events& events_;
  mutable std::mutex mu_;
  std::vector<registry::FunctionConfig> deployed_, current_;
  bool deployedEmpty_ = false, empty_ = false;
  std::optional<Error> reloadError_;
};

class FakeExecutionEnvironment final : public worker::ExecutionEnvironment {
 public:
  explicit FakeExecutionEnvironment(Events& events) : events_(events) {}
  void FailSetUp(std::optional<Error> e) { setUpError_ = std::move(e); }
  Status SetUp() override {
    events_.Add("factory.SetUp");
    if (setUpError_) return Fail(*setUpError_);
    return Ok();
  }
  void TearDown() override { events_.Add("factory.TearDown"); }

 private:
  Events& events_;
  std::optional<Error> setUpError_;
};

class FakeWorkers final : public Workers {
 public:
  using ResultChan = commons::Chan<worker::ReserveWorkerResult>;

  explicit FakeWorkers(Events& events) : events_(events) {}

  void FailSetUp(std::optional<Error> e) { setUpError_ = std::move(e); }
  // Reservations of the function end with this error.
  void FailWith(const std::string& zrn, Error e) {
    std::lock_guard lk(mu_);
    failures_.insert_or_assign(zrn, std::move(e));
  }
  // The function's answer is kept back until Answer(zrn).
  void Hold(const std::string& zrn) {
    std::lock_guard lk(mu_);
    held_[zrn] = nullptr;
  }
  // The ReserveWorker call for the function itself does not return until the gate opens.
  void BlockReserveCall(const std::string& zrn, std::shared_ptr<Gate> gate) {
    std::lock_guard lk(mu_);
    callGates_[zrn] = std::move(gate);
  }
  void BlockTearDown(std::shared_ptr<Gate> gate) {
    std::lock_guard lk(mu_);
    tearDownGate_ = std::move(gate);
  }
  // Delivers a held answer; waits (bounded) until that reservation was made. Logged as
  // "answered:<zrn>" just before it goes out.
  bool Answer(const std::string& zrn) {
    std::shared_ptr<ResultChan> ch;
    {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, kWait, [&] { return held_.count(zrn) && held_[zrn]; })) return false;
      ch = held_[zrn];
      held_.erase(zrn);
    }
    events_.Add("answered:" + zrn);
    answer(zrn, *ch);
    return true;
  }
  // Reservations made whose answers are still held.
  int HeldPending() const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& [zrn, ch] : held_) n += ch ? 1 : 0;
    return n;
  }

  std::shared_ptr<ResultChan> ReserveWorker(const std::string& zrn) override {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lk(mu_);
      if (auto it = callGates_.find(zrn); it != callGates_.end()) gate = it->second;
    }
    if (gate) {
      events_.Add("blocked:" + zrn);
      gate->Pass();
    }
    events_.Add("reserve:" + zrn);
    auto ch = std::make_shared<ResultChan>(1);
    {
      std::lock_guard lk(mu_);
      if (auto it = held_.find(zrn); it != held_.end()) {
        it->second = ch;
        cv_.notify_all();
        return ch;
      }
    }
    answer(zrn, *ch);
    return ch;
  }
  Status SetUp() override {
    events_.Add("workers.SetUp");
    if (setUpError_) return Fail(*setUpError_);
    return Ok();
  }
  void TearDown() override {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lk(mu_);
      gate = tearDownGate_;
    }
    events_.Add("workers.TearDown");
    if (gate) gate->Pass();
  }

 private:
  void answer(const std::string& zrn, ResultChan& ch) {
    std::optional<Error> failure;
    {
      std::lock_guard lk(mu_);
      if (auto it = failures_.find(zrn); it != failures_.end()) failure = it->second;
    }
    ch.Send(worker::ReserveWorkerResult{nullptr, failure});
    ch.Close();
  }

  Events& events_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> setUpError_;
  std::map<std::string, Error> failures_;
  std::map<std::string, std::shared_ptr<ResultChan>> held_;  // null until reserved
  std::map<std::string, std::shared_ptr<Gate>> callGates_;
  std::shared_ptr<Gate> tearDownGate_;
};

}  // namespace fg::lifecycle::testing
