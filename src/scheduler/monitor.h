#pragma once
// The work monitor: per function, a mirror of the queue of work items that wait for a worker.
// The IPC work manager reports into it whenever it queues, takes or requeues an item; the
// scheduler reads snapshots of it to decide which on-demand functions need another worker.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "registry/function_config.h"
#include "worker/worker_model.h"

namespace fg::scheduler {

// The waiting work of one function. Items are shared with the work manager and never changed
// after they are posted, so a snapshot may read them without the monitor's lock.
struct WorkingStat {
  // The function's run configuration, from the first item ever reported for it.
  std::shared_ptr<const registry::FunctionConfig> Function;
  // Oldest at the front.
  std::deque<std::shared_ptr<const worker::WorkItem>> WorkItems;
};

// "Function ZRN: <zrn>" ("Function ZRN: " alone when the statistic has no configuration).
std::string ToString(const WorkingStat& s);

using WorkingStats = std::vector<WorkingStat>;

// Orders statistics by the creation time of their front item, earliest first. Empty lists sort
// after every non-empty one; ties have no defined order.
bool Less(const WorkingStat& a, const WorkingStat& b);

class Monitor {
 public:
  virtual ~Monitor() = default;
  // Removes and returns the oldest item of the function; null when it has none.
  virtual std::shared_ptr<const worker::WorkItem> ReportGetWork(const std::string& functionZrn) = 0;
  // Appends the item at the back of its function's list.
  virtual void ReportPutWork(std::shared_ptr<const worker::WorkItem> item) = 0;
  // Puts the item back at the front of its function's list: it was taken and comes back for a
  // retry, so it is again the oldest.
  virtual void ReportRestartWork(std::shared_ptr<const worker::WorkItem> item) = 0;
  // A copy of every statistic, empty ones included, in no defined order.
  virtual WorkingStats Stats() = 0;
};

// The one monitor (a map from function ZRN to its statistic under one reader-writer lock),
// empty. Statistics are never removed; a function's lives, possibly empty, until the process
// ends.
std::shared_ptr<Monitor> NewMonitor();

}  // namespace fg::scheduler
