/*
 * Queues shadow events per thing and handles them one at a time. Producers append under the
 * thing's mutex and leave a wake-up in a one-slot channel; ReactToSyncEvents takes events in turn
 * and gives each to sync, which chooses playback or a full sync by whether a document came along.
 * The outcome goes into the pending table, whose entries a timed pass in the same loop turns back
 * into full-sync events. Stopping starts with the listener: when it returns, Run's stop token ends
 * the loop.
 */
#include "components/shadowsync/manager.h"

#include "commons/task_group.h"
#include "componentruntime/client.h"
#include "components/shadowservice/errors.h"
#include "components/shadowservice/operations.h"
#include "components/shadowsync/logger.h"

namespace fg::components::shadowsync {
namespace {

using logging::NamedErrorString;
using logging::String;

// Shadow documents are user data: failures name their size, never their content.
std::string docForLog(std::string_view doc) { return fmt::format("<{} bytes>", doc.size()); }

}  // namespace

// Keeps just the latest error of a thing, so repeated failures do not grow the table.
void errStore::Update(const std::string& thing, Error err) {
  std::unique_lock l(lock);
  errMap.insert_or_assign(thing, std::move(err));
}

void errStore::Delete(const std::string& thing) {
  std::unique_lock l(lock);
  errMap.erase(thing);
}

std::vector<std::string> errStore::ListAllKeys() const {
  std::shared_lock l(lock);
  std::vector<std::string> keys;
  for (const auto& [k, v] : errMap) keys.push_back(k);
  return keys;
}

void Retry::UpdatePendingRetry(const std::string& thing, const Status& result) {
  if (!result) pendingRetry->Update(thing, result.error());
  else pendingRetry->Delete(thing);
}

// Holds the table's lock for the whole pass, so RetryFunc must not call back into this table.
// Success here means only that RetryFunc succeeded, which for the manager is a queued full sync;
// if that sync fails later, UpdatePendingRetry puts the thing back.
void Retry::retryAllErrors() {
  auto& log = Logger();
  std::unique_lock l(pendingRetry->lock);
  auto& m = pendingRetry->errMap;
  if (!m.empty()) log.Info("Retry {} failed {} events", m.size(), ActionName);
  for (auto it = m.begin(); it != m.end();) {
    if (auto st = RetryFunc(it->first); !st) {
      log.Info("Failed to retry {} for {} '{}' - will attempt again", ActionName, KeyName, it->first);
      ++it;
    } else {
      log.Info("Retrying {} for {} '{}'", ActionName, KeyName, it->first);
      it = m.erase(it);
    }
  }
}

// The things and the configuration are copied, not moved, because other arguments of the same call
// read them too and their evaluation order is unspecified.
UmbrelSyncManager::UmbrelSyncManager(Set things, SyncManagerConfig config, componentruntime::Client& client)
    : UmbrelSyncManager(things, config,
                        ManagerParts{.localShadowClient = std::make_shared<LocalShadowClient>(client, config),
                                     .cloudShadowClient = std::make_shared<CloudShadowClient>(),
                                     .store = GetBookKeeperInstance(things)}) {}

UmbrelSyncManager::UmbrelSyncManager(Set things, SyncManagerConfig config, ManagerParts parts)
    : configuration(std::move(config)),
      shadowsToSync(std::move(things)),
      cloudShadowClient(std::move(parts.cloudShadowClient)),
      localShadowClient(std::move(parts.localShadowClient)),
      store(std::move(parts.store)),
      retryInterval(parts.retryInterval) {
  // Reads the member, as the parameter has been moved from. QueueOf searches this map without a
  // lock, so it must not change once producers run.
  for (const auto& [thing, unused] : shadowsToSync) queueEvents.emplace(thing, std::make_unique<queueEventType>());
}

UmbrelSyncManager::~UmbrelSyncManager() = default;

UmbrelSyncManager& UmbrelSyncManager::WithCloudShadowClient(std::shared_ptr<ShadowClient> c) {
  cloudShadowClient = std::move(c);
  return *this;
}

UmbrelSyncManager& UmbrelSyncManager::WithLocalShadowClient(std::shared_ptr<ShadowClient> c) {
  localShadowClient = std::move(c);
  return *this;
}

void UmbrelSyncManager::SetListenToLocalShadowUpdatesFunc(std::function<void()> f) {
  listenToLocalShadowUpdatesFunc = std::move(f);
}

// Without a function set this returns at once, and Run then stops the sync task straight away.
void UmbrelSyncManager::ListenToLocalShadowUpdates() {
  if (listenToLocalShadowUpdatesFunc) listenToLocalShadowUpdatesFunc();
}

queueEventType* UmbrelSyncManager::QueueOf(std::string_view thing) {
  auto it = queueEvents.find(thing);
  return it == queueEvents.end() ? nullptr : it->second.get();
}

void UmbrelSyncManager::Run() {
  Logger().Infof("Starting local listener");
  commons::TaskGroup listener(commons::TaskGroup::Options{.name = "shadow sync listener"});
  listener.StartOrRun("shadow sync listener", [this](std::stop_token) {
    ListenToLocalShadowUpdates();
    // The work handler has stopped (SIGTERM): nothing new can arrive, so the sync task ends
    // after the event it is working on, whose cloud call (made with this token) ends now.
    stopSync_.request_stop();
  });
  ReactToSyncEvents(stopSync_.get_token());
}

void UmbrelSyncManager::enqueueNewSyncEventGuaranteed(const std::string& thing, std::string_view source,
                                                      std::string doc) {
  queueEventType* q = QueueOf(thing);
  if (!q) return;
  // An empty document is what makes sync choose a full sync.
  if (doc.size() > kMaxQueuedDocument) doc.clear();
  // Held through the drain below, so that no other producer can fill the emptied queue before the
  // full-sync event is in.
  std::lock_guard l(q->mux);
  if (q->eventChannel.TrySend(SyncEventType{thing, std::string(source), std::move(doc)})) {
    (void)queued.TrySend(true);  // a full slot already wakes the sync task
    return;
  }
  Logger().Debug("Queue full for device {}: draining and inserting full sync event", thing);
  drainAndEnqueueFullSync(*q, thing, source);
}

Status UmbrelSyncManager::enqueueNewSyncEventBestEffort(const std::string& thing, std::string_view source,
                                                        std::string doc) {
  queueEventType* q = QueueOf(thing);
  if (!q) return Fail("SyncEvents queue is full");
  std::lock_guard l(q->mux);
  if (!q->eventChannel.TrySend(SyncEventType{thing, std::string(source), std::move(doc)})) {
    return Fail("SyncEvents queue is full");
  }
  (void)queued.TrySend(true);
  return Ok();
}

// With 128 events waiting, a further one leaves the queue holding a single event without a
// document.
void UmbrelSyncManager::drainAndEnqueueFullSync(queueEventType& q, const std::string& thing, std::string_view source) {
  while (q.eventChannel.TryRecv()) {
  }
  // The queue was just emptied and every producer holds the mutex: this finds room.
  (void)q.eventChannel.Send(SyncEventType{thing, std::string(source), {}});
  (void)queued.TrySend(true);
}

void UmbrelSyncManager::fullSyncAllShadows() {
  for (const auto& [thing, unused] : shadowsToSync) enqueueNewSyncEventGuaranteed(thing, kConnect, {});
}

void UmbrelSyncManager::ReactToSyncEvents(std::stop_token st) {
  auto& log = Logger();
  // Best effort suits a retry: when the queue is full the thing stays in the table for the next
  // tick, and queued updates are not thrown away for it.
  Retry retry{.RetryFunc = [this](const std::string& thing) {
                return enqueueNewSyncEventBestEffort(thing, kRetryFullSync, {});
              },
              .RetryInterval = retryInterval,
              .pendingRetry = &pending};
  const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(retryInterval);
  auto nextRetry = std::chrono::steady_clock::now() + every;
  while (!st.stop_requested()) {
    if (const auto now = std::chrono::steady_clock::now(); now >= nextRetry) {
      // A pass that overran skips the ticks it missed, as a ticker does.
      nextRetry += every;
      // With a 60 s interval, a tick due at 100 and the clock at 250, the step above gives 160,
      // still past, so the next tick is set to 310.
      if (nextRetry <= now) nextRetry = now + every;
      retry.retryAllErrors();
    }
    bool took = false;
    for (const auto& [thing, q] : queueEvents) {
      if (st.stop_requested()) return;
      auto event = q->eventChannel.TryRecv();
      if (!event) continue;
      took = true;
      log.Debugf("handling new sync event", String("ShadowName", event->ShadowName),
                 String("EventSource", event->EventSource));
      Status result = sync(*event);
      if (!result) {
        logging::LogLimited(log, syncFailedLog_, logging::LogLevel::Error, "Failed to execute sync operation",
                            String("ShadowName", event->ShadowName), String("EventSource", event->EventSource),
                            String("ShadowAcceptedDoc", docForLog(event->ShadowAcceptedDoc)),
                            NamedErrorString("errorString", result.error()));
      }
      // Also called on success, to clear an older error. A playback that hands over to a full sync
      // counts as success, its follow-up event being already queued.
      retry.UpdatePendingRetry(event->ShadowName, result);
    }
    // Waits only after a round that found every queue empty; a busy loop still passes the retry
    // check above on each round.
    if (took) continue;
    // Every queue was empty when looked at; a producer that came after left its wake-up here.
    (void)queued.RecvFor(nextRetry - std::chrono::steady_clock::now(), st);
  }
}

Status UmbrelSyncManager::sync(const SyncEventType& event) {
  auto& log = Logger();
  if (!IsListed(event.ShadowName)) {
    log.Debugf("Skipping update as it's not in my list to sync", String("thingName", event.ShadowName));
    return Ok();
  }
  log.Debugf("start processing sync event", String("EventSource", event.EventSource));
  if (!event.ShadowAcceptedDoc.empty()) return playback(event.ShadowName, event.EventSource, event.ShadowAcceptedDoc);
  return fullSync(event.ShadowName, event.EventSource);
}

Status UmbrelSyncManager::playback(const std::string& thing, std::string_view source, std::string_view doc) {
  auto bases = store->GetVersionDocs(thing);
  if (!bases) return Fail(bases.error());

  const bool fromCloud = source == kCloudUpdate;
  // Other sources are valid only without a document, in which case sync does not come here.
  if (!fromCloud && source != kLocalUpdate) return Failf("Unsupported event type for playback: {}", source);
  // These references let one path serve both directions: a cloud update compares with the cloud
  // base and writes to the local client, a local update the reverse.
  std::optional<components::shadowservice::ShadowJSONDoc>& sourceBase = fromCloud ? bases->cloud : bases->local;
  std::optional<components::shadowservice::ShadowJSONDoc>& targetStored = fromCloud ? bases->local : bases->cloud;
  ShadowClient& client = fromCloud ? *localShadowClient : *cloudShadowClient;
  components::shadowservice::ShadowJSONDoc targetBase = targetStored ? std::move(*targetStored) : components::shadowservice::ShadowJSONDoc();

  components::shadowservice::ShadowRequest req;
  if (auto st = components::shadowservice::ParseShadowRequestWithState(doc, req); !st) return st;

  if (!sourceBase) {
    enqueueNewSyncEventGuaranteed(thing, kVersionDiscontinued, {});
    return Ok();
  }
  // With a source base at version 7, change 8 is replayed, 9 or more leads to a full sync, and 7
  // or less is dropped.
  const uint32_t next = sourceBase->Version() + 1;  // wraps as the versions do
  if (req.Version() > next) {
    // Changes were missed on the way.
    enqueueNewSyncEventGuaranteed(thing, kVersionDiscontinued, {});
    return Ok();
  }
  // Already part of the bases, such as the echo of the sync's own write to that side.
  if (req.Version() < next) return Ok();

  // The request now carries the target's base version, so that a write made there by someone else
  // can show up as a version conflict, which a full sync then settles.
  req.SetVersion(targetBase.Version());
  auto body = req.Marshal();
  if (!body) return Fail(body.error());
  if (auto sent = client.UpdateShadow(thing, *body); !sent) {
    if (sent.error().Is(components::shadowservice::kVersionConflictError)) {
      enqueueNewSyncEventGuaranteed(thing, kVersionDiscontinued, {});
      return Ok();
    }
    return Fail(sent.error());
  }
  Logger().Debugf("Playback finished");

  // Both bases take the same change, and each version grows by one: the version the side itself
  // gave this change when nobody else wrote in between.
  components::shadowservice::ShadowJSONDoc& localSide = fromCloud ? targetBase : *sourceBase;
  components::shadowservice::ShadowJSONDoc& cloudSide = fromCloud ? *sourceBase : targetBase;
  for (components::shadowservice::ShadowJSONDoc* base : {&localSide, &cloudSide}) {
    if (!base->root) base->root = components::shadowservice::NewEmptyRoot();
    // The bases change only after the target accepted the update, and are stored only once both
    // took it; an error here leaves the store as it was and marks the thing for retry.
    if (auto st = components::shadowservice::UpdateDocWithRequest(*base->root, req); !st) return st;
    base->NewMetadataVersion();
  }
  if (auto st = store->PutBaseDocs(thing, &localSide, &cloudSide); !st) return st;
  Logger().Debugf("Baseline doc updated.");
  return Ok();
}

}  // namespace fg::components::shadowsync
