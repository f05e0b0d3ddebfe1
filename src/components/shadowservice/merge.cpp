/*
 * Merges two shadow documents, each measured against its own base, and derives the update that
 * takes one document to another. The merge narrows from document to root to state, where the
 * desired and reported trees are merged separately, each under its own owner. The decisions fall
 * in a visitor that ForestIterator calls while it walks the four trees in step. An error ends the
 * merge and reaches the caller unchanged. Update requests do not use the merge: they come from the
 * difference of two wrapped roots.
 */
#include "components/shadowservice/merge.h"

#include <utility>
#include <vector>

#include "logging/logging.h"

namespace fg::components::shadowservice {

namespace {

logging::Logger& Logger() { return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar("")); }

// The tree of one side taken into the merge: none for a missing or empty state.
NodePtr sideOf(const stateNode* state, bool desired) {
  if (!state || isEmpty(state)) return nullptr;
  return desired ? state->desiredN.node : state->reportedN.node;
}

// An added or removed node is a change; two present ones changed when their values differ
// (and, with versions, when their leaf versions differ).
Result<bool> changed(const NodePtr& now, const NodePtr& base, bool withVersions) {
  if (!now || !base) return static_cast<bool>(now) != static_cast<bool>(base);
  // The version is looked at first because it shows a rewrite with the same value: 5 at version 3
  // against a base of 5 at version 2 is a change, although compare finds the two equal.
  if (withVersions && now->metadata.version != base->metadata.version) return true;
  auto equal = compare(now, base);
  if (!equal) return Fail(equal.error());
  return !*equal;
}

}  // namespace

// The winner may be none, when the owner's side lacks the member. The walk then leaves the member
// out, so a removal can win a conflict just as a value can.
Result<NodePtr> resolveConflict(const NodePtr& local, const NodePtr& cloud, DataOwner owner) {
  if (owner == kLocalOwner) return local;
  if (owner == kCloudOwner) return cloud;
  return Failf("Unsupported owner {}", owner);
}

Result<NodePtr> SyncNode(const NodePtr& local, const NodePtr& cloud, const NodePtr& localBase,
                         const NodePtr& cloudBase, DataOwner owner) {
  if (!local && !cloud) return NodePtr();
  ForestIterator forest{
      .keepEmptyMap = true,
      .iterateThroughArrayElem = false,
      .yielder = [owner](const std::vector<NodePtr>& n) -> Result<NodePtr> {
        const NodePtr& l = n[0];
        const NodePtr& c = n[1];
        // With both bases 5: local unchanged and cloud 7 gives 7; local 6 and cloud 7 gives 6 for
        // kLocalOwner and 7 for kCloudOwner.
        auto localChanged = changed(l, n[2], true);
        if (!localChanged) return Fail(localChanged.error());
        auto cloudChanged = changed(c, n[3], false);
        if (!cloudChanged) return Fail(cloudChanged.error());
        if (*localChanged && *cloudChanged) {
          Logger().Debug("Conflict found, choosing the value for {}", owner);
          return resolveConflict(l, c, owner);
        }
        if (*cloudChanged) return c;
        if (*localChanged) return l;
        // Neither side moved, yet their values can still differ when the two bases do, so the
        // owner decides here too.
        return resolveConflict(l, c, owner);
      },
  };
  auto merged = forest.iterate({local, cloud, localBase, cloudBase});
  if (!merged) return merged;
  // The tree may be none here, for example when local dropped it and cloud did not change.
  clearNullFieldsCollapse(*merged);
  return merged;
}

Result<std::shared_ptr<stateNode>> SyncState(const stateNode* local, const stateNode* cloud,
                                             const stateNode* localBase, const stateNode* cloudBase) {
  auto side = [&](bool desired, DataOwner owner) {
    return SyncNode(sideOf(local, desired), sideOf(cloud, desired), sideOf(localBase, desired),
                    sideOf(cloudBase, desired), owner);
  };
  auto desired = side(true, kCloudOwner);
  if (!desired) return Fail(desired.error());
  auto reported = side(false, kLocalOwner);
  if (!reported) return Fail(reported.error());
  auto out = std::make_shared<stateNode>();
  out->desiredN.node = std::move(*desired);
  out->reportedN.node = std::move(*reported);
  return out;
}

Result<std::shared_ptr<rootNode>> SyncRoot(const rootNode* local, const rootNode* cloud,
                                           const rootNode* localBase, const rootNode* cloudBase) {
  // A missing root and a root without state both become nullptr, which sideOf turns into no tree.
  auto stateOf = [](const rootNode* r) { return r ? r->stateN.get() : nullptr; };
  auto state = SyncState(stateOf(local), stateOf(cloud), stateOf(localBase), stateOf(cloudBase));
  if (!state) return Fail(state.error());
  auto out = std::make_shared<rootNode>();
  out->stateN = std::move(*state);
  return out;
}

Result<ShadowJSONDoc> SyncDoc(const ShadowJSONDoc* local, const ShadowJSONDoc* cloud,
                              const ShadowJSONDoc* localBase, const ShadowJSONDoc* cloudBase) {
  auto rootOf = [](const ShadowJSONDoc* d) { return d ? d->root.get() : nullptr; };
  auto root = SyncRoot(rootOf(local), rootOf(cloud), rootOf(localBase), rootOf(cloudBase));
  if (!root) return Fail(root.error());
  ShadowJSONDoc out;
  out.WithRootNode(std::move(*root));
  return out;
}

Result<std::optional<ShadowRequest>> MakeUpdateRequest(const ShadowJSONDoc* current, const ShadowJSONDoc& target) {
  if (!current) {
    // Going through text gives the request nodes of its own, shared with no part of target.
    auto bytes = target.Marshal();
    if (!bytes) return Fail(bytes.error());
    ShadowRequest req;
    if (auto st = ParseShadowRequestWithState(*bytes, req); !st) return Fail(st.error());
    return std::optional<ShadowRequest>(std::move(req));
  }
  // The target comes first, since diff gives what must be written onto its second argument. With
  // desired {"a":1} in target and {"a":2,"b":3} in current, the state becomes
  // {"desired":{"a":1,"b":null}}.
  auto difference = diff(Wrap(target.root.get()), Wrap(current->root.get()));
  if (!difference) return Fail(difference.error());
  if (!*difference || !(*difference)->IsObject()) return std::optional<ShadowRequest>();
  auto state = (*difference)->childrenNodesMap->find("state");
  if (state == (*difference)->childrenNodesMap->end() || !state->second) return std::optional<ShadowRequest>();

  ShadowRequest req;
  req.state = state->second;
  if (!req.state->IsObject()) {
    // The target has no state at all: the request clears it.
    req.toClearStateNode = req.state->IsNull();
    return std::optional<ShadowRequest>(std::move(req));
  }
  auto& members = *req.state->childrenNodesMap;
  // A side left as {} sets and removes nothing, so it must not cause a request by itself. A null
  // side stays, because it is what removes that side.
  for (const char* name : {"desired", "reported"}) {
    auto side = members.find(name);
    if (side != members.end() && side->second && side->second->IsObject() && side->second->childrenNodesMap->empty())
      members.erase(side);
  }
  if (members.empty()) return std::optional<ShadowRequest>();
  return std::optional<ShadowRequest>(std::move(req));
}

}  // namespace fg::components::shadowservice
