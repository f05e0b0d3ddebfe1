/*
 * Builds the run configurations of a group's functions into one state object and answers lookups
 * from it. New and Reload both go through loadConfig, which fills a fresh registryState in order:
 * function records with their resources and variables, the table for unqualified names, the
 * isolation modes, then the timeouts that depend on those modes. The state is swapped in after it
 * is finished, so an error on the way leaves the earlier one in place. Readers copy the state
 * pointer through current() and work on that snapshot, which a concurrent reload cannot change.
 */
#include "registry/registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "commons/parse_int.h"
#include "commons/name_table.h"
#include "config/config.h"
#include "dir/dir_library.h"
#include "group/config/load.h"
#include "group/model/model.h"
#include "logging/logging.h"
#include "registry/unqualified_zrn.h"

namespace fg::registry {

namespace model = group::model;
namespace lg = logging;

namespace {

constexpr int64_t kDefaultPostStartHealthCheckTimeoutMs = 60000;

// Keyed by the function ZRNs a deployment names.
using ConfigTable = commons::NameMap<FunctionConfig>;

// Everything one load makes visible at once.
struct registryState {
  ConfigTable configs;
  std::set<IsolationMode> isolationModes;
  bool isEmpty = true;
  // May be null; ResolveAliasToFunctionZrn then passes names through unchanged.
  std::shared_ptr<const UnqualifiedZrnReigstry> unqualifiedZrnRegistry;
  std::optional<uint32_t> groupDefaultUid;
  std::optional<uint32_t> groupDefaultGid;
  std::chrono::milliseconds canaryLumoInitTimeout{0};
  std::chrono::milliseconds systemLumoInitTimeout{0};
  std::shared_ptr<const model::GroupConfig> group;
};

bool isObjectStorageType(std::string_view type) {
  return type == model::kMLModelStorixObject || type == model::kStorixObjectGenericArchive;
}

bool isLocalType(std::string_view type) { return type == model::kLocalVolume || type == model::kLocalDevice; }

// The name of the lowest level among the group's logging rules for the component; "NOTSET"
// when the group has none.
std::string getMinLogLevel(const model::GroupConfig& group, std::string_view component) {
  // Stays unset until a rule for the component turns up, so the first match is taken without a
  // comparison and a group with no match is told apart from one with a real level.
  std::optional<lg::LogLevel> min;
  for (const auto& rule : group.GetLoggingConfig()) {
    if (rule.Component != component) continue;
    if (!min || model::LowerLevel(rule.Level, *min)) min = rule.Level;
  }
  return std::string(lg::LevelName(min.value_or(lg::LogLevel::NotSet)));
}

Result<uint32_t> parseGid(std::string_view text) {
  auto v = commons::ParseInteger<uint32_t>(text);
  if (v) return v;
  if (v.error().Is(commons::kErrRange)) return Failf("value out of range: \"{}\"", text);
  return Failf("invalid decimal number: \"{}\"", text);
}

// GroupOwnerId comes from the resolved gid for model and archive resources and from the text in
// the group file for local volumes and devices. Other types leave it empty, and
// updateFuncConfigResource then adds no supplementary group for them.
Resource joinResources(const model::ResourceDefinition& r, const model::ResourceAccessDefinition& policy) {
  Resource out;
  out.Type = r.Type;
  out.Id = r.Id;
  out.SrcPath = r.Data.SourcePath;
  out.DesPath = r.Data.DestinationPath;
  out.Access = policy.Permission;
  if (isObjectStorageType(r.Type)) {
    const auto& owner = r.Data.OwnerSetting;
    if (owner && owner->ResolvedGid) {
      out.GroupOwnerId = std::to_string(*owner->ResolvedGid);
      // The policy's own permission wins. The owner's group permission fills in only when the
      // policy gives none and the resource has a resolved gid; otherwise Access stays empty.
      if (policy.Permission.empty()) out.Access = owner->GroupPermission.value_or("");
    }
  } else if (isLocalType(r.Type)) {
    out.GroupOwnerId = r.Data.GroupOwnerSetting.GroupOwnerId;
  }
  return out;
}

// Must run after Transform, because it reads the isolation mode already set in c and appends to
// its groups and resources. On failure c may hold part of the resources, so the caller drops it
// together with the whole load.
Status updateFuncConfigResource(FunctionConfig& c, const model::LumoDefinition& def,
                                const model::ResourceRegistry& resources) {
  const auto& policies = def.GetEnvironment().ResourceAccessPolicies;
  if (!policies) return Ok();
  for (const auto& policy : *policies) {
    auto r = resources.Get(policy.ResourceId);
    if (!r) return Fail(r.error());
    // Rejected before anything is joined: a local volume or device is accepted only for a function
    // in a mode other than kNoContainer.
    if (isLocalType(r->Type) && c.Execution.IsolationMode == kNoContainer) {
      return Failf("Volume/Device resource attached to NoContainer lumo.Function={}, Resource={}", c.FunctionZrn,
                   r->ArtifactZrn);
    }
    Resource res = joinResources(*r, policy);
    // "-1" is how a group file says a local resource has no owning group.
    if (!res.GroupOwnerId.empty() && res.GroupOwnerId != "-1") {
      // The owner id is text and has to fit 32 bits: 4294967295 is the largest value a gid can
      // hold here, so 4294967296 fails the load instead of wrapping round to 0, the root group.
      auto gid = parseGid(res.GroupOwnerId);
      if (!gid) return Fail(Error::Wrap(fmt::format("Invalid gid: {}", res.GroupOwnerId), gid.error()));
      c.Execution.RunAs.Groups.push_back(*gid);
    }
    c.Resources.push_back(std::move(res));
  }
  return Ok();
}

// Every user function that shares a gid with a model or archive resource must hold an access
// policy to that resource, unless it runs as root.
Status validateResourceOwners(const ConfigTable& configs, const model::GroupConfig& group) {
  if (configs.empty() || (group.GetMLModels().empty() && group.GetStorixArchives().empty())) return Ok();

  // Sorted so that the first miss reported does not depend on hashing.
  std::map<uint32_t, std::vector<const FunctionConfig*>> functionsByGid;
  // Keys and pointers borrow from configs, which must not change while this map and functionsByGid
  // are in use.
  std::map<std::string_view, const FunctionConfig*> sorted;
  for (const auto& [zrn, c] : configs) sorted.emplace(zrn, &c);
  for (const auto& [zrn, c] : sorted) {
    if (c->IsSystemPriority()) continue;
    // A set, so a function whose primary gid also appears among its supplementary groups is listed
    // once under that gid.
    std::set<uint32_t> held{c->Execution.RunAs.Gid};
    held.insert(c->Execution.RunAs.Groups.begin(), c->Execution.RunAs.Groups.end());
    for (uint32_t gid : held) functionsByGid[gid].push_back(c);
  }
  std::map<uint32_t, std::vector<const model::ResourceDefinition*>> resourcesByGid;
  for (const auto& r : group.GetResources()) {
    if (r.Data.OwnerSetting && r.Data.OwnerSetting->ResolvedGid) {
      resourcesByGid[*r.Data.OwnerSetting->ResolvedGid].push_back(&r);
    }
  }
  // For example, a user function with uid 1001 and groups {1001, 2000} meets a model whose
  // resolved gid is 2000. It is found under 2000, and unless its Resources contain the model's Id
  // the load fails. With uid 0 it would be skipped, and a gid that no user function holds is
  // passed over.
  for (const auto& [gid, owned] : resourcesByGid) {
    auto fit = functionsByGid.find(gid);
    if (fit == functionsByGid.end()) continue;
    for (const FunctionConfig* c : fit->second) {
      if (c->Execution.RunAs.Uid == 0) continue;
      for (const auto* r : owned) {
        bool has = false;
        for (const auto& fr : c->Resources) has = has || fr.Id == r->Id;
        if (!has) {
          return Failf(
              "invalid lumo resource access policy configuration: lumo '{}' is missing a resource access policy to "
              "resource '{}': GID {} is shared between lumos and resources: all lumos sharing the gid of a resource "
              "must have a resource access policy to the resource, or the resource needs to use a different gid.",
              c->FunctionZrn, r->Id, gid);
        }
      }
    }
  }
  return Ok();
}

class functionRegistry final : public Registry {
 public:
  explicit functionRegistry(RegistryDeps deps)
      : deps_(std::move(deps)), log_(lg::GetLogger("runtime")), state_(std::make_shared<const registryState>()) {
    if (!deps_.LoadDeployedGroup)
      deps_.LoadDeployedGroup = [] { return Result<model::GroupConfig>(Fail("no deployed group source is installed")); };
    if (!deps_.IvrelCertFingerprint)
      deps_.IvrelCertFingerprint = [] { return Result<std::string>(Fail("no certificate source is installed")); };
  }

