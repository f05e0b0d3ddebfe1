#pragma once
// One small JSON file per running worker, so that a later start of the daemon (after a crash, or
// the re-execution that follows a deployment) can find the worker processes an earlier run left
// behind and end them before it starts anything.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/clock.h"
#include "commons/error.h"
#include "sandbox/sandbox.h"
#include "worker/worker_model.h"

namespace fg::dir {
class DirLibrary;
}

namespace fg::worker {

// The record as its file holds it: "zrn", "id", "pid", "Config" (the configuration record's
// own field names as keys).
std::string EncodeWorkerProcessInfo(const WorkerProcessInfo& info);
Result<WorkerProcessInfo> DecodeWorkerProcessInfo(std::string_view json);

class persistenceAgent {
 public:
  virtual ~persistenceAgent() = default;
  virtual Status deleteRecord(const std::string& workerId) = 0;
  virtual Status persist(const WorkerProcessInfo& info) = 0;
  virtual std::vector<WorkerProcessInfo> readAll() = 0;
};

// The records as files named after the worker id (mode 0644) in one directory (mode 0700);
// makes the directory and its parents when missing.
Result<std::shared_ptr<persistenceAgent>> newLocalPersistenceAgent(const std::string& dir);

// How often a record that could not be written is tried again.
inline constexpr std::chrono::seconds kRecordRetryPeriod{1};

// The store with a record that could not be written (a full disk) kept and tried again every
// period on the clock until it is written: a worker's process stays known to the clean-up after
// a killed daemon once there is room. persist returns the first try's error; a later success is
// logged once. Deleting a worker's record drops one still waiting (nothing was written), under
// the same lock as the writes, so no record is written after its worker was released. The
// retries run on a task of their own, started only while a record waits; the clock's timer only
// kicks it. The clock must outlive the store.
std::shared_ptr<persistenceAgent> newRetryingPersistenceAgent(std::shared_ptr<persistenceAgent> store,
                                                              commons::Clock& clock,
                                                              commons::Duration period = kRecordRetryPeriod);

class cleanupMechanism {
 public:
  virtual ~cleanupMechanism() = default;
  virtual Status cleanup() = 0;
};

// Ends the left-over processes the records name, removes the cgroups of the containers an
// earlier run left (waiting, at most leftoverTimeout, for their processes to end), then removes
// the container state directory, the record directory and everything inside the overlays
// directory. A container whose cgroups remain keeps its state and its worker record (both named
// after the worker id), so that the next start tries again.
std::unique_ptr<cleanupMechanism> newTerminateAndDeleteInfoFile(
    std::shared_ptr<persistenceAgent> agent, std::string containerStateDir, std::string processStateDir,
    std::string overlaysDir, std::chrono::milliseconds leftoverTimeout = sandbox::kLeftoverTimeout);

// What every start of the daemon does before it starts a function: the clean-up above over the
// layout's worker records, container state and overlays. The daemon's "removeLeftovers" mode runs
// it alone, for a core whose daemon ended without stopping its functions (killed); no daemon of
// that core may run meanwhile, or its functions would be ended under it.
Status CleanUpEarlierRun(const dir::DirLibrary& dirs);

// Ends the process of one record when it is still that function's process: its environment
// names the function in "MY_FUNCTION_ZRN". The process is held through a pidfd from before the
// check until the kill, so a pid reused in between is never hit. A process that is gone only
// logs a warning.
Status terminateOrphan(const std::string& functionZrn, int pid);

}  // namespace fg::worker
