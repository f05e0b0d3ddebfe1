#pragma once
// The three-way merge of a local and a cloud shadow document against the two bases stored at
// the end of their last synchronisation, and the update request that brings a document to a
// target document.
//
// Leaf by leaf: a leaf only one side changed since its base takes that side's value; a leaf
// both sides changed takes the owner's value, the cloud's (owner 1) in the desired state and
// the local one (owner 0) in the reported state. Local leaves count as changed when their
// value or their version moved; cloud leaves carry no versions, so only their value counts.
// Wherever the four trees are not all objects (no base yet, a member missing on a side, an
// object against a scalar or an array) the whole subtree is decided at once; arrays are always
// decided whole.
//
// The result shares nodes with the inputs, and its final clean-up (null members removed, and
// objects that became empty by that) also touches the subtrees taken whole from an input:
// callers treat the inputs as used up.
#include <memory>
#include <optional>

#include "commons/error.h"
#include "components/shadowservice/document.h"
#include "components/shadowservice/epoch.h"
#include "components/shadowservice/node.h"
#include "components/shadowservice/operations.h"

namespace fg::components::shadowservice {

// The merged document, with fresh metadata {0, false, 0}; either side of its state may hold no
// tree. Any input may be none (nullptr).
Result<ShadowJSONDoc> SyncDoc(const ShadowJSONDoc* local, const ShadowJSONDoc* cloud,
                              const ShadowJSONDoc* localBase, const ShadowJSONDoc* cloudBase);
Result<std::shared_ptr<rootNode>> SyncRoot(const rootNode* local, const rootNode* cloud,
                                           const rootNode* localBase, const rootNode* cloudBase);
Result<std::shared_ptr<stateNode>> SyncState(const stateNode* local, const stateNode* cloud,
                                             const stateNode* localBase, const stateNode* cloudBase);
// One side of the state. None when local and cloud are both none, whatever the bases hold.
Result<NodePtr> SyncNode(const NodePtr& local, const NodePtr& cloud, const NodePtr& localBase,
                         const NodePtr& cloudBase, DataOwner owner);
// A conflict's winner: local for owner 0, cloud for owner 1, else the plain error
// "Unsupported owner <owner>".
Result<NodePtr> resolveConflict(const NodePtr& local, const NodePtr& cloud, DataOwner owner);

// The request that, applied as an update to current (none: no document yet), turns its state
// into target's. Without a current document: the whole target state, carrying target's version
// when that is not 0. Otherwise the difference of the states (changed and new members set,
// members missing from target as null, arrays whole), no version and no client token; none when
// nothing differs. A target without state gives a request whose state is a null leaf.
Result<std::optional<ShadowRequest>> MakeUpdateRequest(const ShadowJSONDoc* current, const ShadowJSONDoc& target);

}  // namespace fg::components::shadowservice
