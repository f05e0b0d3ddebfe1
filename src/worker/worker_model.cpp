/*
 * Turns worker states, restart reasons, configurations and work items into text, builds and
 * recognises the errors told apart by kind, and wraps one worker process in a proxy that orders
 * the calls made on it. The proxy uses two independent locks: one guards the state value, the
 * other is held for the whole length of a process operation. That split lets state and pid be read
 * while a start or a wait is still blocking.
 */
#include "worker/worker_model.h"

#include <array>
#include <mutex>

#include <fmt/ranges.h>

#include "logging/logging.h"

namespace fg::worker {

namespace {

logging::Logger& logger() { return logging::GetLogger("runtime"); }

// Indexed by the integer value of WorkerState, so the order must be that of the enum: Starting is
// 0, NotStarted is 6. A new state needs its word at the matching position.
constexpr std::array<std::string_view, 7> kStateTexts = {
    "Starting", "Waiting", "Working", "Initialized", "FailedInitialization", "Terminated", "NotStarted",
};

}  // namespace

std::string_view WorkerStateText(WorkerState s) {
  // A negative value becomes a huge unsigned index, so the one upper bound covers both ends.
  const auto i = static_cast<std::size_t>(s);
  return i < kStateTexts.size() ? kStateTexts[i] : std::string_view("<unknown>");
}

std::optional<WorkerState> ParseWorkerState(std::string_view text) {
  // The match is exact and case-sensitive, and the index found is the enum value: "Working" gives
  // 2, "working" gives nothing.
  for (std::size_t i = 0; i < kStateTexts.size(); ++i)
    if (kStateTexts[i] == text) return static_cast<WorkerState>(i);
  return std::nullopt;
}

std::string_view RestartReasonText(RestartReason r) {
  switch (r) {
    case RestartReason::StartupTimeout: return "StartupTimeout";
    case RestartReason::WorkItemTimeout: return "WorkItemTimeout";
    case RestartReason::Killed: return "Killed";
  }
  return "<unknown>";
}

// Variables and resources are first turned into strings, then joined with spaces. Doubled braces
// in the format print a single one, so the variables A=1 and B=2 come out as map[A:1 B:2]. Values
// are not escaped, so the text is for reading, not for parsing back.
std::string ToString(const registry::FunctionConfig& c) {
  std::vector<std::string> vars;
  for (const auto& [k, v] : c.Variables) vars.push_back(fmt::format("{}:{}", k, v));
  std::vector<std::string> res;
  for (const auto& r : c.Resources)
    res.push_back(fmt::format("{{{} {} {} {} {} {}}}", r.Type, r.SrcPath, r.DesPath, r.Access, r.GroupOwnerId, r.Id));
  return fmt::format("{{{} {} {} {} {} {} {} {} [{}] map[{}] [{}] {} {} {} {} {} {{{} {}}} {{{} {{{} {} [{}]}}}}}}",
                     c.FunctionZrn, c.Priority, c.Pinned, c.Timeout, c.Executable, c.Handler, c.Runtime, c.MemorySize,
                     fmt::join(c.Args, " "), fmt::join(vars, " "), fmt::join(res, " "), c.AccessSysfs, c.EncodingType,
                     c.LogGroupName, c.NearlogComponentType, c.WorkingDir, c.LifeCycle.InitializationTimeout,
                     c.LifeCycle.DestructionTimeout, c.Execution.IsolationMode, c.Execution.RunAs.Uid,
                     c.Execution.RunAs.Gid, fmt::join(c.Execution.RunAs.Groups, " "));
}

std::string ToString(const WorkItem& w) {
  // An item without a configuration prints a placeholder instead of dereferencing null.
  const std::string config = w.FunctionConfig ? ToString(*w.FunctionConfig) : std::string("<nil>");
  return fmt::format("WorkItem: {} {} {} {} {} {} {} {} {}", w.SourceId, w.TargetId, w.FuncZrn, w.Invoker,
                     w.InvocationId, w.InvocationType, config, w.ClientContext, w.InputBytes());
}

Error InitializationError(std::string failureReason) {
  // Copied first, because the next line moves the reason into the error text while the tag needs
  // the same words.
  std::string payload = failureReason;
  return Error(std::move(failureReason)).Tagged(kInitializationError, std::move(payload));
}

bool IsInitializationError(const Error& e) { return e.Is(kInitializationError); }

Error WorkerRestartLimit(std::string_view functionZrn, RestartReason reason) {
  return Error::Format("Reached limit for restarting function {}, restart reason: {}", functionZrn,
                       RestartReasonText(reason))
      .Tagged(kWorkerRestartLimit, std::string(functionZrn));
}

bool IsWorkerRestartLimit(const Error& e) { return e.Is(kWorkerRestartLimit); }

Error WorkerGone(std::string_view workerId) {
  return Error::Format("worker [{}] is gone: the table no longer holds that process", workerId)
      .Tagged(kWorkerGone, std::string(workerId));
}

// ---------------------------------------------------------------------------------------------

DefaultWorkerProxy::DefaultWorkerProxy(std::shared_ptr<WorkerProcess> process, registry::FunctionConfig config,
                                       std::string workerId, WorkerState state)
    : process_(std::move(process)), funcConfig_(std::move(config)), workerId_(std::move(workerId)), state_(state) {}

WorkerState DefaultWorkerProxy::State() const {
  std::shared_lock lk(stateMu_);
  return state_;
}

void DefaultWorkerProxy::updateState(WorkerState s) {
  std::unique_lock lk(stateMu_);
  state_ = s;
}

Result<int> DefaultWorkerProxy::start(const WorkerProcess::OnSpawned& onSpawned) {
  // Held until the process has answered, so a destroy or cleanup that arrives during a start runs
  // after it and not in the middle of it.
  std::unique_lock lk(lifecycleMu_);
  logger().Debugf("Starting worker process.", logging::String("workerId", workerId_));
  auto pid = process_->start(onSpawned);
  if (!pid) return Fail(pid.error());
  logger().Debugf("Worker process started.", logging::String("workerId", workerId_), logging::Int("pid", *pid));
  return *pid;
}

Status DefaultWorkerProxy::destroy() {
  std::unique_lock lk(lifecycleMu_);
  logger().Debugf("Destroying worker process.", logging::String("workerId", workerId_));
  return process_->destroy();
}

std::pair<std::optional<process::ProcessState>, std::optional<Error>> DefaultWorkerProxy::wait() {
  // The exclusive lock is kept while this blocks for the exit. A start, destroy, cleanup or signal
  // through the same proxy therefore waits until it returns; pid and State do not.
  std::unique_lock lk(lifecycleMu_);
  logger().Debugf("Worker process wait.", logging::String("workerId", workerId_));
  return process_->wait();
}

commons::ErrorAggregator DefaultWorkerProxy::cleanup() {
  std::unique_lock lk(lifecycleMu_);
  logger().Debugf("Cleaning up worker process.", logging::String("workerId", workerId_));
  return process_->cleanup();
}

std::pair<int, std::optional<Error>> DefaultWorkerProxy::pid() const {
  // Without the lifecycle lock: the pid of a worker whose start or destruction takes its time
  // (the health listing asks for it) is answered at once; the processes keep it safe themselves.
  return process_->pid();
}

Status DefaultWorkerProxy::signal(int sig) {
  // Shared, so several signals may be sent at once, yet none overlaps an operation that holds the
  // lock exclusively.
  std::shared_lock lk(lifecycleMu_);
  const std::string text = process::SignalDescription(sig);
  logger().Debugf("Worker process sending signal.", logging::String("workerId", workerId_), logging::String("signal", text));
  return process_->signal(sig);
}

std::string DefaultWorkerProxy::getToken() const { return process_->getToken(); }

std::string DefaultWorkerProxy::ToString() const {
  return fmt::format("worker: {}[{}] {}", funcConfig_.FunctionZrn, workerId_, State());
}

JSONWorkerProxy DefaultWorkerProxy::ToJSON() const {
  // The this-> is needed: the binding named pid hides the method within its own initialiser.
  auto [pid, err] = this->pid();
  (void)err;  // the health answer shows whatever pid the process gave
  // The state is read after the pid and under its own lock, so the two need not belong to the same
  // moment.
  return JSONWorkerProxy{funcConfig_.FunctionZrn, workerId_, pid, std::string(WorkerStateText(State()))};
}

}  // namespace fg::worker
