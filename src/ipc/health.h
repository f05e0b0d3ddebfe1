#pragma once
// The read-only endpoints of the local HTTP API that report on the function workers. The
// health endpoint, open to every local caller, lists all workers with their state, or the
// workers of the functions a caller names together with the named functions that have none.
// The diagnostic endpoint lists the work manager's live items and the worker manager's pools;
// the IPC service registers it only behind its diagnostic switch.
//
// Every answer is JSON indented with one tab per level, status 200, without a content type.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "httproutes/handler.h"
#include "ipc/work_manager.h"

namespace fg::ipc {

// A worker as the listings show it.
struct WorkerInfo {
  std::string FuncZrn;
  std::string WorkerId;
  int64_t ProcessId = 0;
  std::string WorkerState;  // "Waiting", "Working", ...
};

// The worker table as these endpoints read it: snapshots taken under the table's own lock.
// The worker manager implements it.
class WorkerListing {
 public:
  virtual ~WorkerListing() = default;
  // Every worker, in the table's own order.
  virtual std::vector<WorkerInfo> ListWorkers() = 0;
  // The workers in the state "Waiting".
  virtual std::vector<WorkerInfo> ListZrnToFreeWorkers() = 0;
  // The entries of the least-recently-used list of free workers.
  virtual std::vector<std::string> ListFreeLRU() = 0;
};

// The body of a filtered health request, {"FuncZrns": [...]}.
struct FilterRequest {
  std::vector<std::string> FuncZrns;
};
// Its answer; an empty list is written as null.
struct FilterResponse {
  std::vector<WorkerInfo> Workers;
  std::vector<std::string> InvalidZrns;  // requested ZRNs without a worker, each once
};

// "/2016-11-01/health/workers": GET lists every worker; POST with a FilterRequest answers the
// FilterResponse, or 400 "Invalid request" (not the request object, or no ZRNs), 400 "Request
// exceeds max number of workers" (more ZRNs than workers, repeats counted), 400 "Error reading
// request". Other methods get the empty 200; any other target 400 with an empty body.
// Any local process can reach this route without a token, so its error line is limited.
// Another target is answered before its body is read.
std::shared_ptr<httproutes::HttpHandler> NewHealthHandler(std::shared_ptr<WorkerListing> workerManager);

// GET of "/2016-11-01/diagnostic/" followed by "works", "workers", "freeworkers" or "freelru".
// Other methods on these targets get the empty 200; any other target 400 with an empty body.
std::shared_ptr<httproutes::HttpHandler> NewDiagnosticHandler(std::shared_ptr<WorkerListing> workerManager,
                                                              std::shared_ptr<WorkManager> workManager);

}  // namespace fg::ipc
