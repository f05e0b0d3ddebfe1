/*
 * Builds, writes, compares and stamps the node trees that hold shadow documents. JSON text is
 * decoded into nodes by ParseNode, and the wrap functions turn a tree into fresh trees of its
 * values, timestamps or versions. Reading metadata back is the reverse: a timestamp or version
 * tree is walked beside the value tree and copied into its leaves. That pairing, like the stamping
 * of a whole tree, is a visitor run by ForestIterator, which changes nodes in place through the
 * shared pointers while the tree it returns is thrown away.
 */
#include "components/shadowservice/node.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "commons/json_writer.h"
#include "logging/logging.h"
#include "components/shadowservice/errors.h"

namespace fg::components::shadowservice {

namespace {

logging::Logger& Logger() { return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar("")); }

// A missing node is written as null. Members come out in the table's byte order whatever order
// they were added in, and compare relies on this.
void writeValue(commons::JsonWriter& w, const ShadowJSONNode* n) {
  if (!n) {
    w.Null();
    return;
  }
  if (n->IsObject()) {
    w.BeginObject();
    for (const auto& [name, child] : *n->childrenNodesMap) {
      if (child && child->metadata.isDeleted) continue;
      w.Key(name);
      writeValue(w, child.get());
    }
    w.EndObject();
    return;
  }
  if (n->IsArray()) {
    w.BeginArray();
    // A deleted element becomes null instead of being skipped, so later elements keep their
    // positions: [1,2,3] with the 2 deleted is written [1,null,3].
    for (const auto& e : *n->childrenNodes) writeValue(w, e && !e->metadata.isDeleted ? e.get() : nullptr);
    w.EndArray();
    return;
  }
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The last branch takes whatever is left, which today is only uint32_t. A new alternative
        // in NodeValue needs its own branch before it.
        if constexpr (std::is_same_v<T, std::monostate>) w.Null();
        else if constexpr (std::is_same_v<T, std::string>) w.String(v);
        else if constexpr (std::is_same_v<T, double>) w.Double(v);
        else if constexpr (std::is_same_v<T, bool>) w.Bool(v);
        else if constexpr (std::is_same_v<T, int64_t>) w.Int(v);
        else w.Uint(v);
      },
      n->value);
}

// The timestamp or version tree of a node: leaves become {"<key>": integer}.
template <class Get>
NodePtr wrapMetadata(const NodePtr& n, std::string_view key, Get get) {
  if (!n) return nullptr;
  if (n->IsObject()) {
    // Deleted members are kept here, unlike in wrap, so their timestamps and versions stay
    // visible. A member without a node gets a null leaf.
    NodePtr out = NewObjectNode();
    for (const auto& [name, child] : *n->childrenNodesMap) {
      (*out->childrenNodesMap)[name] = child ? wrapMetadata(child, key, get) : NewNode();
    }
    return out;
  }
  if (n->IsArray()) {
    NodePtr out = NewArrayNode();
    for (const auto& e : *n->childrenNodes) out->childrenNodes->push_back(e ? wrapMetadata(e, key, get) : NewNode());
    return out;
  }
  NodePtr out = NewObjectNode();
  (*out->childrenNodesMap)[std::string(key)] = NewLeaf(get(n->metadata));
  return out;
}