  Status loadConfig(std::shared_ptr<const model::GroupConfig> loaded) {
    // Loads are serialised so that the one that finishes last is the one in force.
    std::lock_guard lock(loadMu_);
    const model::GroupConfig& group = *loaded;
    // Built privately and still mutable here; it becomes const when published, so all changes to
    // the records have to be made before the swap.
    auto next = std::make_shared<registryState>();
    auto st = loadConfigMap(group, next->configs);
    if (!st) return Fail(Error::Wrap("failed to load group", st.error()));

    auto built = BuildUnqualifiedZrnRegistry(group);
    // A failure here costs alias resolution, not the load: it is logged, whatever table came back
    // is kept, and functions can still be found by their full ZRN.
    if (built.Failure) {
      log_.Warnf("Failed to create function registry for unqualified functions.",
                 lg::NamedErrorString("errorString", *built.Failure));
    }
    next->unqualifiedZrnRegistry = std::move(built.Table);
    for (const auto& [zrn, c] : next->configs) next->isolationModes.insert(c.Execution.IsolationMode);
    next->isEmpty = group.IsEmpty();
    // Needs both the finished records and the isolation modes collected above, since the presence
    // of a container function decides how the time is split.
    setLifeCycleConfigurationForPinnedSystemLumos(*next);
    const auto& defaults = group.GroupDefinitions.Lumos.DefaultConfig.Execution.RunAs;
    next->groupDefaultUid = defaults.Uid;
    next->groupDefaultGid = defaults.Gid;
    // Moving the pointer does not move the group, so the references group and defaults stay valid,
    // now kept alive by next.
    next->group = std::move(loaded);

    std::shared_ptr<const registryState> published(std::move(next));
    {
      std::unique_lock swap(stateMu_);
      state_.swap(published);
    }
    // The previous table is freed by whoever drops it last, never under the lock.
    return Ok();
  }

