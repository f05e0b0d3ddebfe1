/*
 * Keeps a shadow document as two node trees, reported and desired, plus document-level metadata,
 * and converts it to and from JSON. Parsing builds the state trees first and then attaches
 * timestamps and node versions to those nodes. Writing walks the same trees once per form: values,
 * timestamps or node versions. Cloning is a round trip through the internal JSON, so the writer
 * and the parser must agree on its members.
 */
#include "components/shadowservice/document.h"

#include <limits>
#include <map>
#include <utility>

#include "commons/json.h"
#include "components/shadowservice/errors.h"

namespace fg::components::shadowservice {

namespace {

// The members of a decoded object by their exact names (the last of repeated names).
Result<std::map<std::string, commons::JsonValue>> membersOf(const commons::JsonValue& v) {
  auto members = v.Members();
  if (!members) return Fail(members.error());
  std::map<std::string, commons::JsonValue> out;
  for (auto& [name, value] : *members) out.insert_or_assign(name, value);
  return out;
}

// The form argument chooses what is written for each node. An empty side is left out: with only
// reported set, the table gets just "reported".
void putSides(ChildNodeMap& table, const stateNode& state, NodePtr (*form)(const NodePtr&)) {
  if (!isEmpty(state.desiredN)) table["desired"] = form(state.desiredN.node);
  if (!isEmpty(state.reportedN)) table["reported"] = form(state.reportedN.node);
}

// A null state yields an empty object here, not a null pointer.
NodePtr sideForms(const stateNode* state, NodePtr (*form)(const NodePtr&)) {
  NodePtr out = NewObjectNode();
  if (state) putSides(*out->childrenNodesMap, *state, form);
  return out;
}

// Pairs the metadata tree's member for each non-empty side with that side's tree.
Status pairSides(stateNode& state, const NodePtr& tree, Status (*pairWith)(const NodePtr&, const NodePtr&)) {
  // A metadata tree that is not an object, say a number, is ignored instead of failing the
  // document.
  if (!tree->IsObject()) return Ok();
  for (stateChildNode* side : {&state.reportedN, &state.desiredN}) {
    // Metadata for a side without state has no nodes to attach to and is dropped.
    if (isEmpty(*side)) continue;
    auto found = tree->childrenNodesMap->find(side->nodeName);
    if (found == tree->childrenNodesMap->end()) continue;
    if (auto st = pairWith(side->node, found->second); !st) return st;
  }
  return Ok();
}

}  // namespace

// Both sides get a node at once because the parser dereferences them without a null check.
std::shared_ptr<stateNode> NewEmptyState() {
  auto s = std::make_shared<stateNode>();
  s->reportedN.node = NewNode();
  s->desiredN.node = NewNode();
  return s;
}

std::shared_ptr<rootNode> NewEmptyRoot() {
  auto r = std::make_shared<rootNode>();
  r->stateN = NewEmptyState();
  return r;
}

bool isEmpty(const stateChildNode& side) { return isEmpty(side.node); }

bool isEmpty(const stateNode* state) {
  return !state || (isEmpty(state->desiredN) && isEmpty(state->reportedN));
}

bool isEmpty(const rootNode* root) { return !root || isEmpty(root->stateN.get()); }

NodePtr wrap(const stateNode* state) {
  // Returns null where sideForms would give an empty object, so callers can tell a missing state
  // from an empty one.
  if (!state) return nullptr;
  return sideForms(state, wrap);
}

NodePtr wrapIncludeDelta(const stateNode* state) {
  NodePtr out = wrap(state);
  if (!state) return out;
  auto delta = subtract(state->desiredN.node, state->reportedN.node);
  // "delta" appears only when subtracting reported from desired leaves something.
  if (delta && !isEmpty(*delta)) (*out->childrenNodesMap)["delta"] = wrap(*delta);
  return out;
}

NodePtr wrapTimestamp(const stateNode* state) { return sideForms(state, wrapTimestamp); }

NodePtr wrapNodeVersion(const stateNode* state) { return sideForms(state, wrapNodeVersion); }

void update(stateNode& state, const stateNode& other) {
  for (auto [side, from] : {std::pair{&state.reportedN, &other.reportedN}, std::pair{&state.desiredN, &other.desiredN}}) {
    if (!from->node) continue;
    // Documents of this package always hold both sides; one that does not starts empty.
    if (!side->node) side->node = NewNode();
    // Merges a clone, so later changes to this document do not reach the nodes of the other one.
    update(side->node, clone(from->node));
  }
}

NodePtr Wrap(const rootNode* root) {
  NodePtr out = NewObjectNode();
  if (root && root->stateN) (*out->childrenNodesMap)["state"] = wrap(root->stateN.get());
  return out;
}

Result<std::string> Marshal(const rootNode* root) { return Marshal(Wrap(root)); }

ShadowJSONDoc::ShadowJSONDoc() : root(NewEmptyRoot()) {}

bool ShadowJSONDoc::IsEmpty() const { return isEmpty(root.get()); }

// Gives the next version: 7 becomes 8, and 4294967295 becomes 1 because Wrap treats 0 as no
// version. A deleted document gets 0, and since the flag is not cleared here, further calls give 0
// again while it is set.
void ShadowJSONDoc::NewMetadataVersion() {
  if (metadata.isDeleted) metadata.occVersion = 0;
  else if (metadata.occVersion == std::numeric_limits<uint32_t>::max()) metadata.occVersion = 1;
  else ++metadata.occVersion;
}

// Drops the state only; the version and the deleted flag stay.
void ShadowJSONDoc::NukeState() { root = NewEmptyRoot(); }

ShadowJSONDoc& ShadowJSONDoc::WithRootNode(std::shared_ptr<rootNode> r) {
  root = std::move(r);
  return *this;
}

// Merges state only and leaves this document's version and deleted flag alone. A source without
// state changes nothing.
void ShadowJSONDoc::Update(const ShadowJSONDoc& other) {
  if (!other.root || !other.root->stateN) return;
  if (!root) root = std::make_shared<rootNode>();
  if (!root->stateN) root->stateN = NewEmptyState();
  update(*root->stateN, *other.root->stateN);
}

// Uses the internal form because the public one lacks the deleted flag and node versions. If
// marshalling fails, the copy is an empty document.
ShadowJSONDoc ShadowJSONDoc::Clone() const {
  ShadowJSONDoc out;
  if (auto bytes = InternalMarshal()) {
    // A document this package wrote always reads back; a failure leaves what was read.
    (void)ParseShadowJSONDoc(*bytes, out);
  }
  return out;
}

// Measures only the {"state":...} form, so version and metadata do not count. A document of
// exactly kMaxDocumentSize bytes passes.
Status ShadowJSONDoc::validateSize() const {
  auto bytes = shadowservice::Marshal(root.get());
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() > kMaxDocumentSize) return Fail(PayloadTooLargeError());
  return Ok();
}

