// Invocations through the work manager: post an item, take it as the worker, post its result and,
// for request-response, fetch it as the caller. Run with 1 and 8 threads, each thread a worker of
// its own function or all of them workers of one shared function. Time is real (each take sets an
// invocation deadline, each request-response hand-over a 5 s retention, both served by the work
// manager's one clock timer); the worker table and the monitor are small in-memory stand-ins, so
// the figures are the work manager's own cost.
#include <stdlib.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "ipc/work_manager.h"
#include "commons/uuid.h"

namespace {

using namespace fg;
using namespace fg::ipc;

constexpr int kMaxThreads = 8;

class BenchWorker final : public WorkerProxy {
 public:
  BenchWorker(std::string id, std::shared_ptr<const ipc::FunctionConfig> cfg) : id_(std::move(id)), cfg_(std::move(cfg)) {}
  std::string FunctionZrn() const override { return cfg_->FunctionZrn; }
  const ipc::FunctionConfig& FunctionConfig() const override { return *cfg_; }
  WorkerState State() const override { return working ? kWorkerWorking : kWorkerWaiting; }
  std::string WorkerId() const override { return id_; }
  std::atomic<bool> working{false};

 private:
  std::string id_;
  std::shared_ptr<const ipc::FunctionConfig> cfg_;
};

// A fixed table: lookups need no lock, states are per-worker flags.
class BenchWorkers final : public WorkerManager {
 public:
  void Add(const std::string& id, std::shared_ptr<const FunctionConfig> cfg) {
    workers_[id] = std::make_shared<BenchWorker>(id, std::move(cfg));
  }
  Status CheckIn(const std::string& id) override { return set(id, true); }
  Status CheckOut(const std::string& id) override { return set(id, false); }
  // The table's workers are never replaced: every instance is the one the table holds.
  Status CheckInInstance(const std::shared_ptr<WorkerProxy>& w) override { return set(w->WorkerId(), true); }
  Status ReleaseInstance(const std::shared_ptr<WorkerProxy>&) override { return Ok(); }
  Result<std::shared_ptr<WorkerProxy>> RestartInstance(const std::shared_ptr<WorkerProxy>& w, RestartReason) override {
    return w;
  }
  std::shared_ptr<WorkerProxy> GetWorker(const std::string& id) override { return get(id); }
  Status MakeAvailable(const std::string& id) override {
    auto w = get(id);
    if (!w) return Failf("invalid workerId provided {}", id);
    if (w->working) return Failf("cannot make worker {} available when currently working", id);
    return Ok();
  }
  Status MarkWorkerInitialized(const std::string&, bool, const std::string&) override { return Ok(); }
  Status ReleaseWorker(const std::string&) override { return Ok(); }
  std::shared_ptr<commons::Chan<ReserveWorkerResult>> ReserveWorker(const std::string&) override {
    auto ch = std::make_shared<commons::Chan<ReserveWorkerResult>>(1);
    ch->Close();
    return ch;
  }
  Result<std::shared_ptr<WorkerProxy>> RestartWorker(const std::string& id, const std::string&, RestartReason) override {
    return std::shared_ptr<WorkerProxy>(get(id));
  }
  std::shared_ptr<commons::Chan<std::string>> StartingWorkerChannel() override { return starting_; }

 private:
  std::shared_ptr<BenchWorker> get(const std::string& id) {
    auto it = workers_.find(id);
    return it == workers_.end() ? nullptr : it->second;
  }
  Status set(const std::string& id, bool working) {
    auto w = get(id);
    if (!w) return Failf("invalid workerId provided {}", id);
    w->working = working;
    return Ok();
  }
  std::unordered_map<std::string, std::shared_ptr<BenchWorker>> workers_;
  std::shared_ptr<commons::Chan<std::string>> starting_ = std::make_shared<commons::Chan<std::string>>(1);
};


class NoRegistry final : public Registry {
 public:
  std::vector<FunctionConfig> GetLumos(PriorityType, PinnedType) const override { return {}; }
};

struct Setup {
  std::vector<std::shared_ptr<const FunctionConfig>> own;  // one function per thread
  std::shared_ptr<const FunctionConfig> shared;            // one function for all threads
  std::shared_ptr<WorkManager> wm;