// The pairing of leaves with their metadata entries (see setTimestampRecursive). take turns the
// entry's value into the node's metadata; it returns false for a value of the wrong type.
template <class Take>
Status pair(const NodePtr& node, const NodePtr& entries, std::string_view key, std::string_view missing,
            std::string_view wrongType, Take take) {
  // Both trees descend together until they stop being the same kind of container, which is where a
  // leaf meets its entry: {"a":5} beside {"a":{"timestamp":9}} calls the visitor with 5 and
  // {"timestamp":9}. Metadata is written as the walk goes, so leaves reached before an error keep
  // their new values.
  ForestIterator it;
  it.keepEmptyMap = true;
  it.iterateThroughArrayElem = true;
  it.yielder = [&](const std::vector<NodePtr>& nodes) -> Result<NodePtr> {
    const NodePtr& n = nodes[0];
    const NodePtr& entry = nodes[1];
    if (!entry || !entry->IsObject()) return Fail(std::string(missing));
    auto found = entry->childrenNodesMap->find(key);
    if (found == entry->childrenNodesMap->end() || !found->second) return Fail(std::string(missing));
    // A node without an entry or an entry without a node: the documents of this system never
    // hold one, so it reads as a missing entry.
    if (!n) return Fail(std::string(missing));
    // There are three outcomes: true means the metadata was set, false means the entry has the
    // wrong type, and an error, such as a version out of range, is passed on as it is.
    auto ok = take(found->second->value, n->metadata);
    if (!ok) return Fail(ok.error());
    if (!*ok) {
      Logger().Error("{}", wrongType);
      return Fail(InternalServerError());
    }
    return n;
  };
  auto r = it.iterate({node, entries});
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace

// Only the value changes. A node that has a table or a list keeps it and still counts as an object
// or array.
ShadowJSONNode& ShadowJSONNode::WithValue(NodeValue v) {
  value = std::move(v);
  return *this;
}

NodePtr NewNode() { return std::make_shared<ShadowJSONNode>(); }

NodePtr NewLeaf(NodeValue v) {
  NodePtr n = NewNode();
  n->value = std::move(v);
  return n;
}

// The empty table is what makes this an object; without it the node would be a null leaf.
NodePtr NewObjectNode() {
  NodePtr n = NewNode();
  n->childrenNodesMap.emplace();
  return n;
}

NodePtr NewArrayNode() {
  NodePtr n = NewNode();
  n->childrenNodes.emplace();
  return n;
}

bool isEmpty(const ChildNodeMap* map) {
  if (!map) return true;
  for (const auto& [name, child] : *map) {
    // A null leaf counts as present, and children are not entered, so neither {"a":null} nor
    // {"a":{}} is empty.
    if (child && !child->metadata.isDeleted) return false;
  }
  return true;
}

bool isEmpty(const NodePtr& node) {
  if (!node) return true;
  if (node->IsObject()) return isEmpty(&*node->childrenNodesMap);
  if (node->IsArray()) return false;
  return std::holds_alternative<std::monostate>(node->value);
}

Result<std::string> Marshal(const NodePtr& node) {
  commons::JsonWriter w;
  writeValue(w, node.get());
  return w.Finish();
}

// The failure is lost here, but it can still be told from a null tree, which gives the text
// "null".
std::string String(const NodePtr& node) { return Marshal(node).value_or(std::string()); }

Result<bool> compare(const NodePtr& a, const NodePtr& b) {
  auto x = Marshal(a);
  // When the first tree fails, its error is carried into y, so the one check below covers both.
  // Since the written forms are compared, a deleted member equals a missing one and none equals a
  // null leaf.
  auto y = x ? Marshal(b) : x;
  if (!y) {
    Logger().Error("Shadow service internal error: unable to marshal json. {}", y.error().Message());
    return Fail(InternalServerError());
  }
  return *x == *y;
}

NodePtr wrap(const NodePtr& node) {
  if (!node) return nullptr;
  if (node->IsObject()) {
    NodePtr out = NewObjectNode();
    for (const auto& [name, child] : *node->childrenNodesMap) {
      if (child && child->metadata.isDeleted) continue;
      (*out->childrenNodesMap)[name] = child ? wrap(child) : NewNode();
    }
    return out;
  }
  if (node->IsArray()) {
    NodePtr out = NewArrayNode();
    for (const auto& e : *node->childrenNodes) {
      out->childrenNodes->push_back(e && !e->metadata.isDeleted ? wrap(e) : NewNode());
    }
    return out;
  }
  // Only the value is carried over; the copy has the metadata of a new node.
  return NewLeaf(node->value);
}

NodePtr wrapTimestamp(const NodePtr& node) {
  return wrapMetadata(node, "timestamp", [](const NodeMetadata& m) { return NodeValue(m.timestamp); });
}

// The value stays a uint32_t, one of the two types setVersionRecursive accepts, so this tree can
// be read back directly.
NodePtr wrapNodeVersion(const NodePtr& node) {
  return wrapMetadata(node, "version", [](const NodeMetadata& m) { return NodeValue(m.version); });
}

Status buildNodeValue(ShadowJSONNode& node, const commons::JsonValue& value) {
  // Checked before anything is cleared, so a value refused here leaves node as it was. A failure
  // further down leaves it partly built. The node's metadata is not touched in either case.
  if (auto st = value.Check(); !st) return st;
  node.value = std::monostate{};
  node.childrenNodes.reset();
  node.childrenNodesMap.reset();
  switch (value.type()) {
    case commons::JsonValue::Type::Object: {
      auto members = value.Members();
      if (!members) return Fail(members.error());
      auto& map = node.childrenNodesMap.emplace();
      for (const auto& [name, member] : *members) {
        NodePtr child = NewNode();
        if (auto st = buildNodeValue(*child, member); !st) return st;
        map[name] = std::move(child);
      }
      return Ok();
    }
    case commons::JsonValue::Type::Array: {
      auto items = value.Items();
      if (!items) return Fail(items.error());
      auto& list = node.childrenNodes.emplace();
      list.reserve(items->size());
      for (const auto& item : *items) {
        NodePtr child = NewNode();
        if (auto st = buildNodeValue(*child, item); !st) return st;
        list.push_back(std::move(child));
      }
      return Ok();
    }
    case commons::JsonValue::Type::String: {
      auto s = value.As<std::string>();
      if (!s) return Fail(s.error());
      node.value = std::move(*s);
      return Ok();
    }
    case commons::JsonValue::Type::Number: {
      // From the number's own text: the decoded form has lost the sign of an integral "-0".
      std::string_view raw = value.Raw();
      double d = 0;
      auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), d);
      // The whole text must be consumed. A number such as 1e-400 is reported as out of range and
      // goes to the decoder instead.
      if (ec != std::errc() || end != raw.data() + raw.size()) {
        auto decoded = value.As<double>();  // underflow to zero, as the decoder has it
        if (!decoded) return Fail(decoded.error());
        d = *decoded;
      }
      node.value = d;
      return Ok();
    }
    case commons::JsonValue::Type::Bool: {
      auto b = value.As<bool>();
      if (!b) return Fail(b.error());
      node.value = *b;
      return Ok();
    }
    // The value was cleared above, so the node is already a null leaf.
    case commons::JsonValue::Type::Null:
    case commons::JsonValue::Type::Absent: return Ok();
  }
  return Ok();
}

