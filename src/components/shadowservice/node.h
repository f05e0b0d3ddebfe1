#pragma once
// The node tree of a shadow document and the operations on single trees.
//
// A node is an object node (it has a table of members), an array node (a list of elements, no
// table) or a leaf (neither), whose value is a JSON scalar or none (a null leaf). Every node
// carries NodeMetadata, but only leaves (null leaves and scalar array elements included) have a
// timestamp and version that any written form shows. Trees share subtrees: a merge result, a
// delta or a difference holds nodes of its inputs, so nodes live behind shared pointers and a
// tree is used by one task at a time.
//
// Written forms of a node (every JSON object with its members in ascending byte order, no
// white space, numbers in their shortest form, "<" ">" "&" U+2028 U+2029 escaped):
//   wrap             object of the members not marked deleted / array (a deleted element as
//                    null) / the leaf's value
//   wrapTimestamp    object of every member's tree / array of the elements' / {"timestamp":t}
//   wrapNodeVersion  the same with {"version":v}
// The wrap functions return fresh trees (all metadata {false, 0, 1}); Marshal writes a tree's
// value tree as JSON.
//
// Limits: an object or array deeper than depth 5 below a state side is refused with
// BadRequestError "JSON contains too many levels of nesting; maximum is 6".
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commons/error.h"
#include "commons/json.h"

namespace fg::components::shadowservice {

class ShadowJSONNode;
using NodePtr = std::shared_ptr<ShadowJSONNode>;
using ChildNodeArray = std::vector<NodePtr>;
// Member name to node; std::string orders names by their bytes, the order every form writes.
using ChildNodeMap = std::map<std::string, NodePtr, std::less<>>;

// A leaf's value: none (JSON null), a text, a number, a boolean, or one of the integers the
// system itself puts into trees (timestamps as signed 64-bit, versions as unsigned 32-bit).
using NodeValue = std::variant<std::monostate, std::string, double, bool, int64_t, uint32_t>;

struct NodeMetadata {
  bool isDeleted = false;
  int64_t timestamp = 0;  // Unix seconds
  uint32_t version = 1;
};

class ShadowJSONNode {
 public:
  NodeValue value;
  std::optional<ChildNodeArray> childrenNodes;    // present exactly for an array node
  std::optional<ChildNodeMap> childrenNodesMap;  // present exactly for an object node
  NodeMetadata metadata;

  bool IsObject() const { return childrenNodesMap.has_value(); }
  bool IsArray() const { return !IsObject() && childrenNodes.has_value(); }
  bool IsLeaf() const { return !childrenNodesMap && !childrenNodes; }
  // A leaf without value.
  bool IsNull() const { return IsLeaf() && std::holds_alternative<std::monostate>(value); }
  // Has a table, a list or a value.
  bool HasContent() const { return !IsNull(); }

