// Changes and comparisons of node trees: update, delta and difference.
#include <limits>
#include <utility>

#include "components/shadowservice/errors.h"
#include "components/shadowservice/node.h"

namespace fg::components::shadowservice {

namespace {

// The document-version rule applied to a node.
void bump(ShadowJSONNode& n) {
  // Zero is kept for deleted nodes, so a live one steps over it: 7 becomes 8, but 4294967295
  // becomes 1.
  if (n.metadata.isDeleted) n.metadata.version = 0;
  else if (n.metadata.version == std::numeric_limits<uint32_t>::max()) n.metadata.version = 1;
  else ++n.metadata.version;
}

bool isNullMember(const NodePtr& n) { return !n || (!n->IsObject() && n->IsNull()); }

}  // namespace

// Changes node in place, recursing while both sides are objects. A null change leaves a cleared
// node marked deleted, which clearNullFields later drops from its parent. Objects on the path are
// bumped even if nothing below them differed: {a:{b:2}} merged into {a:{b:1}} raises b, a and the
// root.
void merge(const NodePtr& node, const NodePtr& change) {
  if (!node || !change) return;
  if (change->IsNull()) {
    node->metadata.isDeleted = true;
    node->value = std::monostate{};
    node->childrenNodes.reset();
    node->childrenNodesMap.reset();
    return;
  }
  if (node->IsObject() && change->IsObject()) {
    auto& table = *node->childrenNodesMap;
    for (const auto& [name, member] : *change->childrenNodesMap) {
      auto found = table.find(name);
      // An empty pointer in change leaves an existing member alone, since merge returns at once. A
      // new name takes over change's own node by pointer, unbumped, so both trees then share it.
      if (found != table.end() && found->second) merge(found->second, member);
      else if (member && member->HasContent()) table[name] = member;
    }
    bump(*node);
    return;
  }
  // node is no object here, so nulls inside change have nothing to delete and are stripped first;
  // this edits change itself.
  if (change->IsObject()) clearNullFieldsCollapse(change);
  node->value = change->value;
  node->childrenNodes = change->childrenNodes;
  node->childrenNodesMap = change->childrenNodesMap;
  node->metadata.timestamp = change->metadata.timestamp;
  bump(*node);
}

void update(const NodePtr& node, const NodePtr& change) {
  merge(node, change);
  clearNullFields(node);
}

void clearNullFields(const NodePtr& node) {
  if (!node || !node->IsObject()) return;
  auto& table = *node->childrenNodesMap;
  for (auto it = table.begin(); it != table.end();) {
    if (it->second && it->second->IsObject()) {
      clearNullFields(it->second);
      ++it;
    } else if (isNullMember(it->second)) {
      it = table.erase(it);
    } else {
      ++it;
    }
  }
}

void clearNullFieldsCollapse(const NodePtr& node) {
  if (!node || !node->IsObject()) return;
  auto& table = *node->childrenNodesMap;
  for (auto it = table.begin(); it != table.end();) {
    if (it->second && it->second->IsObject()) {
      bool before = isEmpty(it->second);
      clearNullFieldsCollapse(it->second);
      // Only a change in isEmpty's answer removes the member: an object emptied by this sweep
      // goes, one that was empty before stays.
      if (isEmpty(it->second) != before) it = table.erase(it);
      else ++it;
    } else if (isNullMember(it->second)) {
      it = table.erase(it);
    } else {
      ++it;
    }
  }
}

// Deep copy with reduced metadata: leaves keep their timestamp, but versions and deletion marks
// are not carried over. Deleted object members are left out, while array elements stay so that the
// others keep their positions.
NodePtr clone(const NodePtr& node) {
  if (!node) return nullptr;
  NodePtr out = NewNode();
  if (node->IsObject()) {
    auto& table = out->childrenNodesMap.emplace();
    for (const auto& [name, member] : *node->childrenNodesMap) {
      if (member && member->metadata.isDeleted) continue;
      table[name] = member ? clone(member) : NewNode();
    }
  } else if (node->IsArray()) {
    auto& list = out->childrenNodes.emplace();
    list.reserve(node->childrenNodes->size());
    // A deleted element has been cleared: it clones as a null leaf with its timestamp.
    for (const auto& e : *node->childrenNodes) list.push_back(e ? clone(e) : NewNode());
  } else {
    out->value = node->value;
    out->metadata.timestamp = node->metadata.timestamp;
  }
  return out;
}

// Keeps what a has and b lacks or holds differently: {x:1,y:{z:2}} minus {x:1,y:{z:3}} is
// {y:{z:2}}. Kept members are a's own nodes, not copies, and an empty pointer means that nothing
// is left.
Result<NodePtr> subtract(const NodePtr& a, const NodePtr& b) {
  if (!b) return a;
  const bool aObject = a && a->IsObject();
  const bool bObject = b->IsObject();
  if (aObject && bObject) {
    NodePtr out = NewObjectNode();
    const auto& other = *b->childrenNodesMap;
    for (const auto& [name, member] : *a->childrenNodesMap) {
      auto found = other.find(name);
      if (found == other.end()) {
        (*out->childrenNodesMap)[name] = member;
        continue;
      }
      auto r = subtract(member, found->second);
      if (!r) return Fail(InternalServerError());
      if (*r) (*out->childrenNodesMap)[name] = std::move(*r);
    }
    if (out->childrenNodesMap->empty()) return NodePtr();
    return out;
  }
  if (!aObject && !bObject) {
    auto equal = compare(a, b);
    if (!equal) return Fail(equal.error());
    return *equal ? NodePtr() : a;
  }
  return a;
}

Result<NodePtr> diff(const NodePtr& a, const NodePtr& b) {
  ForestIterator it;
  it.keepEmptyMap = false;
  it.iterateThroughArrayElem = false;
  // Nodes come in the order given to iterate, a first. Unlike subtract, this reports a name only b
  // has: {x:1} against {x:1,y:2} gives {y:null}.
  it.yielder = [](const std::vector<NodePtr>& nodes) -> Result<NodePtr> {
    const NodePtr& x = nodes[0];
    const NodePtr& y = nodes[1];
    if (!x) return y ? NewNode() : NodePtr();  // a null leaf deletes what only b has
    if (!y) return x;
    auto equal = compare(x, y);
    if (!equal) return Fail(equal.error());
    return *equal ? NodePtr() : x;
  };
  return it.iterate({a, b});
}

}  // namespace fg::components::shadowservice
