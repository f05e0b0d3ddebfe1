#include "lifecycle/manager.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "commons/chan.h"
#include "commons/task_group.h"
#include "logging/logging.h"
#include "logging/task_report.h"
#include "registry/registry.h"
#include "worker/worker_model.h"

namespace fg::lifecycle {

namespace {

using logging::Err;
using logging::NamedErrorString;
using logging::String;

logging::Logger& logger() { return logging::GetLogger("runtime"); }

// One error for a set of failed function starts: the failure itself when there is one, else a
// text joining theirs with "; " that keeps them as its group.
std::optional<Error> gather(std::vector<Error> errors) {
  if (errors.empty()) return std::nullopt;
  if (errors.size() == 1) return std::move(errors.front());
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += "; ";
    text += e.Message();
  }
  return Error(std::move(text)).WithGroup(std::move(errors));
}

class managerWorkers final : public Workers {
 public:
  explicit managerWorkers(std::shared_ptr<worker::WorkerManager> manager) : manager_(std::move(manager)) {}
  Status SetUp() override { return manager_->SetUp(); }
  std::shared_ptr<commons::Chan<worker::ReserveWorkerResult>> ReserveWorker(const std::string& functionZrn) override {
    return manager_->ReserveWorker(functionZrn);
  }
  void TearDown() override { manager_->TearDown(); }

 private:
  const std::shared_ptr<worker::WorkerManager> manager_;
};

class manager final : public Manager {
 public:
  manager(std::shared_ptr<registry::Registry> functionRegistry, std::shared_ptr<Workers> workerManager,
          std::shared_ptr<worker::ExecutionEnvironment> executionEnvironment, commons::Clock& clock,
          bool firstStartUsesLoadedGroup)
      : functionRegistry_(std::move(functionRegistry)),
        workerManager_(std::move(workerManager)),
        executionEnvironment_(std::move(executionEnvironment)),
        clock_(clock),
        reloadBeforeStart_(!firstStartUsesLoadedGroup) {}

  ~manager() override {
    background_.Stop();
    background_.Wait();
  }

  Status Start(bool startUserLumosFirst) override {
    std::unique_lock lk(mu_);
    if (state_ == kStarting || state_ == kStarted) {
      logger().Debugf("Lifecycle manager is already started. Ignoring.");
      return Ok();
    }
    state_ = kStarting;
    if (reloadBeforeStart_) {
      logger().Debugf("Reloading function registry.");
      if (auto st = functionRegistry_->Reload(); !st) return st;
    }
    reloadBeforeStart_ = true;
    if (functionRegistry_->IsEmpty()) return Ok();

    // No tear-down of the factory here: every earlier set-up was torn down by the stop (or the
    // start clean-up) that ended its run, and a second tear-down would unmount what is no longer
    // mounted.
    auto cleanUp = [&](const Error& e) -> Status {
      logger().Errorf("Stopping all workers as lifecycle manager fails to start.", Err("error", e));
      internalStopWithoutLock();
      return Fail(e);
    };
    logger().Debugf("Setting up worker manager.");
    if (auto st = workerManager_->SetUp(); !st) return cleanUp(st.error());
    logger().Debugf("Setting up worker process factory.");
    // Set before the call: a set-up that fails half-way is torn down all the same.
    environmentSetUp_ = true;
    if (auto st = executionEnvironment_->SetUp(); !st) return cleanUp(st.error());
    logger().Debugf("Starting pinned workers.");
    if (auto st = startPinnedWorkers(startUserLumosFirst); !st) return cleanUp(st.error());
    logger().Infof("Started all system components.");
    state_ = kStarted;
    return Ok();
  }

  lifecycle::State State() override {
    std::shared_lock lk(mu_);
    return state_;
  }

  Status Stop() override {
    std::unique_lock lk(mu_);
    internalStopWithoutLock();
    return Ok();
  }

 private:
  // Called with mu_ held exclusively.
  Status startPinnedWorkers(bool startUserLumosFirst) {
    // Taken under mu_: a stop bumps it, so a background start that outlives this run can tell.
    const uint64_t generation = generation_.load();
    if (auto st = startPinnedLumos(registry::kSystemPriority, generation, {}); !st) return st;
    if (startUserLumosFirst) return startUserLumos(generation, {});

    // The launcher's start-up signal does not wait for the user functions.
    return background_.Start("starting the user functions", [this, generation](std::stop_token st) {
      if (auto s = startUserLumos(generation, st); !s)
        logger().Errorf("Error starting user lumos.", NamedErrorString("errorString", s.error()));
    });
  }

  Status startUserLumos(uint64_t generation, std::stop_token st) {
    const auto started = clock_.Now();
    if (auto s = startPinnedLumos(registry::kUserPriority, generation, st); !s) return s;
    logger().Debugf("Started user lumos.", logging::Duration("executionTime", clock_.Now() - started));
    return Ok();
  }

