// The full sync: both current documents and both bases, a three-way merge, the cloud written
// first and then the local side, and the new bases stored.
#include "components/shadowservice/merge.h"
#include "components/shadowsync/logger.h"
#include "components/shadowsync/manager.h"

namespace fg::components::shadowsync {
namespace {

using logging::NamedErrorString;
using logging::String;
using components::shadowservice::ShadowJSONDoc;

uint32_t versionOf(const ShadowJSONDoc* d) { return d ? d->Version() : 0; }
const ShadowJSONDoc* ptr(const std::optional<ShadowJSONDoc>& d) { return d ? &*d : nullptr; }

// The side's current document, none when the side has no shadow.
Result<std::optional<ShadowJSONDoc>> readSide(ShadowClient& client, std::string_view thing) {
  auto reply = client.GetShadow(thing);
  if (!reply) return Fail(reply.error());
  if (!*reply) return std::optional<ShadowJSONDoc>();
  ShadowJSONDoc doc;
  if (auto st = components::shadowservice::ParseShadowJSONDoc(**reply, doc); !st) return Fail(st.error());
  return std::optional<ShadowJSONDoc>(std::move(doc));
}

bool stateIsEmpty(const ShadowJSONDoc& d) { return !d.root || components::shadowservice::isEmpty(d.root.get()); }

}  // namespace

std::pair<bool, bool> FullSync::didVectorClockChange() const {
  return {versionOf(localDoc) != versionOf(localBaseDoc), versionOf(cloudDoc) != versionOf(cloudBaseDoc)};
}

Result<bool> FullSync::containsIdenticalShadowState() const {
  auto local = components::shadowservice::CompareShadowState(localDoc, localBaseDoc);
  if (!local) return Fail(local.error());
  auto cloud = components::shadowservice::CompareShadowState(cloudDoc, cloudBaseDoc);
  if (!cloud) return Fail(cloud.error());
  auto across = components::shadowservice::CompareShadowState(cloudDoc, localDoc);
  return *local && *cloud && across.value_or(false);
}

Result<std::optional<ShadowJSONDoc>> FullSync::Execute() const {
  auto& log = Logger();
  auto [localChanged, cloudChanged] = didVectorClockChange();
  if (!localChanged && !cloudChanged) {
    log.Info("Initial check passed. Checking shadow content");
    auto identical = containsIdenticalShadowState();
    if (!identical) return Fail(identical.error());
    if (*identical) {
      log.Info("Local and cloud shadow content is identical, no sync needed.");
      return std::optional<ShadowJSONDoc>();
    }
    log.Warn("Local and cloud shadow content is NOT identical. Performing sync.");
  }
  // The merge uses its inputs up (shadow/merge.h): it gets copies.
  auto copy = [](const ShadowJSONDoc* d) { return d ? std::optional<ShadowJSONDoc>(d->Clone()) : std::nullopt; };
  if (!localDoc && !localBaseDoc) return copy(cloudDoc);
  if (!cloudDoc && !cloudBaseDoc) return copy(localDoc);
  auto l = copy(localDoc), c = copy(cloudDoc), lb = copy(localBaseDoc), cb = copy(cloudBaseDoc);
  auto merged = components::shadowservice::SyncDoc(ptr(l), ptr(c), ptr(lb), ptr(cb));
  if (!merged) return Fail(Error::Format("Failed to sync with error: {}", merged.error().Message()));
  return std::optional<ShadowJSONDoc>(std::move(*merged));
}

Result<std::optional<ShadowJSONDoc>> ProcessShadowUpdate(const ShadowJSONDoc* current, const ShadowJSONDoc& target,
                                                         std::string_view thingName, ShadowClient& client) {
  std::optional<ShadowJSONDoc> result;
  if (current) result = current->Clone();
  auto req = components::shadowservice::MakeUpdateRequest(current, target);
  if (!req) return Fail(req.error());
  if (!*req || (*req)->IsEmpty()) return result;
  (*req)->SetVersion(versionOf(current));
  auto body = (*req)->Marshal();
  if (!body) return Fail(body.error());
  Logger().Debug("Updating shadow {}", client.Name());
  auto reply = client.UpdateShadow(thingName, *body);
  if (!reply) return Fail(reply.error());
  if (!reply->empty()) {
    ShadowJSONDoc accepted;
    if (auto st = components::shadowservice::ParseShadowJSONDoc(*reply, accepted); !st) return Fail(st.error());
    result = target.Clone();
    result->SetVersion(accepted.Version());
  }
  return result;
}

Status UmbrelSyncManager::fullSync(const std::string& thing, std::string_view source) {
  auto& log = Logger();
  log.Debugf("Fullsync", String("EventSource", source), String("thingName", thing));

  log.Debug("Getting local copy");
  auto local = readSide(*localShadowClient, thing);
  if (!local) {
    logging::LogLimitedText(log, localReadLog_, logging::LogLevel::Warn, "{}", local.error().Message());
    return Fail(local.error());
  }
  log.Debug("Getting cloud copy");
  auto cloud = readSide(*cloudShadowClient, thing);
  if (!cloud) {
    log.Warnf("Failed to get cloud copy", NamedErrorString("errorString", cloud.error()));
    return Fail(cloud.error());
  }
  auto bases = store->GetVersionDocs(thing);
  if (!bases) return Fail(bases.error());

  // The local shadow went away after the last sync (deleted, or its database replaced). Ending
  // the process would only have it restarted into the same state; the thing is retried instead
  // and the other shadows keep being synchronised.
  if (!*local && bases->local) {
    log.Errorf("Last synchronized shadow conflicts with the missing local shadow.", String("thingName", thing));
    return Fail("Last synchronized shadow conflicts with the missing local shadow");
  }

  FullSync decision{ptr(*local), ptr(*cloud), ptr(bases->local), ptr(bases->cloud)};
  auto merged = decision.Execute();
  if (!merged) return Fail(merged.error());
  if (!*merged) return Ok();

  auto cloudBase = ProcessShadowUpdate(ptr(*cloud), **merged, thing, *cloudShadowClient);
  if (!cloudBase) return Fail(cloudBase.error());
  auto localBase = ProcessShadowUpdate(ptr(*local), **merged, thing, *localShadowClient);
  if (!localBase) return Fail(localBase.error());

  if (*localBase) {
    // The local base as the shadow service stored the change: its own leaf versions and stamps.
    auto req = components::shadowservice::MakeUpdateRequest(ptr(*local), **merged);
    if (!req) return Fail(req.error());
    if (*req && !(*req)->IsEmpty()) {
      auto change = (*req)->BuildShadowDoc();
      if (!change) return Fail(change.error());
      ShadowJSONDoc rebuilt = *local ? (*local)->Clone() : ShadowJSONDoc();
      if (!rebuilt.root || !rebuilt.root->stateN) rebuilt.root = components::shadowservice::NewEmptyRoot();
      components::shadowservice::update(*rebuilt.root->stateN, *change->root->stateN);
      rebuilt.NewMetadataVersion();
      *localBase = std::move(rebuilt);
    }
  }

  // Nothing to agree on: the merged state is empty and one side has no shadow, so there is no
  // pair of bases to store. That is a finished sync, not a failure to retry every minute.
  if ((!*localBase || !*cloudBase) && stateIsEmpty(**merged)) {
    log.Debugf("Shadow synchronization is over.", String("shadowName", thing));
    return Ok();
  }
  if (auto st = store->PutBaseDocs(thing, ptr(*localBase), ptr(*cloudBase)); !st) return st;
  log.Debugf("Shadow synchronization is over.", String("shadowName", thing));
  return Ok();
}

}  // namespace fg::components::shadowsync
