#pragma once
// What the work manager needs from its neighbours: the part of a function's run configuration it
// reads, the registry's list of functions, the worker table, the scheduler's monitor, and the
// work records that travel between them. The registry, the worker manager (through
// NewWorkerManager in worker_adapter.h) and the scheduler's monitor implement these interfaces;
// the records are shared by everything that queues, takes or answers an invocation.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/chan.h"
#include "commons/clock.h"
#include "commons/error.h"
#include "registry/function_config.h"
#include "scheduler/monitor.h"
#include "worker/worker_model.h"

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

// The records and the monitor belong to the worker and scheduler packages; the work manager
// names them here as it uses them.
using worker::InitializationResult;
using worker::kInvocationEvent;
using worker::kInvocationRequestResponse;
using worker::kWorkerGone;
using worker::kWorkerRestartLimit;
using worker::ReserveWorkerResult;
using worker::RestartReason;
using worker::RestartReasonText;
using worker::WorkerProxy;
using worker::WorkerRestartLimit;
using worker::WorkerGone;
using worker::WorkerState;
using worker::WorkItem;
using worker::WorkResult;
using Monitor = scheduler::Monitor;

// The worker table, as far as the work manager drives it.
using WorkerManager = worker::WorkerDriver;

inline constexpr WorkerState kWorkerStarting = WorkerState::Starting;
inline constexpr WorkerState kWorkerWaiting = WorkerState::Waiting;
inline constexpr WorkerState kWorkerWorking = WorkerState::Working;
inline constexpr WorkerState kWorkerInitialized = WorkerState::Initialized;
inline constexpr WorkerState kWorkerFailedInitialization = WorkerState::FailedInitialization;
inline constexpr WorkerState kWorkerTerminated = WorkerState::Terminated;
inline constexpr WorkerState kWorkerNotStarted = WorkerState::NotStarted;

}  // namespace fg::ipc
