#pragma once
// The shadow sync's manager: keeps every listed shadow equal between the local shadow service
// and the device cloud.
//
// Events about a shadow enter that shadow's own queue (128 places); the one sync task takes them,
// in order, one shadow after the other (one event of each shadow in turn, so a busy shadow does
// not hold up the others), and waits for a producer's wake-up when every queue is empty.
// An accepted change whose version directly follows the last agreed base is replayed on the
// other side (playback); anything else leads to a full sync: a three-way merge of both current
// documents against their bases, after which both sides receive what they lack and the new
// bases are stored. A shadow whose sync failed is synchronised again at every tick of the
// retry loop (60 s), which the sync task runs between events, until one of its syncs succeeds.
//
// Queue discipline: producers write only into a shadow's own queue and only while holding that
// shadow's mutex. A guaranteed enqueue that finds the queue full replaces everything queued for
// the shadow with one full-sync event, so no change is lost and nothing grows; a best-effort
// enqueue (the retry loop's) drops its event instead. The retry pass holds its table's lock and
// then a shadow's mutex, never the other way round.
//
// Only the sync task calls the clients and the store, one event at a time.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commons/chan.h"
#include "commons/error.h"
#include "componentruntime/client.h"
#include "components/shadowservice/document.h"
#include "components/shadowsync/book_keeper.h"
#include "components/shadowsync/clients.h"
#include "logging/repeat_limiter.h"

namespace fg::components::shadowsync {

// Where an event comes from.
inline constexpr std::string_view kLocalUpdate = "LocalUpdate";
inline constexpr std::string_view kCloudUpdate = "CloudUpdate";
inline constexpr std::string_view kSubscribe = "Subscribe";
inline constexpr std::string_view kConnect = "Connect";
inline constexpr std::string_view kVersionDiscontinued = "VersionDiscontinued";
inline constexpr std::string_view kRetryFullSync = "RetryFullSync";

inline constexpr std::size_t kQueueSize = 128;
// An accepted document larger than any the shadow services write (their states are at most
// 8 KiB) is queued as a full sync instead: the queues then hold at most this much per event.
inline constexpr std::size_t kMaxQueuedDocument = 32 * 1024;
inline constexpr std::chrono::seconds kRetryInterval{60};

// One event: with an accepted document it is played back, without one (or with an empty one)
// it causes a full sync, whatever its source.
struct SyncEventType {
  std::string ShadowName;
  std::string EventSource;
  std::string ShadowAcceptedDoc;
};

// A thing's queue and the mutex its producers hold.
struct queueEventType {
  queueEventType() : eventChannel(kQueueSize) {}
  commons::Chan<SyncEventType> eventChannel;
  std::mutex mux;
};

// The last sync error of each failed thing.
class errStore {
 public:
  void Update(const std::string& thing, Error err);
  void Delete(const std::string& thing);
  std::vector<std::string> ListAllKeys() const;

 private:
  friend struct Retry;
  std::map<std::string, Error> errMap;
  mutable std::shared_mutex lock;
};

// Retries the failed things every RetryInterval until stopChan (the stop token) fires.
struct Retry {
  std::string ActionName = "sync";
  std::string KeyName = "shadow";
  std::function<Status(const std::string& thing)> RetryFunc;
  std::chrono::nanoseconds RetryInterval = kRetryInterval;
  errStore* pendingRetry = nullptr;

  // Records the thing's error, or forgets the thing after a success.
  void UpdatePendingRetry(const std::string& thing, const Status& result);
  void retryAllErrors();
};

// What the manager works with; Main gives it the real ones.
struct ManagerParts {
  std::shared_ptr<ShadowClient> localShadowClient;
  std::shared_ptr<ShadowClient> cloudShadowClient;
  std::shared_ptr<BookKeeper> store;
  std::chrono::nanoseconds retryInterval = kRetryInterval;
};

class UmbrelSyncManager {
 public:
  // The program's manager: the local client over the component's invoke client (which must
  // outlive the manager), a cloud client without connection (to be replaced before Run), and the
  // process's sync store, which this opens (deleting the rows of unlisted things).
  UmbrelSyncManager(Set shadowsToSync, SyncManagerConfig configuration, componentruntime::Client& client);
  UmbrelSyncManager(Set shadowsToSync, SyncManagerConfig configuration, ManagerParts parts);
  ~UmbrelSyncManager();
  UmbrelSyncManager(const UmbrelSyncManager&) = delete;
  UmbrelSyncManager& operator=(const UmbrelSyncManager&) = delete;