Result<NodePtr> ParseNode(std::string_view text) {
  auto v = commons::json::Parse(text);
  if (!v) return Fail(BadRequestError("Invalid JSON"));
  NodePtr n = NewNode();
  // A number too large for a double, such as 1e400, also ends here and is reported as invalid
  // JSON.
  if (auto st = buildNodeValue(*n, *v); !st) return Fail(BadRequestError("Invalid JSON"));
  return n;
}

// Only objects and arrays count. Starting from depth 0, containers at depths 0 to 5 pass, which
// makes six levels, and a scalar may still sit at depth 6. The check comes before the descent, so
// the recursion stops at the first container that is too deep.
Status validateDepth(const NodePtr& node, int depth) {
  if (!node) return Ok();
  if (node->IsObject()) {
    if (depth > kMaxDepth) return Fail(BadRequestError(std::string(kTooDeepMessage)));
    for (const auto& [name, child] : *node->childrenNodesMap) {
      if (auto st = validateDepth(child, depth + 1); !st) return st;
    }
  } else if (node->IsArray()) {
    if (depth > kMaxDepth) return Fail(BadRequestError(std::string(kTooDeepMessage)));
    for (const auto& e : *node->childrenNodes) {
      if (auto st = validateDepth(e, depth + 1); !st) return st;
    }
  }
  return Ok();
}

Result<uint32_t> VersionFromNumber(double n) {
  double t = std::trunc(n);
  // Written as a negated range so that NaN, for which every comparison is false, is refused too.
  // The cast below is defined only inside the range. 3.9 gives 3, -0.5 gives 0, and 4294967296 is
  // refused.
  if (!(t >= 0 && t <= static_cast<double>(std::numeric_limits<uint32_t>::max()))) {
    return Fail(BadRequestError("Invalid version"));
  }
  return static_cast<uint32_t>(t);
}

