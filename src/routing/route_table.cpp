/*
 * Turns a configuration's subscriptions into one topic tree per source name and answers lookups
 * from those trees. NewRouteTable checks its arguments, builds the table and runs loadRouteConfig,
 * which passes the subscriptions one by one to addRoute; a failed load destroys the half-filled
 * table, so callers see only complete ones. The two named factories differ only in the filter they
 * pass. After loading, the table is reached through const methods that leave the map unchanged,
 * which is why lookups take no lock.
 */
#include "routing/route_table.h"

#include <algorithm>

#include "commons/name_table.h"
#include "routing/subject.h"

namespace fg::routing {

namespace {

namespace lg = fg::logging;

class routeTable final : public RouteTable {
 public:
  routeTable(lg::Logger& logger, std::shared_ptr<const RouterConfig> config, RouteFilter filter)
      : logger_(logger), routerConfig_(std::move(config)), filter_(std::move(filter)) {}

  std::optional<std::vector<RoutePtr>> GetRoute(std::string_view source,
                                                std::string_view subject) const override {
    // The key is the parsed name, not the text of the subscription: a source written as a ZRN
    // ending in "thing/a" is found under "client/a". A known source whose filters all miss gives
    // an empty list, which differs from no value.
    auto it = routes_.find(source);
    if (it == routes_.end()) return std::nullopt;
    return it->second->RetrieveRoutes(subject);
  }

  std::string String() const override {
    std::vector<const std::string*> sources;
    sources.reserve(routes_.size());
    for (const auto& [name, tree] : routes_) sources.push_back(&name);
    // The map's order depends on its hashing, so the names are sorted to give the same dump for
    // the same table. Pointers to the keys avoid copying them.
    std::sort(sources.begin(), sources.end(), [](auto* a, auto* b) { return *a < *b; });
    std::string out;
    for (const std::string* name : sources) {
      out += *name;
      out += ":\n";
      out += routes_.find(*name)->second->String();
    }
    return out;
  }

  Status loadRouteConfig() {
    for (const auto& sub : routerConfig_->Subscriptions) {
      if (auto ok = addRoute(sub.Id, sub.Source, sub.Subject, sub.Target); !ok) return ok;
    }
    // The dump walks and sorts every tree, so it is built only when the debug level will print it.
    if (logger_.Enabled(lg::LogLevel::Debug)) {
      std::string trie = String();
      logger_.Debugf("loading subscriptions", lg::String("trie", trie));
    }
    return Ok();
  }

 private:
  Status addRoute(const std::string& id, const std::string& source, const std::string& subject,
                  const std::string& target) {
    const RouterConfig& cfg = *routerConfig_;
    // Both ends are parsed before the filter is asked, since it decides on their kinds.
    auto src = ParseZrn(source, cfg.ShadowFuncZrn, cfg.SyncManagerFuncZrn);
    if (!src) {
      return Failf("Invalid configuraion error: unable to parse source zrn. {}", src.error().Message());
    }
    auto dst = ParseZrn(target, cfg.ShadowFuncZrn, cfg.SyncManagerFuncZrn);
    if (!dst) {
      return Failf("Invalid configuraion error: unable to parse target zrn. {}", dst.error().Message());
    }
    if (filter_(src->Type, dst->Type)) return Ok();
    if (auto ok = ValidateSubject(subject); !ok) {
      return Failf("Invalid configuraion error: {}", ok.error().Message());
    }

    auto found = routes_.find(src->Name);
    // A tree for a new source stays outside the map until Add accepts its first route. Were it
    // entered earlier, a refused subscription would leave an empty tree behind and GetRoute would
    // answer with an empty list instead of no value.
    std::unique_ptr<RouteTrie> fresh;
    RouteTrie* tree = nullptr;
    if (found != routes_.end()) {
      tree = found->second.get();
    } else {
      fresh = std::make_unique<RouteTrie>();
      tree = fresh.get();
    }
    auto route = std::make_shared<const Route>(
        Route{id, src->Name, src->Type, subject, dst->Name, dst->Type});
    // A refusal here returns Ok so that the remaining subscriptions still load. An empty subject
    // ends up here too: it passes ValidateSubject, having no slashes and no bytes, and Add turns
    // it down.
    if (auto ok = tree->Add(subject, route); !ok) {
      logger_.Warnf("unable to add the new subscription", lg::String("source", src->Name),
                    lg::String("subject", subject), lg::String("target", dst->Name),
                    lg::NamedErrorString("errorString", ok.error()));
      return Ok();
    }
    if (fresh) routes_.emplace(src->Name, std::move(fresh));
    logger_.Infof("Subscription added to the system", lg::String("source", src->Name),
                  lg::Int("sourceType", src->Type), lg::String("subject", subject),
                  lg::String("target", dst->Name), lg::Int("targetType", dst->Type));
    return Ok();
  }

  lg::Logger& logger_;
  std::shared_ptr<const RouterConfig> routerConfig_;
  RouteFilter filter_;
  // Each source a deployment names, hashed as the trees' levels are.
  commons::NameMap<std::unique_ptr<RouteTrie>> routes_;
};

}  // namespace

// A device-to-cloud route is kept by both filters; a cloud-to-device route is kept by this one and
// left out by RouteFilterCM.
bool RouteFilterRouter(ZrnType source, ZrnType target) {
  return source == ZrnTypeDevice && target == ZrnTypeDevice;
}

bool RouteFilterCM(ZrnType source, ZrnType /*target*/) { return source != ZrnTypeDevice; }

Result<std::unique_ptr<RouteTable>> NewRouteTable(logging::Logger* logger,
                                                  std::shared_ptr<const RouterConfig> config,
                                                  RouteFilter filter) {
  // An empty std::function tests false. Without this check it would throw on the first
  // subscription addRoute hands to it.
  if (!logger || !config || !filter) return Fail("NewRouteTable Parameter cannot be nil");
  auto table = std::make_unique<routeTable>(*logger, std::move(config), std::move(filter));
  if (auto ok = table->loadRouteConfig(); !ok) return Fail(ok.error());
  return std::unique_ptr<RouteTable>(std::move(table));
}

Result<std::unique_ptr<RouteTable>> NewIPCRouteTable(logging::Logger* logger,
                                                     std::shared_ptr<const RouterConfig> config) {
  return NewRouteTable(logger, std::move(config), RouteFilterRouter);
}

Result<std::unique_ptr<RouteTable>> NewCMRouteTable(logging::Logger* logger,
                                                    std::shared_ptr<const RouterConfig> config) {
  return NewRouteTable(logger, std::move(config), RouteFilterCM);
}

}  // namespace fg::routing
