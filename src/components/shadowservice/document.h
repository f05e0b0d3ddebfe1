#pragma once
// A shadow document: a "reported" and a "desired" node tree (shadow/node.h) with the document
// version (occVersion) and a deleted flag, and the JSON forms it is written in and read from.
//
// Forms of a document (members in byte order; "state" left out when the root has no state;
// "metadata" holds the leaf timestamps and "fgFlv" the leaf versions of the non-empty sides):
//   external   Wrap, Marshal, String        "state"; "version" and "metadata" only when
//                                           occVersion is not 0
//   +delta     WrapIncludeDelta             the same, "state" also holding "delta" (desired
//                                           minus reported) when that is not empty
//   internal   WrapIncludeInternalStates,   "state", "version" (always), "isDeleted",
//              InternalMarshal              "metadata", "fgFlv": what the store keeps
//   sync       SyncManagerString            "state", "version", "metadata", "fgFlv"
//   state-only Marshal(rootNode)            "state": what the size limit measures
// A state writes "reported" and "desired" each only when that side is not empty.
//
// ParseShadowJSONDoc reads every one of these forms that carries "version".
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "components/shadowservice/node.h"

namespace fg::components::shadowservice {

// The size limit of a document's state-only form, in bytes.
inline constexpr size_t kMaxDocumentSize = 8192;

// One side of a state ("reported" or "desired") and its tree. A state built from a request or
// by the three-way merge may hold no tree, which counts as empty.
struct stateChildNode {
  std::string nodeName;
  NodePtr node;
};

struct stateNode {
  stateChildNode reportedN{"reported", nullptr};
  stateChildNode desiredN{"desired", nullptr};
};

struct rootNode {
  std::shared_ptr<stateNode> stateN;  // none after a deletion
};

struct DocMetadata {
  uint32_t occVersion = 0;  // 0: never stored, or deleted
  bool isDeleted = false;
  int64_t timestamp = 0;    // never set, written nowhere
};

// A state with fresh empty reported and desired trees.
std::shared_ptr<stateNode> NewEmptyState();
std::shared_ptr<rootNode> NewEmptyRoot();

bool isEmpty(const stateChildNode& side);
bool isEmpty(const stateNode* state);
bool isEmpty(const rootNode* root);

// The state as {"desired":...,"reported":...}, each side only when not empty.
NodePtr wrap(const stateNode* state);
// The state plus "delta": subtract(desired, reported) when not empty (a failing subtraction
// leaves "delta" out).
NodePtr wrapIncludeDelta(const stateNode* state);
// The timestamp (version) trees of the non-empty sides; {} for no state.
NodePtr wrapTimestamp(const stateNode* state);
NodePtr wrapNodeVersion(const stateNode* state);
// Applies other's sides to state, reported first: a side of other that has a tree is cloned
// and update()d into state's (which must have one); a side without a tree is left alone.
void update(stateNode& state, const stateNode& other);

// {"state": ...} of the root, or {} without a state.
NodePtr Wrap(const rootNode* root);
Result<std::string> Marshal(const rootNode* root);

class ShadowJSONDoc {
 public:
  // An empty document: fresh empty sides, metadata {0, false, 0}.
  ShadowJSONDoc();

  std::shared_ptr<rootNode> root;
  DocMetadata metadata;

  uint32_t Version() const { return metadata.occVersion; }
  void SetVersion(uint32_t v) { metadata.occVersion = v; }
  bool IsEmpty() const;
  bool IsDeleted() const { return metadata.isDeleted; }
  // The document-version rule: 0 when deleted, else one more, 4294967295 being followed by 1.
  void NewMetadataVersion();
  // Replaces the root by a fresh empty state; the metadata stays.
  void NukeState();
  ShadowJSONDoc& WithRootNode(std::shared_ptr<rootNode> r);
  // Merges other's state into this document's.
  void Update(const ShadowJSONDoc& other);
  // A copy read back from the internal form (state, timestamps, versions, occVersion, deleted).
  ShadowJSONDoc Clone() const;
  // The state-only form must be at most kMaxDocumentSize bytes, else PayloadTooLargeError.
  Status validateSize() const;

  // The forms above.
  NodePtr Wrap() const;
  NodePtr WrapIncludeDelta() const;
  NodePtr WrapIncludeInternalStates() const;
  NodePtr internalWrap() const { return WrapIncludeInternalStates(); }
  Result<std::string> Marshal() const;
  std::string String() const;
  Result<std::string> InternalMarshal() const;
  // The sync form, or the empty text when it cannot be written.
  std::string SyncManagerString() const;

 private:
  const stateNode* state() const { return root ? root->stateN.get() : nullptr; }
};

// Reads a document in any form that carries "version" into doc. Errors:
//   not a JSON object                     BadRequestError "Invalid JSON"
//   "state" not an object (nor null)      BadRequestError "State node must be an object"
//   nesting too deep                      BadRequestError (see node.h)
//   "version" missing or not a number     "Document does not contain version number"
//   "version" out of the 32-bit range     BadRequestError "Invalid version"
//   a leaf without its metadata entry     "Failed to locate timestamp for shadow json." /
//                                         "Failed to locate FLV for shadow json."
// On an error the document is partly filled and must not be used.
Status ParseShadowJSONDoc(std::string_view bytes, ShadowJSONDoc& doc);

// Equality of two documents' states (either may be none): both none equal, one none not;
// present documents need their roots ("cannot compare doc with missing root node. doc missing
// root: %v, compared missing root: %v"); then both states none equal, one none not, otherwise
// their state forms compared byte for byte.
Result<bool> CompareShadowState(const ShadowJSONDoc* doc, const ShadowJSONDoc* other);

}  // namespace fg::components::shadowservice