  // Sets the value and returns the node.
  ShadowJSONNode& WithValue(NodeValue v);
};

// Fresh nodes, metadata {false, 0, 1}.
NodePtr NewNode();
NodePtr NewLeaf(NodeValue v);
NodePtr NewObjectNode();
NodePtr NewArrayNode();

// The nesting limit: objects and arrays at depths 0 to kMaxDepth are accepted.
inline constexpr int kMaxDepth = 5;
inline constexpr std::string_view kTooDeepMessage = "JSON contains too many levels of nesting; maximum is 6";

// Emptiness: a table is empty when no member is present and not marked deleted; a node when it
// is none, an object with an empty table, or a null leaf. An array is never empty.
bool isEmpty(const ChildNodeMap* map);
bool isEmpty(const NodePtr& node);

// The value tree as JSON text; an error only for a number that has no JSON form (NaN, inf).
Result<std::string> Marshal(const NodePtr& node);
// Marshal's text, or the empty text when it fails.
std::string String(const NodePtr& node);

// Equality of the value trees, byte for byte. A tree that cannot be written is logged at ERROR
// level and gives InternalServerError.
Result<bool> compare(const NodePtr& a, const NodePtr& b);

// The written forms above, as fresh trees; none gives none.
NodePtr wrap(const NodePtr& node);
NodePtr wrapTimestamp(const NodePtr& node);
NodePtr wrapNodeVersion(const NodePtr& node);

// Builds a decoded JSON value into node: an object gives it a table, an array a list, each
// member or element a new node built the same way; anything else becomes its value. Numbers
// become doubles. Fails only for a value that is not JSON data (an absent value, a carrier of a
// lookup error) and for a number beyond the range of a double.
Status buildNodeValue(ShadowJSONNode& node, const commons::JsonValue& value);
// Parses JSON text into a new tree; text that is not JSON gives BadRequestError "Invalid JSON".
Result<NodePtr> ParseNode(std::string_view text);

// The nesting limit, starting at depth for node.
Status validateDepth(const NodePtr& node, int depth);

// Pairs the leaves of node with the entries of a timestamp (version) tree at the same
// positions: each leaf's entry must be an object with "timestamp" ("version") holding an
// integer of the system's type or a JSON number. Missing entries give the plain errors
// "Failed to locate timestamp for shadow json." / "Failed to locate FLV for shadow json.";
// entries of another type are logged and give InternalServerError; a version number out of
// range gives BadRequestError "Invalid version"; a timestamp number is clamped to 64 bits.
Status setTimestampRecursive(const NodePtr& node, const NodePtr& timestamps);
Status setVersionRecursive(const NodePtr& node, const NodePtr& versions);
// Stamps every leaf of node (null leaves and array elements included) with t.
void setSameTimestamp(const NodePtr& node, int64_t t);

// A version as a JSON number gives it, the fraction dropped; out of the unsigned 32-bit range
// gives BadRequestError "Invalid version".
Result<uint32_t> VersionFromNumber(double n);
// A timestamp as a JSON number gives it, the fraction dropped and clamped to 64 bits.
int64_t TimestampFromNumber(double n);

// Walks several trees in step, position by position:
// 1. all nodes present and objects: a new object node whose members are the walks of each
//    member name found in any input (none where an input lacks it), results that are none left
//    out; with keepEmptyMap false an empty result object is none;
// 2. with iterateThroughArrayElem, all nodes present and arrays: element by element up to the
//    longest, giving a new array node of the results that are not none;
// 3. otherwise the yielder's result for the whole list.
// The first error ends the walk.
struct ForestIterator {
  using Yielder = std::function<Result<NodePtr>(const std::vector<NodePtr>& nodes)>;
  bool keepEmptyMap = false;
  bool iterateThroughArrayElem = false;
  Yielder yielder;

  Result<NodePtr> iterate(const std::vector<NodePtr>& nodes) const;
};

// Tree changes (each changes or reads trees of the calling task):
//
// merge(node, change) applies change to node in place: none changes nothing; a null leaf marks
// node deleted and clears it (version and timestamp kept); two objects merge member by member
// (a member node lacks is added when it has content, a null one is ignored); anything else
// replaces node's value, list and table and takes change's timestamp (an object change losing
// its null members first). Every merge that is not a deletion bumps node's version: +1, from
// 4294967295 to 1, 0 on a deleted node.
void merge(const NodePtr& node, const NodePtr& change);
// merge, then clearNullFields(node).
void update(const NodePtr& node, const NodePtr& change);
// Removes null members from every object reached through objects (lists are not entered).
void clearNullFields(const NodePtr& node);
// As clearNullFields, and also removes each object member that became empty by it (one that
// was {} before stays).
void clearNullFieldsCollapse(const NodePtr& node);
// A new tree with the value tree and leaf timestamps of node, every version 1, no deleted marks.
NodePtr clone(const NodePtr& node);
// a minus b, for the delta of desired against reported: objects member by member (members of b
// only never appear, an object member that comes out empty is dropped, an empty result is
// none), anything else none when equal to b, else a. Shares a's nodes.
Result<NodePtr> subtract(const NodePtr& a, const NodePtr& b);
// What must be written onto b to make it equal to a: members of a that differ from b (objects
// entered, arrays compared whole), a null leaf for each member of b that a lacks; none when
// equal.
Result<NodePtr> diff(const NodePtr& a, const NodePtr& b);

}  // namespace fg::components::shadowservice
