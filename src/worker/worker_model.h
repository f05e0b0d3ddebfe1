#pragma once
// The vocabulary shared by the worker manager, the supervisor and reaper, the worker records,
// the scheduler, the lifecycle manager and the local IPC service: worker states, restart
// reasons, work items and results, the worker proxy, the worker process and its factory, and the
// worker table's interface.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commons/chan.h"
#include "commons/clock.h"
#include "commons/error.h"
#include "process/reaper.h"
#include "registry/function_config.h"
#include "commons/error_aggregator.h"

namespace fg::worker {

// ---------------------------------------------------------------------------------------------
// Worker states and restart reasons

enum class WorkerState : int {
  Starting,
  Waiting,
  Working,
  Initialized,
  FailedInitialization,
  Terminated,
  NotStarted,
};

// "Starting", "Waiting", "Working", "Initialized", "FailedInitialization", "Terminated",
// "NotStarted": the words the tables and log fields carry.
std::string_view WorkerStateText(WorkerState s);
// The state a word names; nothing for any other text.
std::optional<WorkerState> ParseWorkerState(std::string_view text);

enum class RestartReason : int { StartupTimeout = 0, WorkItemTimeout = 1, Killed = 2 };
// "StartupTimeout", "WorkItemTimeout", "Killed"; "<unknown>" for any other value.
std::string_view RestartReasonText(RestartReason r);

// ---------------------------------------------------------------------------------------------
// Work records

inline constexpr std::string_view kInvocationEvent = "Event";
inline constexpr std::string_view kInvocationRequestResponse = "RequestResponse";

// One queued invocation.
struct WorkItem {
  std::string SourceId;        // identity of the requester that posted it
  std::string TargetId;        // worker id of the worker that took it; empty while it waits
  std::string FuncZrn;         // the function that is to handle it
  std::string Invoker;         // ZRN of the invoking function
  std::string Input;           // payload bytes
  std::string InvocationId;
  std::string InvocationType;  // "Event" or "RequestResponse"
  std::string ClientContext;   // base64 client context
  std::shared_ptr<const registry::FunctionConfig> FunctionConfig;
  commons::WallTime CreatedTime{};
  std::shared_ptr<commons::Timer> Timer;  // the invocation timer while a worker holds the item
  // The payload shared by the items of one publish, held in place of Input (then empty) while
  // the item waits: the work manager gives each taker and each listing its own Input.
  std::shared_ptr<const std::string> SharedInput;
  // The payload's whole length when Input holds only its start (a body beyond the bound of the
  // system function it goes to); 0 when the payload is whole.
  uint64_t InputSize = 0;