  // True when a stop has begun since the start that asked for these functions: a stop token is
  // waiting (and is taken), or the manager was stopped after that start.
  bool stopRequested(uint64_t generation) {
    if (stopCh_.TryRecv()) return true;
    return generation_.load() != generation;
  }

  // Reserves a worker for every pinned function of the priority type and waits for every result.
  // A stop seen before a reservation ends the call at once; the reservations already made are not
  // waited for.
  Status startPinnedLumos(registry::PriorityType priority, uint64_t generation, std::stop_token st) {
    const auto lumos = functionRegistry_->GetLumos(priority, registry::kPinned);

    std::mutex gatheredMu;
    std::vector<Error> gathered;  // in the order the failures arrived
    // Its stop ends the waits; it joins them before what they use goes.
    commons::TaskGroup waiters(commons::TaskGroup::Options{.report = logging::TaskReport(logger())});
    // A caller that is cancelled (the manager going away) stops the waits too.
    std::stop_callback cancel(st, [&] { waiters.Stop(); });
    auto abandon = [&] {
      waiters.Stop();
      waiters.Wait();
    };

    for (const auto& lumo : lumos) {
      if (stopRequested(generation)) {
        logger().Debugf("Got STOP signal while starting lumos. Will not start.", String("funcZrn", lumo.FunctionZrn));
        abandon();
        return Fail("cannot start pinned lumos: system is stopping");
      }
      logger().Debugf("Starting worker.", String("funcZrn", lumo.FunctionZrn));
      auto results = workerManager_->ReserveWorker(lumo.FunctionZrn);
      // Without a thread the wait runs here.
      waiters.StartOrRun("waiting for a worker of " + lumo.FunctionZrn, [&, results, zrn = lumo.FunctionZrn](std::stop_token token) {
        auto r = results->Recv(token);
        if (token.stop_requested()) return;  // nobody reads the outcome any more
        std::optional<Error> failure;
        if (!r) {
          failure = Error::Format("worker reservation for {} ended without a result", zrn);
        } else if (r->Error) {
          failure = std::move(r->Error);
        }
        if (failure) {
          std::lock_guard lk(gatheredMu);
          gathered.push_back(std::move(*failure));
        }
      });
    }
    waiters.Wait();  // waits for every result
    if (st.stop_requested()) return Fail("cannot start pinned lumos: system is stopping");
    if (auto e = gather(std::move(gathered))) return Fail(std::move(*e));
    return Ok();
  }

  // Called with mu_ held exclusively.
  void internalStopWithoutLock() {
    if (state_ != kStarted && state_ != kStarting) {
      logger().Debugf("Lifecycle manager is not started. Ignoring.");
      return;
    }
    state_ = kStopping;
    // The generation first: a background start that meets this stop gives up even when the token
    // was taken by another one, or is already back when it looks.
    generation_.fetch_add(1);
    stopCh_.Send(std::monostate{});
    workerManager_->TearDown();
    // Once for each set-up: a run that never set the factory up (an empty group, a failed
    // worker-manager set-up) has nothing of it to tear down.
    if (environmentSetUp_) {
      logger().Debugf("Tearing down worker process factory.");
      executionEnvironment_->TearDown();
      environmentSetUp_ = false;
    }
    state_ = kStopped;
    logger().Infof("Lifecycle manager is stopped.");
    stopCh_.TryRecv();
  }

  std::shared_ptr<registry::Registry> functionRegistry_;
  std::shared_ptr<Workers> workerManager_;
  std::shared_ptr<worker::ExecutionEnvironment> executionEnvironment_;
  std::shared_mutex mu_;  // over state_ and the whole of every start and stop
  commons::Chan<std::monostate> stopCh_{1};  // a token here: a stop is in progress
  lifecycle::State state_ = kNew;
  std::atomic<uint64_t> generation_{0};  // bumped by every stop
  commons::Clock& clock_;
  bool reloadBeforeStart_;  // under mu_; false only before a first start that runs the loaded group
  bool environmentSetUp_ = false;  // under mu_; the factory was set up and not torn down since

  // Background user-function starts; last, so they end before what they use.
  commons::TaskGroup background_{
      commons::TaskGroup::Options{.name = "starting the user functions", .report = logging::TaskReport(logger())}};
};

}  // namespace

std::shared_ptr<Workers> NewWorkers(std::shared_ptr<worker::WorkerManager> workerManager) {
  return std::make_shared<managerWorkers>(std::move(workerManager));
}

std::shared_ptr<Manager> NewManager(ManagerDeps deps) {
  return std::make_shared<manager>(std::move(deps.functionRegistry), std::move(deps.workers),
                                   std::move(deps.executionEnvironment),
                                   deps.clock ? *deps.clock : commons::RealClock(), deps.firstStartUsesLoadedGroup);
}

}  // namespace fg::lifecycle
