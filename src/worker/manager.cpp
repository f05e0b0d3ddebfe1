/*
 * Keeps the table of function workers and moves each one through its states, from waiting to
 * working and back, until it is released. The maps are guarded by mu_, and the state index, the
 * list of idle workers and the token map are changed along with them so that they agree. Methods
 * ending in Locked expect the caller to hold mu_; the public methods take it, look the worker up
 * and delegate to them. Putting a worker on the idle list can evict another, which is then
 * released while mu_ is still held. NewWorkerManager builds the table and attaches the supervisor,
 * SetUp opens it, and TearDown closes it before releasing the workers.
 */
#include "worker/manager.h"

#include <utility>

#include "commons/task_group.h"
#include "dir/dir_library.h"
#include "logging/logging.h"
#include "logging/task_report.h"
#include "worker/manager_internal.h"
#include "worker/supervisor.h"
#include "worker/worker_records.h"

namespace fg::worker {

namespace {

logging::Logger& logger() { return logging::GetLogger("runtime"); }

// The shared answer for an id the table does not hold; the release path adds the kWorkerGone tag
// to it.
Error invalidWorkerId(const std::string& workerId) { return Error::Format("invalid workerId provided {}", workerId); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

Result<std::shared_ptr<WorkerManager>> NewWorkerManager(WorkerManagerDeps d) {
  if (!d.dirs) return Fail("the directory layout is not set");
  // Comes before the agent and the table are made, so that what it clears stems from an earlier
  // run and not from this one. A failure ends the construction.
  if (auto st = CleanUpEarlierRun(*d.dirs); !st) return Fail(st.error());
  const std::string infoDir = d.dirs->WorkerProcessInfoDir();

  const int maxConcurrentLimit = d.maxConcurrentLimit.value_or(25);
  const int lruSize = d.lruSize.value_or(25);
  // Equal values pass, so the two defaults of 25 are accepted. A limit of 10 with lruSize left
  // unset is refused, because 10 is less than the default of 25.
  if (maxConcurrentLimit < lruSize)
    return Failf("invalid configuration, max workers {} must not be less than LRU size {}", maxConcurrentLimit,
                 lruSize);

  auto agent = newLocalPersistenceAgent(infoDir);
  if (!agent) return Fail(Error::Wrap("unable to create worker process information persistence agent", agent.error()));

  // Counted here because the registry is moved into deps a few lines below.
  const std::size_t pinned = d.registry->GetLumos(registry::kAllPriority, registry::kPinned).size();

  workerManager::Deps deps;
  deps.registry = std::move(d.registry);
  deps.processFactory = std::move(d.processFactory);
  deps.reaper = std::move(d.reaper);
  // A record the disk had no room for is written once it has: the clean-up after a killed daemon
  // knows a worker by its record alone.
  deps.agent = newRetryingPersistenceAgent(std::move(*agent), d.clock ? *d.clock : commons::RealClock());
  // Copied, not moved: the supervisor is given the same callback further down.
  deps.lifecycleStop = d.lifecycleStop;
  deps.maxConcurrentLimit = maxConcurrentLimit;
  deps.lruSize = lruSize;
  // Room for the on-demand limit plus one slot for each pinned entry of the registry. With a limit
  // of 25 and 3 pinned entries the channel holds 28 ids before a send has to wait for a reader.
  deps.startingChannelCapacity = static_cast<std::size_t>(maxConcurrentLimit) + pinned;
  deps.clock = d.clock;
  auto manager = std::make_shared<workerManager>(std::move(deps));
  SupervisorDeps supervisorDeps;
  supervisorDeps.lifecycleStop = std::move(d.lifecycleStop);
  supervisorDeps.sendTelemetryEvent = std::move(d.sendTelemetryEvent);
  supervisorDeps.clock = d.clock;
  // The supervisor needs a reference to the finished manager, so it cannot be passed in through
  // deps. releaseSteps uses supervisor_ without checking it, so it has to be set before the
  // manager is handed out.
  manager->setSupervisor(NewSupervisor(*manager, std::move(supervisorDeps)));
  return std::shared_ptr<WorkerManager>(manager);
}

// Another implementation of WorkerManager has no task group to wait for here, so it counts as
// finished at once.
bool WaitForWorkerTasks(WorkerManager& manager, std::chrono::milliseconds timeout) {
  auto* m = dynamic_cast<workerManager*>(&manager);
  return m ? m->WaitForTasks(timeout) : true;
}

// The eviction callback captures this and runs inside freeWorkersLRU_.Put. The callers of Put in
// this file hold mu_ exclusively, which is why onEvict goes to the release variant that does not
// lock.
workerManager::workerManager(Deps d)
    : maxNonPinnedWorkersCount_(d.maxConcurrentLimit),
      freeWorkersLRU_(static_cast<std::size_t>(d.lruSize), [this](const std::string& id) { onEvict(id); }),
      registry_(std::move(d.registry)),
      processFactory_(std::move(d.processFactory)),
      agent_(std::move(d.agent)),
      startingWorkerChannel_(std::make_shared<commons::Chan<std::string>>(d.startingChannelCapacity)),
      reaper_(std::move(d.reaper)),
      lifecycleStop_(std::move(d.lifecycleStop)),
      clock_(d.clock ? *d.clock : commons::RealClock()),
      tasks_(commons::TaskGroup::Options{.name = "a worker task", .report = logging::TaskReport(logger())}) {
  // The counters are created up front so that RestartCount and checkOutLocked can use find under a
  // shared restartsMu_ without inserting into the map.
  restarts_[RestartReason::StartupTimeout];
  restarts_[RestartReason::WorkItemTimeout];
  restarts_[RestartReason::Killed];
}

workerManager::~workerManager() {
  // The supervising tasks call back into this table: end them while it is whole.
  supervisor_.reset();
}

// ---------------------------------------------------------------------------------------------
// State index

workerManager::StateIndex::StateIndex() {
  // Only the outer entry of each listed state is made here. A state not listed gets its entry when
  // change or add first uses it, and the lookups accept a missing one.
  for (auto s : {WorkerState::Starting, WorkerState::Waiting, WorkerState::Working, WorkerState::Initialized,
                 WorkerState::FailedInitialization, WorkerState::Terminated})
    index_[s];
}

// Files the worker under the state it has at this moment. remove and change find it again through
// its current state, so while a worker is indexed its state must be changed through change;
// otherwise a stale entry stays behind under the old state.
void workerManager::StateIndex::add(const Proxy& p) {
  std::unique_lock lk(workersMu_);
  index_[p->State()][p->FunctionConfig().FunctionZrn].insert(p);
}

// Does nothing for a worker that is not indexed, for example one that take has already handed out.
// The function's set is kept even when it becomes empty.
void workerManager::StateIndex::remove(const Proxy& p) {
  std::unique_lock lk(workersMu_);
  auto s = index_.find(p->State());
  if (s == index_.end()) return;
  auto f = s->second.find(p->FunctionConfig().FunctionZrn);
  if (f == s->second.end()) return;
  f->second.erase(p);
}

// Also serves a worker that take removed from the index: the erase finds nothing and the insert
// lists it again under the new state.
void workerManager::StateIndex::change(const Proxy& p, WorkerState st) {
  std::unique_lock lk(workersMu_);
  const std::string& zrn = p->FunctionConfig().FunctionZrn;
  if (auto s = index_.find(p->State()); s != index_.end()) {
    if (auto f = s->second.find(zrn); f != s->second.end()) f->second.erase(p);
  }
  // Must follow the erase, which finds the old set through the state the proxy still has.
  p->updateState(st);
  index_[st][zrn].insert(p);
}

// Returns a copy, so the caller can walk it without the lock; the workers in it may have changed
// state by then.
std::vector<workerManager::Proxy> workerManager::StateIndex::list(WorkerState st, const std::string& zrn) const {
  std::shared_lock lk(workersMu_);
  auto s = index_.find(st);
  if (s == index_.end()) return {};
  auto f = s->second.find(zrn);
  if (f == s->second.end()) return {};
  return {f->second.begin(), f->second.end()};
}

std::vector<workerManager::Proxy> workerManager::StateIndex::list(WorkerState st) const {
  std::shared_lock lk(workersMu_);
  std::vector<Proxy> out;
  auto s = index_.find(st);
  if (s == index_.end()) return out;
  for (const auto& [zrn, set] : s->second) out.insert(out.end(), set.begin(), set.end());
  return out;
}

// Picks whichever worker the unordered set yields first, not the one idle longest. The worker's
// own state stays as it was, so until the next change it has the state but is not listed under it.
workerManager::Proxy workerManager::StateIndex::take(WorkerState st, const std::string& zrn) {
  std::unique_lock lk(workersMu_);
  auto s = index_.find(st);
  if (s == index_.end()) return nullptr;
  auto f = s->second.find(zrn);
  if (f == s->second.end() || f->second.empty()) return nullptr;
  // Copied before the erase, which destroys the set's own reference.
  Proxy p = *f->second.begin();
  f->second.erase(f->second.begin());
  return p;
}

// ---------------------------------------------------------------------------------------------
// Table operations with mu_ held by the caller

workerManager::Proxy workerManager::findLocked(const std::string& workerId) const {
  auto it = allWorkers_.find(workerId);
  return it == allWorkers_.end() ? nullptr : it->second.proxy;
}

// Also false for an id the table does not hold, so such an id does not reach the idle list.
bool workerManager::isNonPinnedLocked(const std::string& workerId) const { return nonPinnedWorkers_.contains(workerId); }

void workerManager::addWorkerLocked(const Proxy& p, std::shared_ptr<commons::Chan<int>> startSettled) {
  const std::string id = p->WorkerId();
  // Replaces an entry already held under the id. A release still working on the former proxy
  // notices this by comparing pointers before it removes anything.
  allWorkers_[id] = Entry{p, std::move(startSettled)};
  stateToWorkers_.add(p);
  if (!p->FunctionConfig().Pinned) nonPinnedWorkers_[id] = p;
  tokens_[p->getToken()] = id;
}

void workerManager::changeStateLocked(const Proxy& p, WorkerState s) {
  // A released worker stays released.
  if (p->State() == WorkerState::Terminated) return;
  stateToWorkers_.change(p, s);
}

// Wakes the reservations waiting for this worker's initialisation and drops their queues, so a
// later call for the same id finds nothing to settle. TrySend is used because mu_ is held and must
// not be kept waiting; its result is ignored because a time-out may have settled the queue first.
void workerManager::settleInitQueuesLocked(const std::string& workerId, WorkerState state) {
  auto it = channelsToNotifyOnInitialization_.find(workerId);
  if (it == channelsToNotifyOnInitialization_.end()) return;
  for (auto& q : it->second) {
    (void)q->TrySend(InitSettled{.timedOut = false, .state = state});
    q->Close();
  }
  channelsToNotifyOnInitialization_.erase(it);
}

void workerManager::removeWorkerLocked(const std::string& workerId) {
  logger().Debugf("Removing worker.", logging::String("workerId", workerId));
  auto it = allWorkers_.find(workerId);
  if (it == allWorkers_.end()) return;
  // Keeps the proxy alive past the erase of its entry; the index, token and queue steps below
  // still need it.
  Proxy p = it->second.proxy;
  allWorkers_.erase(it);
  stateToWorkers_.remove(p);
  nonPinnedWorkers_.erase(workerId);
  // The token goes only if it still leads to this id.
  if (auto t = tokens_.find(p->getToken()); t != tokens_.end() && t->second == workerId) tokens_.erase(t);
  initializationFailedWorkers_.erase(workerId);
  // After a release the state passed on is Terminated, so a reservation still waiting for
  // initialisation learns of it now instead of at its time-out.
  settleInitQueuesLocked(workerId, p->State());
}

// Takes the worker out of both the index and the idle list, so it can be neither handed out twice
// nor evicted before it is checked in. Its state remains Waiting, which is what checkInLocked
// requires. Null when the function has no idle worker.
workerManager::Proxy workerManager::takeFreeWorkerLocked(const std::string& functionZrn) {
  Proxy p = stateToWorkers_.take(WorkerState::Waiting, functionZrn);
  if (p) freeWorkersLRU_.Remove(p->WorkerId());
  return p;
}

// ---------------------------------------------------------------------------------------------
// Open and close

Status workerManager::SetUp() {
  std::unique_lock lk(workersAllowedMu_);
  logger().Debugf("Setup worker manager.");
  // A stop source that has fired cannot be used again, so reopening needs a new one. Calling SetUp
  // on an open table keeps the current source, and the tokens already given out still react to the
  // next TearDown.
  if (!workersAllowed_) closing_ = std::stop_source();
  workersAllowed_ = true;
  return Ok();
}

void workerManager::TearDown() {
  {
    // Held for this block only: the lock order lets nothing else be taken under workersAllowedMu_,
    // and ListWorkers below takes mu_.
    std::unique_lock lk(workersAllowedMu_);
    logger().Debugf("Teardown worker manager.");
    workersAllowed_ = false;
    closing_.request_stop();
  }
  // From here on a reservation step, which checks again under mu_, starts nothing: every worker
  // that a step made is in the table before this list is taken.
  logger().Infof("Stopping all workers.");
  const auto workers = ListWorkers();
  // All released at once, and all released before this returns.
  commons::TaskGroup releases(commons::TaskGroup::Options{.report = logging::TaskReport(logger())});
  // A release that fails is logged and does not hold up the others.
  for (const auto& w : workers) {
    // Without a thread of its own the release runs here, one after the other.
    releases.StartOrRun("releasing worker " + w->WorkerId(), [this, id = w->WorkerId()](std::stop_token) {
      if (auto st = ReleaseWorker(id); !st)
        logger().Errorf("runtime stop error: unable to release worker.", logging::String("workerId", id),
                     logging::NamedErrorString("errorString", st.error()));
    });
  }
  // The release tasks carry a bare this pointer, so they have to end within this call.
  releases.Wait();
}

std::stop_token workerManager::Closing() {
  std::shared_lock lk(workersAllowedMu_);
  // Closed already: a token that has fired.
  return closing_.get_token();
}

bool workerManager::workersAllowed() {
  std::shared_lock lk(workersAllowedMu_);
  return workersAllowed_;
}

// The flag and the token are read in one section, so a TearDown that comes between the check and
// the sleep still ends the sleep. The lock is dropped before sleeping because TearDown needs it
// exclusively to request the stop. The second check catches a close that came as the sleep ran
// out.
bool workerManager::backOff(commons::Duration d) {
  std::stop_token closing;
  {
    std::shared_lock lk(workersAllowedMu_);
    if (!workersAllowed_) return false;
    closing = closing_.get_token();
  }
  return clock_.Sleep(d, closing) && workersAllowed();
}

// ---------------------------------------------------------------------------------------------
// Queries

std::shared_ptr<WorkerProxy> workerManager::GetWorker(const std::string& workerId) {
  std::shared_lock lk(mu_);
  return findLocked(workerId);
}

// Gives the id of the worker the token belongs to. A token stops being accepted when its worker is
// removed from the table.
std::optional<std::string> workerManager::IsAuthenticated(const std::string& token) {
  std::shared_lock lk(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::shared_ptr<WorkerProxy>> workerManager::ListWorkers() {
  std::shared_lock lk(mu_);
  std::vector<std::shared_ptr<WorkerProxy>> out;
  out.reserve(allWorkers_.size());
  for (const auto& [id, e] : allWorkers_) out.push_back(e.proxy);
  return out;
}

std::vector<std::shared_ptr<WorkerProxy>> workerManager::ListWorkersWithState(const std::string& functionZrn,
                                                                              WorkerState state) {
  std::shared_lock lk(mu_);
  auto ps = stateToWorkers_.list(state, functionZrn);
  return {ps.begin(), ps.end()};
}

// A worker already handed out by FindFreeWorker is missing here although its state still reads
// Waiting, because it has left the index.
std::vector<std::shared_ptr<WorkerProxy>> workerManager::ListZrnToFreeWorkers() {
  std::shared_lock lk(mu_);
  auto ps = stateToWorkers_.list(WorkerState::Waiting);
  return {ps.begin(), ps.end()};
}

// Relies on the list's own lock, not mu_, so the result may differ from the table by a moment.
// Idle pinned workers do not appear, as only on-demand ones are put on the list.
std::vector<std::string> workerManager::ListFreeLRU() { return freeWorkersLRU_.List(); }

Result<std::shared_ptr<WorkerProxy>> workerManager::FindFreeWorker(const std::string& functionZrn) {
  // Exclusive, since finding the worker also removes it; two callers cannot receive the same one.
  std::unique_lock lk(mu_);
  if (Proxy p = takeFreeWorkerLocked(functionZrn)) return std::shared_ptr<WorkerProxy>(p);
  return Failf("no free workers for {}", functionZrn);
}

// Judged by the current state alone: a worker that is Starting, FailedInitialization or Terminated
// gives false, while an unknown id gives an error.
Result<bool> workerManager::IsWorkerInitialized(const std::string& workerId) {
  std::shared_lock lk(mu_);
  Proxy p = findLocked(workerId);
  if (!p) return Fail(invalidWorkerId(workerId));
  const WorkerState s = p->State();
  return s == WorkerState::Initialized || s == WorkerState::Waiting || s == WorkerState::Working;
}

std::shared_ptr<commons::Chan<std::string>> workerManager::StartingWorkerChannel() { return startingWorkerChannel_; }

bool workerManager::OnStartingWorker(std::function<void(const std::string&)> handler) {
  // An empty handler becomes a null pointer, which sends later announcements to the channel again.
  auto h = handler ? std::make_shared<const std::function<void(const std::string&)>>(std::move(handler)) : nullptr;
  std::lock_guard lk(startingMu_);
  onStarting_ = std::move(h);
  return true;
}

// Must be called without mu_: the send may wait for room in the channel, and the reader that makes
// room looks workers up in the table.
void workerManager::announceStarting(const std::string& workerId) {
  std::shared_ptr<const std::function<void(const std::string&)>> h;
  {
    std::lock_guard lk(startingMu_);
    // Copying the pointer lets the handler run outside startingMu_ and keeps it alive even if
    // OnStartingWorker replaces it meanwhile.
    h = onStarting_;
  }
  if (h) return (*h)(workerId);
  startingWorkerChannel_->Send(workerId);
}

int64_t workerManager::RestartCount(const std::string& workerId, RestartReason reason) {
  std::shared_lock lk(restartsMu_);
  auto it = restarts_.find(reason);
  return it == restarts_.end() ? 0 : it->second.Value(workerId);
}

// ---------------------------------------------------------------------------------------------
// State changes: each is checked and made in one exclusive section, so two racing changes of
// one worker never both pass their check against the same old state.

Status workerManager::makeAvailableLocked(const std::string& workerId, const Proxy& p, bool& resetStartups) {
  if (!p) return Fail(invalidWorkerId(workerId));
  const WorkerState s = p->State();
  if (s == WorkerState::Waiting) return Ok();
  if (s == WorkerState::Working) return Failf("cannot make worker {} available when currently working", workerId);
  if (s == WorkerState::Terminated || s == WorkerState::NotStarted)
    return Failf("invalid state [{}] for worker [{}] to make available", s, workerId);
  // Reached from Starting, Initialized and FailedInitialization. The state is changed before the
  // Put below, so the index is already right if that Put evicts.
  changeStateLocked(p, WorkerState::Waiting);
  // May release another worker before it returns: with lruSize 2 and two workers on the list,
  // adding a third pushes one out through onEvict, still under mu_.
  if (isNonPinnedLocked(workerId)) freeWorkersLRU_.Put(workerId);
  resetStartups = true;
  return Ok();
}

Status workerManager::MakeAvailable(const std::string& workerId) {
  bool resetStartups = false;
  {
    std::unique_lock lk(mu_);
    if (Status st = makeAvailableLocked(workerId, findLocked(workerId), resetStartups); !st) return st;
  }
  // A worker already waiting has had its count reset when it first became available.
  if (resetStartups) resetRestartCount(workerId, RestartReason::StartupTimeout);
  return Ok();
}

// Lookup and change share one section, so the proxy returned is the very one made available, even
// if a restart puts another under the same id right afterwards.
Result<std::shared_ptr<WorkerProxy>> workerManager::MakeAvailableAndGet(const std::string& workerId) {
  bool resetStartups = false;
  Proxy p;
  {
    std::unique_lock lk(mu_);
    p = findLocked(workerId);
    if (Status st = makeAvailableLocked(workerId, p, resetStartups); !st) return Fail(std::move(st.error()));
  }
  if (resetStartups) resetRestartCount(workerId, RestartReason::StartupTimeout);
  return std::shared_ptr<WorkerProxy>(std::move(p));
}

// Only Waiting leads to Working. This also completes the hand-over of a worker from
// takeFreeWorkerLocked, which the state change puts back into the index.
Status workerManager::checkInLocked(const std::string& workerId, const Proxy& p) {
  if (!p) return Fail(invalidWorkerId(workerId));
  const WorkerState s = p->State();
  if (s != WorkerState::Waiting) return Failf("invalid state [{}] for worker [{}] to check in", s, workerId);
  changeStateLocked(p, WorkerState::Working);
  // A worker left on the idle list could be evicted in the middle of its work item.
  if (isNonPinnedLocked(workerId)) freeWorkersLRU_.Remove(workerId);
  return Ok();
}

Status workerManager::CheckIn(const std::string& workerId) {
  std::unique_lock lk(mu_);
  return checkInLocked(workerId, findLocked(workerId));
}

Status workerManager::CheckInInstance(const std::shared_ptr<WorkerProxy>& worker) {
  if (!worker) return Fail("no worker to check in");
  const std::string workerId = worker->WorkerId();
  std::unique_lock lk(mu_);
  Proxy p = findLocked(workerId);
  // An id no longer in the table gives a null p, which differs from worker as well, so both a
  // vanished and a replaced worker are reported as gone.
  if (p != worker) return Fail(WorkerGone(workerId));
  return checkInLocked(workerId, p);
}

Status workerManager::checkOutLocked(const std::string& workerId, const Proxy& p) {
  if (!p) return Fail(invalidWorkerId(workerId));
  const WorkerState s = p->State();
  if (s != WorkerState::Working) return Failf("invalid state [{}] for worker [{}] to check out", s, workerId);
  // A completed work item ends a run of time-outs and kills, and the spacing of restarts.
  {
    // Shared is enough because the map keeps its shape and only a counter's value changes.
    // StartupTimeout is left out here: it is reset when a worker first becomes available.
    std::shared_lock rl(restartsMu_);
    for (RestartReason r : {RestartReason::WorkItemTimeout, RestartReason::Killed}) {
      if (auto it = restarts_.find(r); it != restarts_.end()) it->second.Reset(workerId);
    }
  }
  {
    std::lock_guard rl(runsMu_);
    restartRuns_.erase(workerId);
  }
  changeStateLocked(p, WorkerState::Waiting);
  if (isNonPinnedLocked(workerId)) freeWorkersLRU_.Put(workerId);
  return Ok();
}

Status workerManager::CheckOut(const std::string& workerId) {
  std::unique_lock lk(mu_);
  return checkOutLocked(workerId, findLocked(workerId));
}

// The flag tells an unknown worker from a refused check-out: an unknown id gives false with an
// error, a known worker that is not Working gives true with an error.
std::pair<bool, Status> workerManager::FindAndCheckOut(const std::string& workerId) {
  std::unique_lock lk(mu_);
  Proxy p = findLocked(workerId);
  return {p != nullptr, checkOutLocked(workerId, p)};
}

Status workerManager::MarkWorkerInitialized(const std::string& workerId, bool success, const std::string& response) {
  logger().Debugf("Mark worker as initialized.", logging::String("workerId", workerId), logging::Bool("status", success),
               logging::String("response", response));
  std::unique_lock lk(mu_);
  Proxy p = findLocked(workerId);
  if (!p) return Fail(invalidWorkerId(workerId));
  const WorkerState s = p->State();
  // The first report decides. Once a worker has left Starting for one of the states below, a
  // repeated or contradicting report returns success and changes nothing.
  switch (s) {
    case WorkerState::Working:
    case WorkerState::Waiting:
    case WorkerState::Initialized:
    case WorkerState::FailedInitialization:
      return Ok();
    case WorkerState::Starting:
      break;
    default:
      return Failf("workerId {} with state {} is not in Starting state", workerId, s);
  }
  if (success) {
    changeStateLocked(p, WorkerState::Initialized);
  } else {
    changeStateLocked(p, WorkerState::FailedInitialization);
    // Stored before the queues are settled, so the response is in place when a waiting reservation
    // wakes. It is kept until the worker is removed.
    initializationFailedWorkers_[workerId] = response;
  }
  settleInitQueuesLocked(workerId, p->State());
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// Release

Status workerManager::releaseSteps(const std::string& workerId, const Proxy& p, bool locked, WorkerState* stateBefore) {
  // Supervision ends before the process does, so that the exit caused by destroy is not handled as
  // an unexpected one. A failure here leaves the process and the table entry untouched.
  if (auto st = supervisor_->Deregister(workerId); !st)
    return Fail(Error::WithCause(fmt::format("unable to deregister [{}]: {}", workerId, st.error().Message()), st.error()));
  if (auto st = p->destroy(); !st) {
    Error failed = Error::WithCause(fmt::format("failed to stop process [{}]: {}", workerId, st.error().Message()), st.error());
    // The process outlived the destroy's wait: its supervisor takes its exit again, and handles
    // it as an unexpected one whenever it comes, so that the table follows the process's end.
    if (supervisor_->Reinstate(workerId)) return Fail(failed.Tagged(kWorkerOutlivedRelease, workerId));
    // Its exit has come meanwhile: with the process gone, the destroy can finish.
    if (auto again = p->destroy(); !again)
      return Fail(Error::WithCause(fmt::format("failed to stop process [{}]: {}", workerId, again.error().Message()),
                                   again.error()));
  }
  {
    // Locks only for callers that do not hold mu_ yet. An eviction arrives with it held, and
    // taking it again on the same thread would deadlock.
    std::unique_lock<std::shared_mutex> lk(mu_, std::defer_lock);
    if (!locked) lk.lock();
    *stateBefore = p->State();
    // Done before the record is deleted: if that deletion fails, the worker stays in the table as
    // Terminated and is no longer offered as free.
    changeStateLocked(p, WorkerState::Terminated);
  }
  if (auto st = agent_->deleteRecord(workerId); !st)
    return Fail(Error::WithCause(fmt::format("unable to delete worker state info. {}", st.error().Message()), st.error()));
  {
    // When locked is false, mu_ was free since the previous section, so the table has to be
    // consulted again.
    std::unique_lock<std::shared_mutex> lk(mu_, std::defer_lock);
    if (!locked) lk.lock();
    // A worker released while another took its id (a restart) leaves the newer one alone.
    if (findLocked(workerId) == p) removeWorkerLocked(workerId);
  }
  return Ok();
}

Status workerManager::ReleaseWorker(const std::string& workerId) { return release(workerId, nullptr); }

Status workerManager::ReleaseInstance(const std::shared_ptr<WorkerProxy>& worker) {
  if (!worker) return Fail("no worker to release");
  return release(worker->WorkerId(), worker.get());
}

// Claims the id, finds the entry, waits for the start to settle, checks the entry again and then
// runs releaseSteps. With an instance given, a different worker under the same id is left alone
// and WorkerGone is returned.
Status workerManager::release(const std::string& workerId, const WorkerProxy* instance) {
  logger().Debugf("Release worker.", logging::String("workerId", workerId));
  // Whatever another release of the id is releasing, the instance is on its way out, or gone.
  // Either way whoever releases it (or released it) decides what follows: WorkerGone.
  if (!releasingWorkersMap_.Add(workerId)) {
    return Fail(instance ? WorkerGone(workerId)
                         : Error::Format("already releasing worker [{}]", workerId).Tagged(kWorkerGone, workerId));
  }
  // Gives the claim on the id back on each return below. It is declared after the successful Add,
  // so a refused call does not drop the claim of the release that holds it.
  struct Done {
    commons::Set<std::string>& set;
    const std::string& id;
    ~Done() { set.Remove(id); }
  } done{releasingWorkersMap_, workerId};
  const auto notHeld = [&] {
    return instance ? WorkerGone(workerId) : invalidWorkerId(workerId).Tagged(kWorkerGone, workerId);
  };

  // A copy, so the proxy and its latch outlive the lock. The wait on the latch happens without
  // mu_, which the start task may need before it can settle.
  Entry e;
  {
    std::shared_lock lk(mu_);
    auto it = allWorkers_.find(workerId);
    if (it == allWorkers_.end()) return Fail(notHeld());
    if (instance && it->second.proxy.get() != instance) return Fail(notHeld());
    e = it->second;
  }
  // Until its start task has registered it for supervision (or given up), a worker cannot be
  // deregistered; wait for that rather than leave a running worker behind.
  e.startSettled->Recv();
  {
    // The table was open to others during the wait: a failed start may have removed the worker, or
    // another may have taken its id.
    std::shared_lock lk(mu_);
    if (findLocked(workerId) != e.proxy) return Fail(notHeld());
  }
  WorkerState before = WorkerState::Starting;
  if (auto st = releaseSteps(workerId, e.proxy, false, &before); !st) return st;
  // Uses the state noted before the release, since the proxy itself now reads Terminated.
  if (!e.proxy->FunctionConfig().Pinned && before == WorkerState::Waiting) freeWorkersLRU_.Remove(workerId);
  return Ok();
}

// The release for callers that hold mu_ exclusively, as an eviction does; the table stays locked
// until the process has been stopped. Unlike release, it does not wait for the start to settle,
// because the start task could be waiting for mu_.
Status workerManager::internalReleaseWorker(const std::string& workerId) {
  Proxy p = findLocked(workerId);
  if (!p) return Fail(invalidWorkerId(workerId));
  // A worker whose release is already under way needs no second one.
  if (!releasingWorkersMap_.Add(workerId)) return Ok();
  WorkerState before = WorkerState::Starting;
  auto st = releaseSteps(workerId, p, true, &before);
  releasingWorkersMap_.Remove(workerId);
  return st;
}

// A failure is only logged: the Put that caused the eviction concerns another worker, whose own
// change still succeeds.
void workerManager::onEvict(const std::string& workerId) {
  logger().Debugf("Evicting worker.", logging::String("workerId", workerId));
  if (auto st = internalReleaseWorker(workerId); !st)
    logger().Errorf("Failed on internal release worker.", logging::String("workerId", workerId),
                 logging::NamedErrorString("errorString", st.error()));
}

// ---------------------------------------------------------------------------------------------
// Tasks

Status workerManager::spawn(const std::string& what, std::function<void()> fn) {
  // The captured shared pointer keeps the manager alive until fn has returned. The stop token is
  // not passed on, so fn has to notice a closing table by itself.
  return tasks_.Start(what, [self = shared_from_this(), fn = std::move(fn)](std::stop_token) { fn(); });
}

// Covers the tasks started through spawn; TearDown uses a group of its own and waits for it before
// returning.
bool workerManager::WaitForTasks(std::chrono::milliseconds timeout) { return tasks_.WaitFor(timeout); }

}  // namespace fg::worker
