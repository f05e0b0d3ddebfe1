#pragma once
// The work manager holds every local invocation from its post until its result is handed over:
// one main queue and one retry queue per function, the table of live items, one result slot per
// request-response invocation, the invocation timers that bound how long a worker may hold an
// item, and the start timers that bound how long a new on-demand worker may take to ask for work.
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commons/clock.h"
#include "commons/error.h"
#include "ipc/work_deps.h"

namespace fg::ipc {

// Kind tags of the work manager's typed errors; the function handler picks status codes by them.
inline constexpr ErrorKind kUnknownInvocationErr{"unknownInvocationErr"};      // payload: invocation id
inline constexpr ErrorKind kWorkItemPoolFullErr{"workItemPoolFullErr"};
inline constexpr ErrorKind kTimeoutInvocationErr{"timeoutInvocationErr"};      // payload: invocation id
inline constexpr ErrorKind kConnectionClosedErr{"connectionClosedErr"};        // payload: worker or invocation id
inline constexpr ErrorKind kForbiddenInvocationErr{"forbiddenInvocationErr"};  // payload: target

// "Unknown invocation ID [%s]"
Error UnknownInvocationErr(std::string_view invocationId);
// "Reach maximum work item limit %d, would have overflowed to %d"
Error WorkItemPoolFullErr(int64_t poolSize, int64_t sizeIfOverflow);
// A function that would hold more than its share of the pool; same kind as the full pool.
// "Reach maximum work item limit %d of function %s, would have overflowed to %d"
Error WorkItemShareFullErr(int64_t share, std::string_view functionZrn, int64_t sizeIfOverflow);
// User functions that together would reach into the places kept for the system functions; same
// kind as the full pool.
// "Reach maximum work item limit %d of user functions, would have overflowed to %d"
Error UserWorkItemsFullErr(int64_t limit, int64_t sizeIfOverflow);
// A function whose live items would hold more payload bytes than its budget; same kind as the
// full pool, so callers answer it alike.
// "Reach maximum queued bytes %d of function %s, would have overflowed to %d"
Error WorkQueueBytesFullErr(int64_t budget, std::string_view functionZrn, int64_t sizeIfOverflow);
// "Invocation [%s] timed out"
Error TimeoutInvocationErr(std::string_view invocationId);
// "Worker [%s] failed to get work item: connection is closed"
Error ConnectionClosedErr(std::string_view workerId);
// A caller whose connection closed while it waited for a result; same kind as the worker's.
// "Invocation [%s] result wait ended: connection is closed"
Error ResultWaitClosedErr(std::string_view invocationId);
// "Not allowed to invoke %s directly"
Error ForbiddenInvocationErr(std::string_view target);

// The payload of a timed-out invocation's result.
inline constexpr std::string_view kTimeoutResponse = R"({"errorMessage":"Work processing timeout"})";
inline constexpr std::string_view kUnhandled = "Unhandled";

class WorkManager {
 public:
  virtual ~WorkManager() = default;

  // Waits for the result of a request-response invocation. It can be taken once: a second fetch
  // within 5 s of the hand-over gets timeoutInvocationErr, a later one (or one for an Event
  // invocation or an id never posted) unknownInvocationErr. The wait ends early, with
  // connectionClosedErr, when closeSignal fires: the caller is gone and nobody is left to answer.
  virtual Result<WorkResult> GetResult(const std::string& invocationId, std::stop_token closeSignal = {}) = 0;

  // GetResult without holding a thread while it waits: returns at once, and `done` gets what
  // GetResult would have returned, once, on whichever thread ends the wait (this one, the one
  // that hands the result over or answers the time-out, or the one that fires the close signal;
  // the manager's end tells a wait still open that its connection closed). One wait at a time
  // per invocation: a second one meanwhile gets timeoutInvocationErr at once. `done` runs under
  // none of the manager's locks and must not wait. The default waits in GetResult on this thread.
  virtual void GetResultAsync(const std::string& invocationId, std::stop_token closeSignal,
                              std::function<void(Result<WorkResult>)> done) {
    done(GetResult(invocationId, std::move(closeSignal)));
  }

  // Long poll of a worker for the next item of its own function; retried items come first. The
  // close signal fires when the worker's connection closes, which ends the wait with
  // connectionClosedErr and takes no item.
  virtual Result<WorkItem> GetWork(const std::string& workerId, const std::string& functionZrn,
                                   std::stop_token closeSignal) = 0;