  // The payload, wherever it is held.
  std::string_view InputBytes() const { return SharedInput ? std::string_view(*SharedInput) : std::string_view(Input); }
};
// "WorkItem: <SourceId> <TargetId> <FuncZrn> <Invoker> <InvocationId> <InvocationType> {config}
// <ClientContext> <Input>".
std::string ToString(const WorkItem& w);
// The function configuration record printed field by field, as inside a work item's text.
std::string ToString(const registry::FunctionConfig& c);

// The result of one invocation.
struct WorkResult {
  std::string FuncZrn;
  std::string SourceId;
  std::string TargetId;
  std::string Output;  // bytes; the error payload when FuncError is set
  std::string InvocationId;
  std::string FuncError;  // empty when the function succeeded
};

// What a pinned worker reports after its initialisation.
struct InitializationResult {
  bool Success = false;
  std::string Response;  // the reason when Success is false
};

// The record of one started worker, kept by the supervisor and written by the record store.
struct WorkerProcessInfo {
  std::string FunctionZrn;  // JSON key "zrn"
  std::string WorkerId;     // JSON key "id"
  int Pid = 0;              // JSON key "pid"
  registry::FunctionConfig Config;  // JSON key "Config"
};

// A worker as the health answers show it.
struct JSONWorkerProxy {
  std::string FuncZrn;
  std::string WorkerId;
  int ProcessId = 0;
  std::string WorkerState;
};

// ---------------------------------------------------------------------------------------------
// Errors told apart by kind

// A pinned worker that did not initialise. Its text is the failure reason itself.
inline constexpr ErrorKind kInitializationError{"InitializationError"};
Error InitializationError(std::string failureReason);
bool IsInitializationError(const Error& e);

// A restart beyond its limit: "Reached limit for restarting function %s, restart reason: %v".
// The kind tag's payload is the function ZRN.
inline constexpr ErrorKind kWorkerRestartLimit{"WorkerRestartLimit"};
Error WorkerRestartLimit(std::string_view functionZrn, RestartReason reason);
bool IsWorkerRestartLimit(const Error& e);

// A worker instance the table no longer holds: it was released (or its release is under way), and
// a restart may have put a successor under the same id since. The kind tag's payload is the id.
// "worker [%s] is gone: the table no longer holds that process"
inline constexpr ErrorKind kWorkerGone{"WorkerGone"};
Error WorkerGone(std::string_view workerId);

// The table is closed to new workers (a TearDown): "worker manager is not allowing new
// workers: cannot start worker %s[%s]" and the same with "restart".
inline constexpr ErrorKind kWorkersNotAllowed{"WorkersNotAllowed"};

// A release whose destroy gave up while the worker's process still ran: the worker stays in the
// table as it was, and its exit, whenever it comes, is handled by its supervisor as an
// unexpected one (released, and a pinned function started again).
inline constexpr ErrorKind kWorkerOutlivedRelease{"WorkerOutlivedRelease"};

// ---------------------------------------------------------------------------------------------
// Worker processes and their factory

// One function process that can be started, signalled, waited for and destroyed: a plain process
// or a container. Implementations are safe to call from several tasks; the worker proxy
// serialises start, destroy, wait and cleanup.
class WorkerProcess {
 public:
  virtual ~WorkerProcess() = default;

  // Runs with the new pid while the reaper is still paused, right after the child was made.
  // It only registers exit slots (Reaper::waitChannel): it never blocks and takes no other lock.
  using OnSpawned = std::function<void(int pid)>;

  // Releases everything the worker holds. The work is done once; later calls return an empty
  // aggregator.
  virtual commons::ErrorAggregator cleanup() = 0;
  // Ends the process (SIGTERM, then SIGKILL after the destruction time-out) and runs cleanup.
  virtual Status destroy() = 0;
  // The authorization token given at creation.
  virtual std::string getToken() const = 0;
  // The pid once started; before that -1 beside the error.
  virtual std::pair<int, std::optional<Error>> pid() const = 0;
  virtual Status signal(int sig) = 0;
  // Starts the process. The implementation takes the reaper's pause just before it makes the
  // child and releases it as soon as the child's exit slots are registered: its own, then
  // whatever onSpawned registers. Post-start hooks, and a destroy after a failed hook, run after
  // the pause is released, so the reaper can collect an exit they wait for. On success the pid
  // is greater than 1.
  virtual Result<int> start(const OnSpawned& onSpawned) = 0;
  // Blocks until the reaper reports the exit, then runs cleanup. Gives the exit (none for a
  // caller that came after another one got it) and the aggregate of the clean-up errors.
  virtual std::pair<std::optional<process::ProcessState>, std::optional<Error>> wait() = 0;
};

// Turns a function's run configuration into a worker process.
class WorkerProcessFactory {
 public:
  virtual ~WorkerProcessFactory() = default;
  virtual Status SetUp() = 0;
  virtual void TearDown() = 0;
  virtual Result<std::shared_ptr<WorkerProcess>> newWorkerProcess(const registry::FunctionConfig& config,
                                                                  const std::string& token,
                                                                  const std::string& workerId) = 0;
};

// The lifecycle manager's view of the worker process factory.
class ExecutionEnvironment {
 public:
  virtual ~ExecutionEnvironment() = default;
  virtual Status SetUp() = 0;
  virtual void TearDown() = 0;
};

// ---------------------------------------------------------------------------------------------
// Worker proxy

// How other parts see a worker.
class WorkerProxy {
 public:
  virtual ~WorkerProxy() = default;
  virtual std::string FunctionZrn() const = 0;
  // The worker's own copy of the function configuration.
  virtual const registry::FunctionConfig& FunctionConfig() const = 0;
  virtual WorkerState State() const = 0;
  virtual std::string WorkerId() const = 0;
};

// The one worker proxy: a worker process with its configuration copy, id and state.
class DefaultWorkerProxy final : public WorkerProxy {
 public:
  DefaultWorkerProxy(std::shared_ptr<WorkerProcess> process, registry::FunctionConfig config, std::string workerId,
                     WorkerState state);