  Result<FunctionConfig> GetConfiguration(std::string_view functionZrn) const override {
    auto s = current();
    auto it = s->configs.find(functionZrn);
    if (it == s->configs.end()) return Fail(FunctionNotFoundErr(functionZrn));
    return it->second;
  }

  // The record inside the published table, which it keeps alive: tables never change once
  // published, and a reload publishes a new one.
  Result<std::shared_ptr<const FunctionConfig>> GetSharedConfiguration(std::string_view functionZrn) const override {
    auto s = current();
    auto it = s->configs.find(functionZrn);
    if (it == s->configs.end()) return Fail(FunctionNotFoundErr(functionZrn));
    // The pointer shares ownership of the whole state while pointing at one record. Holding it
    // therefore keeps the complete old table and its group in memory after a reload, until the
    // last such holder lets go.
    return std::shared_ptr<const FunctionConfig>(s, &it->second);
  }

  std::vector<FunctionConfig> GetLumos(PriorityType priority, PinnedType pinned) const override {
    auto s = current();
    std::vector<FunctionConfig> out;
    for (const auto& [zrn, c] : s->configs) {
      // Two booleans are compared, so a selector other than kAllPriority or kSystemPriority
      // selects user functions. With kUserPriority and a record of Priority 5 both sides are false
      // and the record is admitted; with Priority 0 they differ and it is left out. The pinned
      // test works the same way.
      const bool priorityOk = priority == kAllPriority || (priority == kSystemPriority) == c.IsSystemPriority();
      const bool pinnedOk = pinned == kAllPinned || (pinned == kPinned) == c.Pinned;
      if (priorityOk && pinnedOk) out.push_back(c);
    }
    return out;
  }

