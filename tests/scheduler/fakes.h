#pragma once
// A worker table for the scheduler's tests: it reports as many workers per function and state as
// a test sets, records every reservation in call order, and answers each one at once, with an
// error when the test asks for one, or keeps the answers back until the test lets them go.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commons/chan.h"
#include "commons/clock.h"
#include "registry/function_config.h"
#include "scheduler/scheduler.h"
#include "support/fake_worker_proxy.h"
#include "worker/worker_model.h"

namespace fg::scheduler::testing {

// A worker of the function in that state.
inline std::shared_ptr<worker::WorkerProxy> proxyOf(const std::string& zrn, worker::WorkerState state) {
  return std::make_shared<fg::testing::FakeWorkerProxy>("worker-of-" + zrn, zrn, state);
}

class FakeWorkerPool final : public WorkerPool {
 public:
  using ResultChan = commons::Chan<worker::ReserveWorkerResult>;

  void SetWorkers(const std::string& zrn, worker::WorkerState state, int n) {
    std::lock_guard lk(mu_);
    workers_[{zrn, state}] = n;
  }
  // Reservations of the function fail with this error from now on.
  void FailWith(const std::string& zrn, Error e) {
    std::lock_guard lk(mu_);
    failures_.insert_or_assign(zrn, std::move(e));
  }
  // While held, answers wait until Release.
  void Hold(bool on) {
    std::lock_guard lk(mu_);
    hold_ = on;
  }
  void Release() {
    std::vector<std::pair<std::string, std::shared_ptr<ResultChan>>> held;
    {
      std::lock_guard lk(mu_);
      held.swap(held_);
    }
    for (auto& [zrn, ch] : held) answer(zrn, *ch);
  }
  std::size_t Held() const {
    std::lock_guard lk(mu_);
    return held_.size();
  }

  std::vector<std::string> Reservations() const {
    std::lock_guard lk(mu_);
    return reservations_;
  }
  bool WaitForReservations(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return reservations_.size() >= n; });
  }

  std::vector<std::shared_ptr<worker::WorkerProxy>> ListWorkersWithState(const std::string& zrn,
                                                                         worker::WorkerState state) override {
    std::lock_guard lk(mu_);
    std::vector<std::shared_ptr<worker::WorkerProxy>> out;
    auto it = workers_.find({zrn, state});
    for (int i = 0; it != workers_.end() && i < it->second; ++i) out.push_back(proxyOf(zrn, state));
    return out;
  }

  std::shared_ptr<ResultChan> ReserveWorker(const std::string& zrn) override {
    auto ch = std::make_shared<ResultChan>(1);
    bool hold;
    {
      std::lock_guard lk(mu_);
      reservations_.push_back(zrn);
      hold = hold_;
      if (hold) held_.emplace_back(zrn, ch);
    }
    cv_.notify_all();
    if (!hold) answer(zrn, *ch);
    return ch;
  }

 private:
  void answer(const std::string& zrn, ResultChan& ch) {
    worker::ReserveWorkerResult r;
    {
      std::lock_guard lk(mu_);
      auto it = failures_.find(zrn);
      if (it != failures_.end()) r.Error = it->second;
    }
    if (!r.Error) r.WorkerProxy = proxyOf(zrn, worker::WorkerState::Starting);
    ch.TrySend(std::move(r));
    ch.Close();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, worker::WorkerState>, int> workers_;
  std::map<std::string, Error> failures_;
  std::vector<std::string> reservations_;
  bool hold_ = false;
  std::vector<std::pair<std::string, std::shared_ptr<ResultChan>>> held_;
};

}  // namespace fg::scheduler::testing
