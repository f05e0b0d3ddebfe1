#pragma once
// What the work manager needs from its neighbours: the part of a function's run configuration it
// reads, the registry's list of functions, the worker table, the scheduler's monitor, and the
// work records that travel between them. The worker and scheduler packages implement these
// interfaces; the records are shared by everything that queues, takes or answers an invocation.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/chan.h"
#include "commons/clock.h"
#include "commons/error.h"
#include "registry/function_config.h"

namespace fg::ipc {

// A function's run configuration; queuing and time-outs read FunctionZrn, Priority, Pinned and
// Timeout (seconds one invocation may take).
using FunctionConfig = registry::FunctionConfig;

// Selectors of GetLumos.
enum class PriorityType : int { User = 0, System = 1, All = 2 };
enum class PinnedType : int { OnDemand = 0, Pinned = 1, Both = 2 };

// The function registry, as far as the work manager asks it.
class Registry {
 public:
  virtual ~Registry() = default;
  // Copies of every function record that both selectors admit, in no fixed order.
  virtual std::vector<FunctionConfig> GetLumos(PriorityType priority, PinnedType pinned) const = 0;
};

inline constexpr std::string_view kInvocationEvent = "Event";
inline constexpr std::string_view kInvocationRequestResponse = "RequestResponse";

// One queued invocation.
struct WorkItem {
  std::string SourceId;  // worker id of the poster
  std::string TargetId;  // worker id of the worker that took it; empty while it waits
  std::string FuncZrn;   // the target function: the key of its queues
  std::string Invoker;   // ZRN of the invoker, or the source of a routed message
  std::string Input;     // payload bytes
  std::string InvocationId;
  std::string InvocationType;  // "Event" or "RequestResponse"
  std::string ClientContext;
  std::shared_ptr<const ipc::FunctionConfig> FunctionConfig;  // the target's configuration
  commons::WallTime CreatedTime{};
  std::shared_ptr<commons::Timer> Timer;  // the invocation timer while a worker holds the item
};

// The result of one invocation.
struct WorkResult {
  std::string FuncZrn;
  std::string SourceId;
  std::string TargetId;  // worker id of the worker that posts it
  std::string Output;    // bytes; the error payload when FuncError is set
  std::string InvocationId;
  std::string FuncError;  // not empty when the function failed
};

// What a long-lived worker reports after its initialisation.
struct InitializationResult {
  bool Success = false;
  std::string Response;
};

// Worker states, as the worker table writes them.
inline constexpr std::string_view kWorkerStarting = "Starting";
inline constexpr std::string_view kWorkerWaiting = "Waiting";
inline constexpr std::string_view kWorkerWorking = "Working";
inline constexpr std::string_view kWorkerInitialized = "Initialized";
inline constexpr std::string_view kWorkerFailedInitialization = "FailedInitialization";
inline constexpr std::string_view kWorkerTerminated = "Terminated";
inline constexpr std::string_view kWorkerNotStarted = "NotStarted";

enum class RestartReason : int { StartupTimeout = 0, WorkItemTimeout = 1, Killed = 2 };
// "StartupTimeout", "WorkItemTimeout", "Killed"; "<unknown>" for any other value.
std::string_view RestartReasonText(RestartReason r);

// The error a restart beyond its limit answers with; told apart by this kind tag, whose payload
// is the function ZRN. Text: "Reached limit for restarting function %s, restart reason: %v".
inline constexpr std::string_view kWorkerRestartLimit = "WorkerRestartLimit";
Error WorkerRestartLimit(std::string_view functionZrn, RestartReason reason);

class WorkerProxy {
 public:
  virtual ~WorkerProxy() = default;
  virtual std::string FunctionZrn() const = 0;
  virtual const ipc::FunctionConfig& FunctionConfig() const = 0;
  virtual std::string State() const = 0;
  virtual std::string WorkerId() const = 0;
};

// The single value a reservation delivers; judged by Error alone.
struct ReserveWorkerResult {
  std::shared_ptr<ipc::WorkerProxy> WorkerProxy;
  std::optional<fg::Error> Error;
};

// The worker table, as far as the work manager drives it. Every operation takes the table's own
// lock; any of them may be called from any task.
class WorkerManager {
 public:
  virtual ~WorkerManager() = default;
  virtual Status CheckIn(const std::string& workerId) = 0;
  virtual Status CheckOut(const std::string& workerId) = 0;
  // Null when the table does not hold the id.
  virtual std::shared_ptr<WorkerProxy> GetWorker(const std::string& workerId) = 0;
  virtual Status MakeAvailable(const std::string& workerId) = 0;
  virtual Status MarkWorkerInitialized(const std::string& workerId, bool success, const std::string& response) = 0;
  virtual Status ReleaseWorker(const std::string& workerId) = 0;
  // A queue on which exactly one result arrives; it is closed after it.
  virtual std::shared_ptr<commons::Chan<ReserveWorkerResult>> ReserveWorker(const std::string& functionZrn) = 0;
  virtual Result<std::shared_ptr<WorkerProxy>> RestartWorker(const std::string& workerId, const std::string& functionZrn,
                                                             RestartReason reason) = 0;
  // The id of every worker added to the table (a new start, or a restart under the same id).
  virtual std::shared_ptr<commons::Chan<std::string>> StartingWorkerChannel() = 0;
};

// The scheduler's view of waiting work: one first-in-first-out list per function.
class Monitor {
 public:
  virtual ~Monitor() = default;
  // Appends the item to its function's list.
  virtual void ReportPutWork(std::shared_ptr<const WorkItem> item) = 0;
  // Puts the item at the front of its function's list.
  virtual void ReportRestartWork(std::shared_ptr<const WorkItem> item) = 0;
  // Removes and returns the function's oldest entry; null when it has none.
  virtual std::shared_ptr<const WorkItem> ReportGetWork(const std::string& functionZrn) = 0;
};

}  // namespace fg::ipc