  // GetWork without holding a thread while it waits: returns at once, and `done` gets what
  // GetWork would have returned, once, on whichever thread ends the wait (this one, a poster's,
  // or the one that fires the close signal). It runs under none of the manager's locks and must
  // not wait. The default waits in GetWork on this thread.
  virtual void GetWorkAsync(const std::string& workerId, const std::string& functionZrn, std::stop_token closeSignal,
                            std::function<void(Result<WorkItem>)> done) {
    done(GetWork(workerId, functionZrn, std::move(closeSignal)));
  }

  // Every live item (waiting, waiting for a retry, or taken), in no particular order.
  virtual std::vector<WorkItem> ListWorks() = 0;

  virtual Status PutInitializationResult(const std::string& workerId, const InitializationResult& result) = 0;

  // Hands a worker's result over. Refused with unknownInvocationErr when the item is not live or
  // not held by the posting worker, and with timeoutInvocationErr when its timer already fired.
  // The result, its output above all, is moved into the slot its caller reads, never copied.
  virtual Status PutResult(WorkResult result) = 0;

  // Admits a whole batch or nothing: workItemPoolFullErr when the pool would overflow, the same
  // kind with its own text when a function's share, the user functions' part or a function's
  // byte budget would.
  virtual Status PutWork(std::vector<WorkItem> items) = 0;

  // What PutWork would answer now to one item of the function holding this many bytes of payload
  // and client context: the full pool's error, the function's share's or byte budget's, the user
  // functions' part's, or none. So a transport can refuse an invocation from its header, before
  // it reads a payload that would only be dropped. A moment later PutWork may answer otherwise,
  // and it decides. The default knows of no limit.
  virtual Status CheckRoom(std::string_view functionZrn, int64_t bytes, bool userFunction);

  // Drops an invocation that no worker has taken yet, because nobody is left to receive its
  // answer: for a caller whose answer goes back on its own connection, which has closed. Its
  // place and bytes are freed at once, its result slot goes, and a result wait still open ends
  // with connectionClosedErr. True when it was dropped; false when a worker has it already (it
  // runs to its end), or it was answered or never posted. Invocations whose result is fetched
  // later by id are never dropped this way: no connection's close says their caller has gone.
  // The default drops nothing.
  virtual bool DropUntaken(const std::string& invocationId);
};

// The configuration values the work manager reads; values below 1 are replaced by the defaults.
// One function that drains slowly must not take the whole pool: each function holds at most a
// quarter of maxWorkItemCount live items (at least one), and user functions together at most
// seven eighths, so the last eighth stays free for the system functions (priority 0).
struct WorkManagerSettings {
  int maxWorkItemCount = 1024;  // most live items at once, all functions together
  int maxConcurrentLimit = 25;  // retry-queue slots of a function not pinned at start
  // Most bytes of payload and client context that one function's live items (waiting, waiting
  // for a retry, or taken and not yet answered) may hold at once.
  int64_t maxQueueBytesPerFunction = int64_t{32} << 20;
};

// Replaceable hooks.
struct WorkManagerHooks {
  // The clock of every timer; the real clock when null. Must outlive the work manager.
  commons::Clock* clock = nullptr;
  // Telemetry for invocation time-outs (namespace, metric name); none when empty.
  std::function<void(std::string_view ns, std::string_view metric)> sendTelemetryEvent;
  // Runs the handler of a fired invocation or start timer. Handlers restart workers and so may
  // wait for long, which the clock's shared timer thread must not; the default runs each one on
  // a task of the manager's own group, which the manager's end stops and waits for.
  std::function<void(std::function<void()>)> spawn;
};

// Builds the one work manager. workerAckTimeoutMs: how long a started on-demand user worker has
// to ask for work. lifecycleStop receives the error when a pinned system function's worker cannot
// be restarted after a time-out. The queues of every function the registry holds as pinned now are
// made at once; the watch of starting workers runs until the manager is destroyed.
std::shared_ptr<WorkManager> NewWorkManager(std::shared_ptr<WorkerManager> workerManager,
                                            std::shared_ptr<Monitor> monitor, const Registry& registry,
                                            int workerAckTimeoutMs, std::function<void(const Error&)> lifecycleStop,
                                            WorkManagerSettings settings = {}, WorkManagerHooks hooks = {});

}  // namespace fg::ipc