NodePtr ShadowJSONDoc::Wrap() const {
  NodePtr out = NewObjectNode();
  auto& t = *out->childrenNodesMap;
  if (state()) t["state"] = wrap(state());
  // Version 0 hides both version and metadata from the public form.
  if (metadata.occVersion != 0) {
    t["version"] = NewLeaf(metadata.occVersion);
    t["metadata"] = wrapTimestamp(state());
  }
  return out;
}

NodePtr ShadowJSONDoc::WrapIncludeDelta() const {
  NodePtr out = Wrap();
  // Overwrites the plain state written by Wrap; version and metadata stay as they were, so the
  // delta adds no metadata.
  if (state()) (*out->childrenNodesMap)["state"] = wrapIncludeDelta(state());
  return out;
}

NodePtr ShadowJSONDoc::WrapIncludeInternalStates() const {
  NodePtr out = NewObjectNode();
  auto& t = *out->childrenNodesMap;
  if (state()) t["state"] = wrap(state());
  // Written even when 0, unlike in Wrap, because ParseShadowJSONDoc refuses a document without a
  // version number and Clone depends on reading this back.
  t["version"] = NewLeaf(metadata.occVersion);
  t["isDeleted"] = NewLeaf(metadata.isDeleted);
  t["metadata"] = wrapTimestamp(state());
  t["fgFlv"] = wrapNodeVersion(state());
  return out;
}

Result<std::string> ShadowJSONDoc::Marshal() const { return shadowservice::Marshal(Wrap()); }