  UmbrelSyncManager& WithCloudShadowClient(std::shared_ptr<ShadowClient> c);
  UmbrelSyncManager& WithLocalShadowClient(std::shared_ptr<ShadowClient> c);
  // The work handler's loop; it returns when the handler stops (SIGTERM).
  void SetListenToLocalShadowUpdatesFunc(std::function<void()> f);
  void ListenToLocalShadowUpdates();

  const SyncManagerConfig& Configuration() const { return configuration; }
  const Set& ShadowsToSync() const { return shadowsToSync; }
  bool IsListed(std::string_view thing) const { return shadowsToSync.find(thing) != shadowsToSync.end(); }
  // The thing's own queue and mutex; null for a thing that is not listed.
  queueEventType* QueueOf(std::string_view thing);

  // Starts the listener and runs the sync task, and returns when the listener returns: the sync
  // task then finishes its event and stops, and the process ends. A cloud call made with the
  // token of Stopping ends at once then, as one that got no answer: a cloud that hangs does not
  // hold the stop.
  void Run();
  std::stop_token Stopping() const { return stopSync_.get_token(); }

  // Producers (see the queue discipline above). The thing must be listed. A document over
  // kMaxQueuedDocument is dropped from the event, which makes it a full sync.
  void enqueueNewSyncEventGuaranteed(const std::string& thing, std::string_view source, std::string doc);
  Status enqueueNewSyncEventBestEffort(const std::string& thing, std::string_view source, std::string doc);
  // Only with the thing's mutex held.
  void drainAndEnqueueFullSync(queueEventType& q, const std::string& thing, std::string_view source);
  // A "Connect" full sync of every listed thing.
  void fullSyncAllShadows();

  // The sync task's steps, one event at a time.
  Status sync(const SyncEventType& event);
  Status playback(const std::string& thing, std::string_view source, std::string_view doc);
  Status fullSync(const std::string& thing, std::string_view source);

  // The sync task: takes events from the things' queues until stopped, with the retry loop's
  // ticks between them.
  void ReactToSyncEvents(std::stop_token st);

 private:
  SyncManagerConfig configuration;
  Set shadowsToSync;
  // A producer's wake-up for the sync task; one slot, since one holds everything it needs.
  commons::Chan<bool> queued{1};
  std::map<std::string, std::unique_ptr<queueEventType>, std::less<>> queueEvents;
  std::shared_ptr<ShadowClient> cloudShadowClient;
  std::shared_ptr<ShadowClient> localShadowClient;
  std::shared_ptr<BookKeeper> store;
  std::chrono::nanoseconds retryInterval;
  std::function<void()> listenToLocalShadowUpdatesFunc;
  errStore pending;
  std::stop_source stopSync_;
  // A function that floods a synced shadow makes every sync fail at will (the shadow service
  // refuses it with 429): those lines are limited.
  logging::RepeatLimiter syncFailedLog_, localReadLog_;
};

// One full sync's decision: the document to bring both sides to, none when nothing is to be done.
struct FullSync {
  const components::shadowservice::ShadowJSONDoc* localDoc = nullptr;
  const components::shadowservice::ShadowJSONDoc* cloudDoc = nullptr;
  const components::shadowservice::ShadowJSONDoc* localBaseDoc = nullptr;
  const components::shadowservice::ShadowJSONDoc* cloudBaseDoc = nullptr;

  Result<std::optional<components::shadowservice::ShadowJSONDoc>> Execute() const;
  // Whether each side's version moved away from its base's (0 for a missing document).
  std::pair<bool, bool> didVectorClockChange() const;
  Result<bool> containsIdenticalShadowState() const;
};

// Brings one side from current to target with one update (none sent when nothing differs) and
// returns that side's new base: the target's state under the version the side gave it, or the
// current document unchanged when nothing had to be sent.
Result<std::optional<components::shadowservice::ShadowJSONDoc>> ProcessShadowUpdate(const components::shadowservice::ShadowJSONDoc* current,
                                                                 const components::shadowservice::ShadowJSONDoc& target,
                                                                 std::string_view thingName, ShadowClient& client);

}  // namespace fg::components::shadowsync