  std::vector<FunctionExecutionConfig> GetAllExecutionConfigs() const override {
    auto s = current();
    std::vector<FunctionExecutionConfig> out;
    out.reserve(s->configs.size());
    for (const auto& [zrn, c] : s->configs) out.push_back(c.Execution);
    return out;
  }

  // A failed read returns before loadConfig is entered, so the state in force is not touched.
  Status Reload() override {
    auto group = deps_.LoadDeployedGroup();
    if (!group) return Fail(group.error());
    return loadConfig(std::make_shared<const model::GroupConfig>(std::move(*group)));
  }

  std::shared_ptr<const model::GroupConfig> LoadedGroup() const override { return current()->group; }

  std::pair<std::string, bool> ResolveAliasToFunctionZrn(std::string_view name) const override {
    auto s = current();
    if (s->unqualifiedZrnRegistry) {
      auto [ok, zrn] = s->unqualifiedZrnRegistry->Resolve(name);
      if (ok) {
        log_.Debugf("Resolved function alias as unqualified zrn.", lg::String("alias", name),
                    lg::String("functionZrn", zrn));
        return {std::move(zrn), true};
      }
    }
    log_.Debugf("Function alias is not resolved, passing through.", lg::String("alias", name));
    return {std::string(name), false};
  }

  // Each of these accessors takes its own snapshot, so values from two separate calls can belong
  // to two different loads if a reload falls between them.
  std::chrono::milliseconds CanaryLumoInitTimeout() const override { return current()->canaryLumoInitTimeout; }
  std::chrono::milliseconds SystemLumoInitTimeout() const override { return current()->systemLumoInitTimeout; }
  std::optional<uint32_t> GroupDefaultGid() const override { return current()->groupDefaultGid; }
  std::optional<uint32_t> GroupDefaultUid() const override { return current()->groupDefaultUid; }
  bool IsEmpty() const override { return current()->isEmpty; }
  std::set<IsolationMode> IsolationModes() const override { return current()->isolationModes; }

 private:
  // Fills configs as it goes and may leave it half filled on error; loadConfig passes in the table
  // of an unpublished state, which is then discarded.
  Status loadConfigMap(const model::GroupConfig& group, ConfigTable& configs) const {
    auto common = LoadCommonParams(deps_.coreThing, deps_.system);
    if (!common) return Fail(common.error());

    // The fingerprint is used just for the log line below, but failing to get it still fails the
    // load.
    auto fingerprint = deps_.IvrelCertFingerprint();
    if (!fingerprint) return Fail(Error::Wrap("fail to get Ivrel certificate fingerprint", fingerprint.error()));
    log_.Infof("The current core is using the ZANTH Ivrel certificates with fingerprint.",
               lg::String("fingerprint", *fingerprint));

    const auto resources = model::NewResourceRegistry(group);
    const std::string systemLevel = getMinLogLevel(group, model::kFerngateSystemComponent);
    const std::string userLevel = getMinLogLevel(group, model::kLumoComponent);

    for (const auto& def : group.GetLumos()) {
      // Loading gives every function of a group with a core its user and group; a group without
      // a core keeps its functions as the file gave them and runs none of them. A function there
      // without a user or group cannot be made into anything that runs (root is no default), so
      // it is left out rather than failing the whole group.
      const auto& runAs = def.GetExecution().RunAs;
      if (group.IsEmpty() && (!runAs.Uid || !runAs.Gid)) {
        log_.Warnf("Function without a user or group to run as is not loaded.", lg::String("functionZrn", def.FunctionZrn));
        continue;
      }
      // Tested inside the loop, so a group with no functions to load does not need a layout.
      if (!deps_.dirs) return Fail("the directory layout is not set");
      auto c = Transform(def, *deps_.dirs);
      if (!c) return Fail(c.error());
      if (auto st = updateFuncConfigResource(*c, def, resources); !st) return st;
      // Written after Transform so that the global values replace a function's own variables of
      // the same name. LOG_LEVEL comes last and overrides both.
      for (const auto& [k, v] : common->GlobalEnvVars) c->Variables[k] = v;
      c->Variables["LOG_LEVEL"] = c->Priority != 0 ? userLevel : systemLevel;
      // If two definitions carry the same ZRN, the later one replaces the earlier.
      configs.insert_or_assign(def.FunctionZrn, std::move(*c));
    }
    return validateResourceOwners(configs, group);
  }