  std::string FunctionZrn() const override { return funcConfig_.FunctionZrn; }
  const registry::FunctionConfig& FunctionConfig() const override { return funcConfig_; }
  WorkerState State() const override;
  std::string WorkerId() const override { return workerId_; }

  // Only the worker manager changes the state.
  void updateState(WorkerState s);

  // Process operations. start, destroy, wait and cleanup exclude each other and signal; pid
  // never waits for any of them, nor does reading the state.
  Result<int> start(const WorkerProcess::OnSpawned& onSpawned);
  Status destroy();
  std::pair<std::optional<process::ProcessState>, std::optional<Error>> wait();
  commons::ErrorAggregator cleanup();
  std::pair<int, std::optional<Error>> pid() const;
  Status signal(int sig);
  std::string getToken() const;

  // "worker: <zrn>[<id>] <state>".
  std::string ToString() const;
  // The health form; a failing pid lookup still gives the pid it returned.
  JSONWorkerProxy ToJSON() const;

  const std::shared_ptr<WorkerProcess>& process() const { return process_; }

 private:
  std::shared_ptr<WorkerProcess> process_;
  const registry::FunctionConfig funcConfig_;
  const std::string workerId_;
  WorkerState state_;
  mutable std::shared_mutex stateMu_;
  mutable std::shared_mutex lifecycleMu_;
};

// ---------------------------------------------------------------------------------------------
// The worker table

// The single value a reservation delivers; callers judge it by Error alone.
struct ReserveWorkerResult {
  std::shared_ptr<worker::WorkerProxy> WorkerProxy;
  std::optional<fg::Error> Error;
};

// The worker table as the IPC work manager drives it: each worker through its states, its
// release, restart and reservation.
class WorkerDriver {
 public:
  virtual ~WorkerDriver() = default;
  // Waiting -> Working, and back.
  virtual Status CheckIn(const std::string& workerId) = 0;
  virtual Status CheckOut(const std::string& workerId) = 0;
  // CheckIn, ReleaseWorker and RestartWorker of one worker instance (a proxy the table handed
  // out) rather than of whatever holds its id now: a restart keeps the id but starts a new
  // process, and what was meant for a process that is gone (a time-out of the item it held) must
  // not reach the one that took its place. Each answers WorkerGone and changes nothing when the
  // table no longer holds that very worker, or when another release of it is already under way
  // (whoever releases it decides what follows).
  virtual Status CheckInInstance(const std::shared_ptr<WorkerProxy>& worker) = 0;
  virtual Status ReleaseInstance(const std::shared_ptr<WorkerProxy>& worker) = 0;
  virtual Result<std::shared_ptr<WorkerProxy>> RestartInstance(const std::shared_ptr<WorkerProxy>& worker,
                                                               RestartReason reason) = 0;
  // Null when the table does not hold the id.
  virtual std::shared_ptr<WorkerProxy> GetWorker(const std::string& workerId) = 0;
  virtual Status MakeAvailable(const std::string& workerId) = 0;
  // The two table steps of a poll and of a result, each as one call, so a table can make each
  // under one lock: MakeAvailable then GetWorker (the worker, null when the table lost it, or
  // MakeAvailable's error), and GetWorker then CheckOut (whether the table held the worker, and
  // the check-out).
  virtual Result<std::shared_ptr<WorkerProxy>> MakeAvailableAndGet(const std::string& workerId) {
    if (Status s = MakeAvailable(workerId); !s) return Fail(std::move(s.error()));
    return GetWorker(workerId);
  }
  virtual std::pair<bool, Status> FindAndCheckOut(const std::string& workerId) {
    const bool found = GetWorker(workerId) != nullptr;
    return {found, CheckOut(workerId)};
  }
  virtual Status MarkWorkerInitialized(const std::string& workerId, bool success, const std::string& response) = 0;
  virtual Status ReleaseWorker(const std::string& workerId) = 0;
  // A queue of one slot on which exactly one result arrives; it is closed after it.
  virtual std::shared_ptr<commons::Chan<ReserveWorkerResult>> ReserveWorker(const std::string& functionZrn) = 0;
  // Releases the worker when held and starts it again under the same id, within the restart
  // limits; waits for the new worker.
  virtual Result<std::shared_ptr<WorkerProxy>> RestartWorker(const std::string& workerId, const std::string& functionZrn,
                                                             RestartReason reason) = 0;
  // The id of every worker added to the table (a new start, or a restart under the same id).
  virtual std::shared_ptr<commons::Chan<std::string>> StartingWorkerChannel() = 0;
  // From now on each of those ids goes to handler instead of the channel, called on the task
  // that adds the worker with no lock of the table held: no thread has to wait on the channel.
  // False when the table knows only the channel.
  virtual bool OnStartingWorker(std::function<void(const std::string&)> handler) {
    (void)handler;
    return false;
  }
};

class WorkerManager : public WorkerDriver {
 public:
  virtual Result<std::shared_ptr<WorkerProxy>> FindFreeWorker(const std::string& functionZrn) = 0;
  // The worker id the token belongs to; nothing when no worker holds it.
  virtual std::optional<std::string> IsAuthenticated(const std::string& token) = 0;
  virtual Result<bool> IsWorkerInitialized(const std::string& workerId) = 0;
  // The free ("Waiting") workers of all functions.
  virtual std::vector<std::shared_ptr<WorkerProxy>> ListZrnToFreeWorkers() = 0;
  // Ids of the free-worker list, least recently freed first.
  virtual std::vector<std::string> ListFreeLRU() = 0;
  virtual std::vector<std::shared_ptr<WorkerProxy>> ListWorkers() = 0;
  virtual std::vector<std::shared_ptr<WorkerProxy>> ListWorkersWithState(const std::string& functionZrn,
                                                                         WorkerState state) = 0;
  // The real table makes each of these two as one step under its lock.
  Result<std::shared_ptr<WorkerProxy>> MakeAvailableAndGet(const std::string& workerId) override = 0;
  std::pair<bool, Status> FindAndCheckOut(const std::string& workerId) override = 0;
  // Whether the worker is being released (its process stopped at the daemon's request) now.
  virtual bool IsReleasing(const std::string& workerId) = 0;
  virtual Status SetUp() = 0;
  virtual void TearDown() = 0;
  // Fires when the table closes (TearDown); one taken before a close stays fired after the next
  // SetUp. Never fires by default.
  virtual std::stop_token Closing() { return {}; }
};

}  // namespace fg::worker

template <>
struct fmt::formatter<fg::worker::WorkerState> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(fg::worker::WorkerState s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(fg::worker::WorkerStateText(s), ctx);
  }
};

template <>
struct fmt::formatter<fg::worker::RestartReason> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(fg::worker::RestartReason r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(fg::worker::RestartReasonText(r), ctx);
  }
};
