#pragma once
// The subscription route table: built once from a group's subscriptions and only read
// afterwards, it answers which routes a message from a source on a subject takes.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "group/model/model.h"
#include "logging/logging.h"
#include "routing/route_trie.h"
#include "routing/zrn.h"

namespace fg::routing {

struct RouterConfig {
  std::string ShadowFuncZrn;       // what "FGShadowService" stands for
  std::string SyncManagerFuncZrn;  // what "FGShadowSyncManager" stands for
  std::vector<group::model::SubscriptionDefinition> Subscriptions;  // in group order
};

// Decides by the kinds of a route's ends whether a table leaves the route out (true).
using RouteFilter = std::function<bool(ZrnType source, ZrnType target)>;

// The daemon's filter: device-to-device routes are left out.
bool RouteFilterRouter(ZrnType source, ZrnType target);
// The device gateway's connection-manager filter: only routes that start at a device are kept,
// device-to-device ones included.
bool RouteFilterCM(ZrnType source, ZrnType target);

class RouteTable {
 public:
  virtual ~RouteTable() = default;
  // The routes of source that match subject (a new list on each call); no value when the
  // table holds no subscription of that source at all. Safe from any number of tasks.
  virtual std::optional<std::vector<RoutePtr>> GetRoute(std::string_view source,
                                                        std::string_view subject) const = 0;
  // Each source's name followed by its tree's dump, sources in byte order.
  virtual std::string String() const = 0;
};

// The daemon's table: NewRouteTable with RouteFilterRouter.
Result<std::unique_ptr<RouteTable>> NewIPCRouteTable(logging::Logger* logger,
                                                     std::shared_ptr<const RouterConfig> config);

// The connection manager's table: NewRouteTable with RouteFilterCM. A route it leaves out
// still has its ends parsed, but its subject is not checked.
Result<std::unique_ptr<RouteTable>> NewCMRouteTable(logging::Logger* logger,
                                                    std::shared_ptr<const RouterConfig> config);

// Builds a table with its own filter and loads every subscription of the configuration, in
// order. A missing logger or configuration fails with "NewRouteTable Parameter cannot be nil".
// For each subscription: the source and the target are parsed (a failure ends the load with
// "Invalid configuraion error: unable to parse source zrn. <cause>" or "... target zrn.
// <cause>"); a route the filter leaves out is skipped silently, before its subject is checked;
// a subject that breaks the subject rules ends the load with "Invalid configuraion error:
// <cause>"; a filter the tree refuses (empty, malformed, a duplicate target) only skips that
// subscription with the warning "unable to add the new subscription".
Result<std::unique_ptr<RouteTable>> NewRouteTable(logging::Logger* logger,
                                                  std::shared_ptr<const RouterConfig> config,
                                                  RouteFilter filter);

}  // namespace fg::routing