  // Pinned system functions get the post-start health-check time less the canary's share.
  void setLifeCycleConfigurationForPinnedSystemLumos(registryState& s) const {
    const int64_t p = deps_.postStartHealthCheckTimeout.value_or(kDefaultPostStartHealthCheckTimeoutMs);
    int64_t canary = 0;
    // With the default of 60000 ms and at least one container function, the canary gets 18000 ms
    // and the system functions 42000 ms. Without a container function the canary gets 0 and they
    // keep the full 60000 ms. The cast drops any fraction, and the subtraction makes the two
    // shares add up to p.
    if (s.isolationModes.contains(kContainer)) canary = static_cast<int64_t>(static_cast<float>(p) * 0.3f);
    s.canaryLumoInitTimeout = std::chrono::milliseconds(canary);
    s.systemLumoInitTimeout = std::chrono::milliseconds(p - canary);
    for (auto& [zrn, c] : s.configs) {
      // Other functions, including pinned user functions, keep the timeouts Transform gave them.
      if (c.Priority == 0 && c.Pinned && c.Runtime == "BYOR") {
        c.LifeCycle.InitializationTimeout = p - canary;
        c.LifeCycle.DestructionTimeout = 0;
      }
    }
  }

  // The table in force. Readers copy the pointer under the shared lock and read without it; a
  // load holds the exclusive lock only to swap in a table it has finished building.
  std::shared_ptr<const registryState> current() const {
    std::shared_lock lock(stateMu_);
    return state_;
  }

  RegistryDeps deps_;
  lg::Logger& log_;
  // Held for a whole load and taken before stateMu_; taking them in the opposite order could
  // deadlock. Readers never take it.
  std::mutex loadMu_;
  mutable std::shared_mutex stateMu_;
  std::shared_ptr<const registryState> state_;
};

}  // namespace

Error FunctionNotFoundErr(std::string_view functionZrn) {
  // The ZRN travels as the tag's payload as well as in the text, so a caller can get at it without
  // parsing the message.
  return Error::Format("Function [{}] can not be found", functionZrn)
      .Tagged(kFunctionNotFoundErr, std::string(functionZrn));
}

std::function<Result<model::GroupConfig>()> DeployedGroupLoader(std::shared_ptr<const dir::DirLibrary> dirs,
                                                               bool allowRunAsRoot, int32_t httpTimeout,
                                                               std::string coreThingZrn) {
  group::config::LoadOptions asLoaded;
  asLoaded.CoreThingZrn = std::move(coreThingZrn);
  // The closure owns its share of the layout and its own copy of the options, so it may outlive
  // the caller. A null layout is reported when the loader is called, not when it is made.
  return [dirs = std::move(dirs), allowRunAsRoot, httpTimeout, asLoaded]() -> Result<model::GroupConfig> {
    if (!dirs) return Fail("the directory layout is not set");
    return group::config::DeployedGroupConfig(*dirs, allowRunAsRoot, httpTimeout, asLoaded);
  };
}

Result<std::shared_ptr<Registry>> New(const model::GroupConfig* group, RegistryDeps deps) {
  if (!group) return Fail("group config is nil");
  auto r = std::make_shared<functionRegistry>(std::move(deps));
  // The group is copied, so the caller's object need not outlive the registry. The first load goes
  // through the same path as Reload, and on failure the half-made registry is dropped here.
  if (auto st = r->loadConfig(std::make_shared<const model::GroupConfig>(*group)); !st) return Fail(st.error());
  return std::shared_ptr<Registry>(std::move(r));
}

}  // namespace fg::registry
