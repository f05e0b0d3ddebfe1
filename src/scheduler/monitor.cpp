/*
 * Keeps a queue of waiting work items per function in one map behind a reader-writer lock. Put
 * appends at the back and Restart pushes at the front, both making a function's entry on its first
 * item, while Get pops the front. These three take the lock exclusively; Stats copies the whole
 * map out under a shared lock, so callers can sort and filter their own copy.
 */
#include "scheduler/monitor.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "commons/name_table.h"

namespace fg::scheduler {

std::string ToString(const WorkingStat& s) {
  return fmt::format("Function ZRN: {}", s.Function ? s.Function->FunctionZrn : std::string());
}

// Two empty lists compare false both ways, as std::sort needs from its comparison, and front() is
// read only when both lists are non-empty.
bool Less(const WorkingStat& a, const WorkingStat& b) {
  if (a.WorkItems.empty() || b.WorkItems.empty()) return !a.WorkItems.empty() && b.WorkItems.empty();
  return a.WorkItems.front()->CreatedTime < b.WorkItems.front()->CreatedTime;
}

namespace {

class lumoMonitor final : public Monitor {
 public:
  std::shared_ptr<const worker::WorkItem> ReportGetWork(const std::string& functionZrn) override;
  void ReportPutWork(std::shared_ptr<const worker::WorkItem> item) override;
  void ReportRestartWork(std::shared_ptr<const worker::WorkItem> item) override;
  WorkingStats Stats() override;

 private:
  // The statistic of the item's function, made with the item's configuration when absent.
  // Called with mu_ held exclusively.
  WorkingStat& statFor(const worker::WorkItem& item);

  commons::NameMap<WorkingStat> stats_;  // by function name
  std::shared_mutex mu_;
};

}  // namespace

std::shared_ptr<Monitor> NewMonitor() { return std::make_shared<lumoMonitor>(); }

// The reference points into stats_, so the caller may use it only while it still holds mu_.
WorkingStat& lumoMonitor::statFor(const worker::WorkItem& item) {
  auto [it, inserted] = stats_.try_emplace(item.FuncZrn);
  if (inserted) it->second.Function = item.FunctionConfig;
  return it->second;
}

void lumoMonitor::ReportPutWork(std::shared_ptr<const worker::WorkItem> item) {
  if (!item) return;
  std::unique_lock lk(mu_);
  statFor(*item).WorkItems.push_back(std::move(item));
}

void lumoMonitor::ReportRestartWork(std::shared_ptr<const worker::WorkItem> item) {
  if (!item) return;
  std::unique_lock lk(mu_);
  statFor(*item).WorkItems.push_front(std::move(item));
}

std::shared_ptr<const worker::WorkItem> lumoMonitor::ReportGetWork(const std::string& functionZrn) {
  std::unique_lock lk(mu_);
  // find adds no entry for an unknown function, and a drained entry stays in the map with its
  // configuration.
  auto it = stats_.find(functionZrn);
  if (it == stats_.end() || it->second.WorkItems.empty()) return nullptr;
  auto item = std::move(it->second.WorkItems.front());
  it->second.WorkItems.pop_front();
  return item;
}

WorkingStats lumoMonitor::Stats() {
  std::shared_lock lk(mu_);
  WorkingStats out;
  out.reserve(stats_.size());
  for (const auto& [zrn, stat] : stats_) out.push_back(stat);
  return out;
}

}  // namespace fg::scheduler
