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
#include "support/fake_registry.h"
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

using fg::testing::FakeRegistry;

// The registry whose reloads land in the event list; Reload makes current what SetDeployed holds.
inline std::shared_ptr<FakeRegistry> NewFakeRegistry(Events& events) {
  return std::make_shared<FakeRegistry>([&events](std::string e) { events.Add(std::move(e)); });
}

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
