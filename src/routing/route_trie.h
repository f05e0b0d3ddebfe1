#pragma once
// The topic tree of one source: each node is one filter level, "+" and "#" are ordinary keys
// while building and get their meaning only when a topic is matched.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "commons/name_table.h"
#include "routing/zrn.h"

namespace fg::routing {

// One accepted subscription, shared read-only by the table and everyone who receives it.
struct Route {
  std::string Id;
  std::string Source;  // the source end's name
  ZrnType SourceType = ZrnTypeFunction;
  std::string Subject;  // the filter as written
  std::string Target;   // the target end's name
  ZrnType TargetType = ZrnTypeFunction;
  bool operator==(const Route&) const = default;
};
using RoutePtr = std::shared_ptr<const Route>;

class RouteTrie {
 public:
  explicit RouteTrie(std::string value = {}) : value_(std::move(value)) {}
  RouteTrie(const RouteTrie&) = delete;
  RouteTrie& operator=(const RouteTrie&) = delete;

  // Enters the route under the filter's levels. Errors: "Length of subject needs to be greater
  // than 0." (empty filter), "The subscribe topic is in invalid format." (see
  // IsValidSubscribeFilter), "Duplicate entry is not allowed" (the filter's node already holds
  // a route to the same Target; the levels walked are created all the same).
  Status Add(std::string_view filter, RoutePtr route);

  // The routes whose filter matches the topic, in this order: the "#" routes level by level
  // (the root's first), then those of the nodes the topic reaches exactly; within a level the
  // literal child comes before the "+" child, and within a node the order of insertion. A topic
  // that begins with "$" is not matched by a wildcard in the first level. A topic holding "+",
  // "#" or NUL matches nothing.
  std::vector<RoutePtr> RetrieveRoutes(std::string_view topic) const;
  // As RetrieveRoutes, appending to out.
  void AppendRoutes(std::string_view topic, std::vector<RoutePtr>& out) const;

  // A debug dump: one line per node, indented four spaces per depth, siblings in byte order.
  std::string String() const;

  // The most children of one node that share a slot of that node's table, over the whole tree:
  // how well the levels a deployment chose spread.
  std::size_t LargestChildSlot() const;

  const std::string& value() const { return value_; }

 private:
  const RouteTrie* child(std::string_view level) const;
  void stringHelper(std::string& out, int depth) const;

  std::string value_;
  // Each level a deployment's filters name: hashed with a key of the process's own, so levels
  // chosen to share one slot cannot be computed offline.
  commons::NameMap<std::unique_ptr<RouteTrie>> children_;
  // The "+" and "#" children, kept apart from the table since every match asks for them.
  const RouteTrie* plus_ = nullptr;
  const RouteTrie* hash_ = nullptr;
  std::vector<RoutePtr> routes_;
};

}  // namespace fg::routing