std::string ShadowJSONDoc::String() const { return Marshal().value_or(std::string()); }

Result<std::string> ShadowJSONDoc::InternalMarshal() const { return shadowservice::Marshal(WrapIncludeInternalStates()); }

std::string ShadowJSONDoc::SyncManagerString() const {
  NodePtr out = WrapIncludeInternalStates();
  out->childrenNodesMap->erase("isDeleted");
  return shadowservice::Marshal(out).value_or(std::string());
}

// Fills doc in place and does not roll back. Unparsable JSON leaves it untouched, but a later
// failure can leave a new root beside the old metadata, so callers should not use doc after an
// error unless a partial one will do.
Status ParseShadowJSONDoc(std::string_view bytes, ShadowJSONDoc& doc) {
  auto decoded = commons::json::Parse(bytes);
  if (!decoded || !(decoded->IsObject() || decoded->IsNull())) return Fail(BadRequestError("Invalid JSON"));
  auto members = membersOf(*decoded);
  if (!members) return Fail(BadRequestError("Invalid JSON"));
  auto member = [&](std::string_view name) -> const commons::JsonValue* {
    auto found = members->find(std::string(name));
    return found == members->end() ? nullptr : &found->second;
  };

  doc.root = NewEmptyRoot();
  stateNode& state = *doc.root->stateN;

  if (const auto* s = member("state"); s && !s->IsNull()) {
    if (!s->IsObject()) return Fail(BadRequestError("State node must be an object"));
    auto sides = membersOf(*s);
    if (!sides) return Fail(BadRequestError("Invalid JSON"));
    for (stateChildNode* side : {&state.reportedN, &state.desiredN}) {
      auto found = sides->find(side->nodeName);
      if (found == sides->end()) continue;
      if (auto st = buildNodeValue(*side->node, found->second); !st) return Fail(BadRequestError("Invalid JSON"));
      // Depth is counted from 0 for each side, so reported and desired each have the full
      // allowance.
      if (auto st = validateDepth(side->node, 0); !st) return st;
    }
  }

  using PairWith = Status (*)(const NodePtr&, const NodePtr&);
  // Needs the state trees built above, since pairing writes into their nodes. Each entry ties a
  // member name to the function that stores its values.
  const std::pair<std::string_view, PairWith> metadataTrees[] = {{"metadata", setTimestampRecursive},
                                                                 {"fgFlv", setVersionRecursive}};
  for (const auto& [name, pairWith] : metadataTrees) {
    const auto* m = member(name);
    if (!m) continue;
    NodePtr tree = NewNode();
    if (auto st = buildNodeValue(*tree, *m); !st) return Fail(BadRequestError("Invalid JSON"));
    if (auto st = pairSides(state, tree, pairWith); !st) return st;
  }

  doc.metadata = DocMetadata{};
  const auto* version = member("version");
  // The version must be a JSON number; the string "3" is refused. Reading it as a double loses
  // nothing, as a double holds all 32-bit integers exactly.
  if (!version || !version->IsNumber()) return Fail("Document does not contain version number");
  auto number = version->As<double>();
  if (!number) return Fail(BadRequestError("Invalid JSON"));
  auto v = VersionFromNumber(*number);
  if (!v) return Fail(v.error());
  doc.metadata.occVersion = *v;

  if (const auto* d = member("isDeleted"); d && d->IsBool()) doc.metadata.isDeleted = d->As<bool>().value_or(false);
  return Ok();
}

// Compares state values only, so documents that differ just in version or timestamps are equal.
// Two null documents are equal and one null is a difference, but a missing root is an error.
Result<bool> CompareShadowState(const ShadowJSONDoc* doc, const ShadowJSONDoc* other) {
  if (!doc && !other) return true;
  if (!doc || !other) return false;
  if (!doc->root || !other->root) {
    return Failf("cannot compare doc with missing root node. doc missing root: {}, compared missing root: {}",
                 !doc->root, !other->root);
  }
  const stateNode* a = doc->root->stateN.get();
  const stateNode* b = other->root->stateN.get();
  if (!a && !b) return true;
  if (!a || !b) return false;
  return compare(wrap(a), wrap(b));
}

}  // namespace fg::components::shadowservice