int64_t TimestampFromNumber(double n) {
  // NaN would pass both range checks below and reach a cast that is undefined for it.
  if (std::isnan(n)) return 0;
  double t = std::trunc(n);
  // 2^63 is the first double past the signed 64-bit range.
  if (t >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

Status setTimestampRecursive(const NodePtr& node, const NodePtr& timestamps) {
  return pair(node, timestamps, "timestamp", "Failed to locate timestamp for shadow json.",
              "Shadow service internal error: unable to extract timestamp value.",
              [](const NodeValue& v, NodeMetadata& m) -> Result<bool> {
                // An int64_t comes from a tree made by wrapTimestamp, a double from parsed JSON. A
                // uint32_t counts as the wrong type.
                if (auto* i = std::get_if<int64_t>(&v)) m.timestamp = *i;
                else if (auto* d = std::get_if<double>(&v)) m.timestamp = TimestampFromNumber(*d);
                else return false;
                return true;
              });
}

Status setVersionRecursive(const NodePtr& node, const NodePtr& versions) {
  return pair(node, versions, "version", "Failed to locate FLV for shadow json.",
              "Shadow service internal error: unable to assert version value.",
              [](const NodeValue& v, NodeMetadata& m) -> Result<bool> {
                if (auto* u = std::get_if<uint32_t>(&v)) {
                  m.version = *u;
                } else if (auto* d = std::get_if<double>(&v)) {
                  // An out-of-range number is returned as an error, not as false, so the caller
                  // gets BadRequestError instead of InternalServerError.
                  auto version = VersionFromNumber(*d);
                  if (!version) return Fail(version.error());
                  m.version = *version;
                } else {
                  return false;
                }
                return true;
              });
}

void setSameTimestamp(const NodePtr& node, int64_t t) {
  ForestIterator it;
  it.keepEmptyMap = true;
  it.iterateThroughArrayElem = true;
  it.yielder = [t](const std::vector<NodePtr>& nodes) -> Result<NodePtr> {
    // Objects and arrays that are walked through keep their own timestamps: in {"a":[1,2]} only
    // the two numbers are stamped.
    if (nodes[0]) nodes[0]->metadata.timestamp = t;
    return nodes[0];
  };
  (void)it.iterate({node});  // the visitor never fails
}

Result<NodePtr> ForestIterator::iterate(const std::vector<NodePtr>& nodes) const {
  auto all = [&](auto pred) {
    // Without this an empty list would satisfy every test; it goes to the yielder instead.
    if (nodes.empty()) return false;
    for (const auto& n : nodes) {
      if (!n || !pred(*n)) return false;
    }
    return true;
  };
  if (all([](const ShadowJSONNode& n) { return n.IsObject(); })) {
    NodePtr out = NewObjectNode();
    std::set<std::string> handled;  // copies: a visitor may change the tables
    std::vector<NodePtr> children(nodes.size());
    for (const auto& n : nodes) {
      for (const auto& [name, ignored] : *n->childrenNodesMap) {
        // Each name is walked once, at the first tree that has it: {a,b} beside {b,c} visits a, b
        // and c.
        if (!handled.insert(name).second) continue;
        for (size_t i = 0; i < nodes.size(); ++i) {
          auto found = nodes[i]->childrenNodesMap->find(name);
          children[i] = found == nodes[i]->childrenNodesMap->end() ? nullptr : found->second;
        }
        auto r = iterate(children);
        if (!r) return r;
        if (*r) (*out->childrenNodesMap)[name] = std::move(*r);
      }
    }
    // Members marked deleted do not count, so an object holding nothing else is dropped as well.
    if (!keepEmptyMap && isEmpty(&*out->childrenNodesMap)) return NodePtr();
    return out;
  }
  if (iterateThroughArrayElem && all([](const ShadowJSONNode& n) { return n.IsArray(); })) {
    size_t longest = 0;
    for (const auto& n : nodes) longest = std::max(longest, n->childrenNodes->size());
    NodePtr out = NewArrayNode();
    std::vector<NodePtr> elements(nodes.size());
    for (size_t k = 0; k < longest; ++k) {
      for (size_t i = 0; i < nodes.size(); ++i) {
        const auto& list = *nodes[i]->childrenNodes;
        // Shorter lists are filled up with none, which sends the position to the yielder. In the
        // metadata pairing this is how a missing entry for an element is found.
        elements[i] = k < list.size() ? list[k] : nullptr;
      }
      auto r = iterate(elements);
      if (!r) return r;
      // A none result is skipped, so the elements after it move up and positions in out can differ
      // from the inputs.
      if (*r) out->childrenNodes->push_back(std::move(*r));
    }
    return out;
  }
  // Reached for leaves, missing nodes, mixed kinds, and arrays when they are not entered. The
  // yielder must be set, since calling an empty std::function throws.
  return yielder(nodes);
}

}  // namespace fg::components::shadowservice