  Setup() {
    // The daemon's usual threshold: DEBUG records are not even encoded.
    ::setenv("LOG_LEVEL", "INFO", 1);
    auto workers = std::make_shared<BenchWorkers>();
    shared = std::make_shared<const FunctionConfig>(FunctionConfig{"zrn:zanth:lumo:::function:shared:1", 1, false, 60});
    for (int t = 0; t < kMaxThreads; ++t) {
      own.push_back(std::make_shared<const FunctionConfig>(
          FunctionConfig{fmt::format("zrn:zanth:lumo:::function:own{}:1", t), 1, false, 60}));
      workers->Add(fmt::format("own-{}", t), own.back());
      workers->Add(fmt::format("shared-{}", t), shared);
    }
    wm = NewWorkManager(workers, scheduler::NewMonitor(), NoRegistry(), 60000, nullptr,
                        WorkManagerSettings{4096, 25});
  }
};

Setup& S() {
  static Setup* s = new Setup();  // kept to the end: its timers run on the process-wide clock
  return *s;
}

void RoundTrip(benchmark::State& state, bool requestResponse, bool sharedFunction) {
  Setup& s = S();
  const int t = state.thread_index();
  const auto& fn = sharedFunction ? s.shared : s.own[t];
  const std::string worker = fmt::format("{}-{}", sharedFunction ? "shared" : "own", t);
  const std::string payload(256, 'x');
  const std::string type(requestResponse ? kInvocationRequestResponse : kInvocationEvent);
  std::stop_source never;
  for (auto _ : state) {
    WorkItem w;
    w.SourceId = "caller";
    w.FuncZrn = fn->FunctionZrn;
    w.Input = payload;
    w.InvocationId = commons::UUID();
    w.InvocationType = type;
    w.FunctionConfig = fn;
    const std::string id = w.InvocationId;
    if (!s.wm->PutWork({std::move(w)})) state.SkipWithError("PutWork failed");
    // With a shared function the item taken may be another thread's; each thread still posts one
    // and takes one per round, so nobody waits for long.
    auto item = s.wm->GetWork(worker, fn->FunctionZrn, never.get_token());
    if (!item) {
      state.SkipWithError(item.error().Message().c_str());
      break;
    }
    WorkResult r;
    r.FuncZrn = item->FuncZrn;
    r.TargetId = worker;
    r.Output = item->Input;
    r.InvocationId = item->InvocationId;
    if (!s.wm->PutResult(r)) state.SkipWithError("PutResult failed");
    if (requestResponse) {
      auto res = s.wm->GetResult(id, never.get_token());
      benchmark::DoNotOptimize(res);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EventOwnFunction(benchmark::State& st) { RoundTrip(st, false, false); }
void BM_EventSharedFunction(benchmark::State& st) { RoundTrip(st, false, true); }
void BM_RequestResponseOwnFunction(benchmark::State& st) { RoundTrip(st, true, false); }
void BM_RequestResponseSharedFunction(benchmark::State& st) { RoundTrip(st, true, true); }

BENCHMARK(BM_EventOwnFunction)->Threads(1)->Threads(kMaxThreads)->UseRealTime();
BENCHMARK(BM_EventSharedFunction)->Threads(1)->Threads(kMaxThreads)->UseRealTime();
BENCHMARK(BM_RequestResponseOwnFunction)->Threads(1)->Threads(kMaxThreads)->UseRealTime();
BENCHMARK(BM_RequestResponseSharedFunction)->Threads(1)->Threads(kMaxThreads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
