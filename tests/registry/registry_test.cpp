/*
 * Builds group configurations in memory, loads them into a registry through New, and checks what
 * its lookups, selectors, alias resolution and timeouts then report. The helpers at the top make
 * the groups, RegistryEnv supplies the dependencies for a load, and a callback handed to Deps
 * stands in for the source that Reload reads. Load errors are compared as text, so the wording and
 * the order of the prefixes are part of what is checked. Several tests reload and then look at
 * what was held before, because a reload must replace the loaded state as a whole or leave it as
 * it was. The last test goes through a real group file on disk instead of a group built in memory.
 */
#include "registry/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "commons/path.h"
#include "registry/fixture.h"
#include "support/log_capture.h"

namespace fg::registry {
namespace {

using namespace testing;
using Vars = std::map<std::string, std::string>;

// Ends in a colon so that a name can follow directly. With a version the result is a full ZRN,
// without one it is the unqualified name used by the alias tests. It has to stay above the
// constants built from it, since globals in one source file are initialized in the order they are
// defined.
const std::string kBase = "zrn:zanth:lumo:aa-west-1:150987654321:function:";
const std::string kPinnedUser = kBase + "Pinned:1";
const std::string kOnDemandUser = kBase + "OnDemand:4";
const std::string kHostUser = kBase + "Host:2";
// Region and account are empty and there is no version at the end, so alias resolution hands this
// name back unchanged.
const std::string kShadow = "zrn:zanth:lumo:::function:FGShadowService";

model::LoggingConfigDefinition rule(std::string component, model::LogLevel level) {
  model::LoggingConfigDefinition r;
  r.Type = "FileSystem";
  r.Component = std::move(component);
  r.Level = level;
  r.Space = 131072;
  return r;
}

// The one core makes this a group that IsEmpty reports as not empty, and it makes a function
// without a uid or gid an error instead of a warning. The default user 1000 and group 1001 are the
// values that GroupDefaultUid and GroupDefaultGid return.
model::GroupConfig groupWith(std::vector<model::LumoDefinition> lumos, std::vector<model::ResourceDefinition> res = {}) {
  model::GroupConfig g;
  g.Cores = std::vector<model::Core>{{kThingZrn, "cert"}};
  g.GroupDefinitions.Lumos.DefaultConfig.Execution.RunAs = {1000, 1001};
  g.GroupDefinitions.Lumos.Content = std::move(lumos);
  g.GroupDefinitions.Resources.Content = std::move(res);
  return g;
}

// Two user functions in containers (one pinned), one on the host, two pinned system functions.
model::GroupConfig standardGroup() {
  // The pinned function brings its own FG_DAEMON_PORT and LOG_LEVEL so that a test can see them
  // replaced, and OWN so that it can see an unrelated variable survive. The counts used further
  // down depend on this list: five functions, one of them on the host, two of them system
  // functions.
  auto g = groupWith({
      Def({.zrn = kPinnedUser, .runtime = "python3.8", .pinned = true,
           .vars = Vars{{"FG_DAEMON_PORT", "1"}, {"LOG_LEVEL", "FATAL"}, {"OWN", "x"}}}),
      Def({.zrn = kOnDemandUser, .runtime = "nodejs12.x"}),
      Def({.zrn = kHostUser, .runtime = "java8", .mode = model::kNoContainer}),
      Def({.zrn = kSpoolerZrn, .runtime = "BYOR", .priority = 0, .pinned = true, .mode = model::kFerngateContainer}),
      Def({.zrn = kShadow, .runtime = "BYOR", .priority = 0, .pinned = true}),
  });
  // Two rules for the same component, with the lower level second, show that the levels are
  // combined. The "Crash" rule must not leak into functions: the user function still gets DEBUG
  // and the spooler NOTSET.
  g.GroupDefinitions.LoggingConfig.Content =
      std::vector<model::LoggingConfigDefinition>{rule("Lumo", model::LogLevel::Info), rule("Lumo", model::LogLevel::Debug),
                                                  rule("Crash", model::LogLevel::Trace)};
  return g;
}

// Uses EXPECT because the fatal ASSERT macros return without a value and cannot be used in a
// function that returns one. On failure the caller gets a null pointer, so each caller asserts on
// the result before using it. Many callers pass a temporary group that is destroyed at the end of
// their statement, so the registry must not rely on the address after New returns.
std::shared_ptr<Registry> mustNew(const model::GroupConfig& g, RegistryDeps h) {
  auto r = New(&g, std::move(h));
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r ? *r : nullptr;
}

// A set makes the comparison independent of the order in which the registry returns functions. It
// also hides duplicates, so a test about those has to check the size of the vector itself.
std::set<std::string> zrnsOf(const std::vector<FunctionConfig>& cs) {
  std::set<std::string> out;
  for (const auto& c : cs) out.insert(c.FunctionZrn);
  return out;
}

// A null group comes back as an error even with empty dependencies, and its message lacks the
// "failed to load group: " prefix that errors from the load itself carry.
TEST(Registry, NewWithoutGroup) {
  auto r = New(nullptr, RegistryDeps{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "group config is nil");
}

TEST(Registry, LookupGivesACopyOfTheExactZrn) {
  RegistryEnv env;
  auto r = mustNew(standardGroup(), env.Deps());
  ASSERT_TRUE(r);
  auto c = r->GetConfiguration(kPinnedUser);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->FunctionZrn, kPinnedUser);
  EXPECT_EQ(c->Args.at(0), "python3.8");
  // Writes to the returned copy and looks the function up again: the registry must still answer
  // "x", or one caller could alter the environment another one sees.
  c->Variables["OWN"] = "changed";
  EXPECT_EQ(r->GetConfiguration(kPinnedUser)->Variables.at("OWN"), "x");

  // An unknown name, a known name without its version and an empty string all miss in the same
  // way. The error carries the requested ZRN as its payload, so a caller can read it without
  // parsing the message.
  for (const std::string& missing : {kBase + "Nope:1", kBase + "Pinned", std::string()}) {
    auto nf = r->GetConfiguration(missing);
    ASSERT_FALSE(nf.has_value()) << missing;
    EXPECT_TRUE(nf.error().Is(kFunctionNotFoundErr));
    EXPECT_EQ(nf.error().Payload(kFunctionNotFoundErr), missing);
    EXPECT_EQ(nf.error().Message(), "Function [" + missing + "] can not be found");
  }
  // The unqualified name resolves, but the lookup itself never resolves it.
  EXPECT_EQ(r->ResolveAliasToFunctionZrn(kBase + "Pinned"), (std::pair<std::string, bool>{kPinnedUser, true}));
}

TEST(Registry, Selectors) {
  RegistryEnv env;
  auto r = mustNew(standardGroup(), env.Deps());
  ASSERT_TRUE(r);
  struct Case { PriorityType p; PinnedType pin; std::set<std::string> want; };
  // kAllPinned selects pinned and on-demand functions alike, while kPinned leaves out the
  // on-demand ones: for user priority that is three functions against one. The on-demand system
  // row is empty because both system functions in the group are pinned.
  const Case cases[] = {
      {kUserPriority, kOnDemand, {kOnDemandUser, kHostUser}},
      {kUserPriority, kPinned, {kPinnedUser}},
      {kUserPriority, kAllPinned, {kPinnedUser, kOnDemandUser, kHostUser}},
      {kSystemPriority, kOnDemand, {}},
      {kSystemPriority, kPinned, {kSpoolerZrn, kShadow}},
      {kSystemPriority, kAllPinned, {kSpoolerZrn, kShadow}},
      {kAllPriority, kPinned, {kPinnedUser, kSpoolerZrn, kShadow}},
      {kAllPriority, kOnDemand, {kOnDemandUser, kHostUser}},
      {kAllPriority, kAllPinned, {kPinnedUser, kOnDemandUser, kHostUser, kSpoolerZrn, kShadow}},
  };
  for (const auto& c : cases) EXPECT_EQ(zrnsOf(r->GetLumos(c.p, c.pin)), c.want) << c.p << "/" << c.pin;

  auto execs = r->GetAllExecutionConfigs();
  EXPECT_EQ(execs.size(), 5u);
  EXPECT_EQ(std::count_if(execs.begin(), execs.end(), [](auto& e) { return e.IsolationMode == kNoContainer; }), 1);
  // The spooler asks for kFerngateContainer and other functions name no mode at all, yet they all
  // end up as kContainer, so two modes remain for five functions.
  EXPECT_EQ(r->IsolationModes(), (std::set<IsolationMode>{kNoContainer, kContainer}));
  EXPECT_FALSE(r->IsEmpty());
  EXPECT_EQ(r->GroupDefaultUid(), 1000u);
  EXPECT_EQ(r->GroupDefaultGid(), 1001u);
}

TEST(Registry, EnvironmentLayers) {
  RegistryEnv env;
  auto r = mustNew(standardGroup(), env.Deps());
  ASSERT_TRUE(r);
  auto user = r->GetConfiguration(kPinnedUser);
  ASSERT_TRUE(user.has_value());
  // Globals and the level replace the function's own values; its other variables stay.
  EXPECT_EQ(user->Variables.at("FG_DAEMON_PORT"), "8000");
  EXPECT_EQ(user->Variables.at("ZANTH_IVREL_THING_NAME"), "core-1");
  EXPECT_EQ(user->Variables.at("ZANTH_FG_MQTT_PORT"), "8883");
  EXPECT_EQ(user->Variables.at("LOG_LEVEL"), "DEBUG");  // the lowest of the "Lumo" rules
  EXPECT_EQ(user->Variables.at("OWN"), "x");
  EXPECT_EQ(user->Variables.at("MY_FUNCTION_ZRN"), kPinnedUser);
  auto sys = r->GetConfiguration(kSpoolerZrn);
  ASSERT_TRUE(sys.has_value());
  EXPECT_EQ(sys->Variables.at("LOG_LEVEL"), "NOTSET");  // no "FerngateSystem" rule
}

TEST(Registry, InitTimeoutsFollowTheContainerCanary) {
  RegistryEnv env;
  auto r = mustNew(standardGroup(), env.Deps());
  ASSERT_TRUE(r);
  // The two values are shares of one timeout of 60000 ms: 60000 * 0.3 = 18000 for the canary, and
  // the remaining 42000 for the system functions.
  EXPECT_EQ(r->CanaryLumoInitTimeout(), std::chrono::milliseconds(18000));
  EXPECT_EQ(r->SystemLumoInitTimeout(), std::chrono::milliseconds(42000));
  for (const auto& c : r->GetLumos(kSystemPriority, kPinned)) {
    EXPECT_EQ(c.LifeCycle, (LifeCycleConfiguration{42000, 0})) << c.FunctionZrn;
    EXPECT_TRUE(c.PinnedWithInitializationTimeout());
  }
  // User functions get no initialization timeout from this split, not even when they are pinned.
  EXPECT_EQ(r->GetConfiguration(kPinnedUser)->LifeCycle, (LifeCycleConfiguration{0, 0}));

  // Without a container function the canary gets nothing; the share is truncated in single
  // precision (1001 * 0.3 = 300.3 gives 300).
  struct Case { int32_t p; bool container; int64_t canary; int64_t system; };
  // In each row the canary and system values add up to p, because the system share is what the
  // canary leaves over. With p = 1 the share of 0.3 is truncated to 0 and the system functions
  // keep the whole 1.
  for (auto c : {Case{60000, false, 0, 60000}, Case{1001, true, 300, 701}, Case{1, true, 0, 1}}) {
    config::Runtime rt;
    rt.PostStartHealthCheckTimeout = c.p;
    // Has to be in place before the load below, as the split is already fixed on the registry that
    // New returns.
    env.runtime = rt;
    // kIsolationDefault counts as a container here, which is why the rows that use it have a
    // canary share.
    auto mode = c.container ? model::kIsolationDefault : model::kNoContainer;
    // The single function is a system function, so a container function of either priority is
    // enough to reserve time for the canary.
    auto g = groupWith({Def({.zrn = kShadow, .runtime = "BYOR", .priority = 0, .pinned = true, .mode = mode})});
    auto rr = mustNew(g, env.Deps());
    ASSERT_TRUE(rr);
    EXPECT_EQ(rr->CanaryLumoInitTimeout().count(), c.canary) << c.p;
    EXPECT_EQ(rr->SystemLumoInitTimeout().count(), c.system) << c.p;
    EXPECT_EQ(rr->GetConfiguration(kShadow)->LifeCycle.InitializationTimeout, c.system);
  }
}

TEST(Registry, EmptyGroupAndDuplicates) {
  RegistryEnv env;
  model::GroupConfig noCore;
  auto r = mustNew(noCore, env.Deps());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->IsEmpty());
  EXPECT_TRUE(r->GetLumos(kAllPriority, kAllPinned).empty());
  EXPECT_TRUE(r->IsolationModes().empty());
  EXPECT_FALSE(r->GroupDefaultUid().has_value());
  // With no functions there is no container function either, so the system share is the full
  // 60000.
  EXPECT_EQ(r->SystemLumoInitTimeout(), std::chrono::milliseconds(60000));

  // The same ZRN twice is no error: the later definition replaces the earlier one, leaving one
  // function with the java8 runtime.
  auto g = groupWith({Def({.zrn = kPinnedUser, .runtime = "python3.8"}), Def({.zrn = kPinnedUser, .runtime = "java8"})});
  auto d = mustNew(g, env.Deps());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->GetLumos(kAllPriority, kAllPinned).size(), 1u);
  EXPECT_EQ(d->GetConfiguration(kPinnedUser)->Runtime, "java8");
}

// A group without a core runs nothing; a function there without a user or group is left out
// with a warning instead of failing the group (root is no default). With a core the same
// function is a broken definition and fails the load.
TEST(Registry, AFunctionWithoutRunAsInAGroupWithoutACoreIsLeftOut) {
  RegistryEnv env;
  fg::testing::LogCapture cap("runtime");
  model::GroupConfig noCore;
  // One function lacks the uid and another the gid, since either gap alone is enough to leave a
  // function out. The third has both and is loaded.
  noCore.GroupDefinitions.Lumos.Content = std::vector<model::LumoDefinition>{
      Def({.zrn = kPinnedUser, .uid = std::nullopt}), Def({.zrn = kOnDemandUser, .gid = std::nullopt}),
      Def({.zrn = kHostUser, .mode = model::kNoContainer})};
  auto r = mustNew(noCore, env.Deps());
  ASSERT_TRUE(r);
  // Still empty although the host function was loaded: the answer depends on whether the group has
  // a core, not on how many functions the registry holds.
  EXPECT_TRUE(r->IsEmpty());
  EXPECT_EQ(zrnsOf(r->GetLumos(kAllPriority, kAllPinned)), (std::set<std::string>{kHostUser}));
  for (const auto& zrn : {kPinnedUser, kOnDemandUser}) {
    EXPECT_TRUE(cap.Contains("Function without a user or group to run as is not loaded.\t{\"functionZrn\": \"" +
                             zrn + "\"}"))
        << zrn;
  }

  // The group has a default uid of 1000, yet the load fails, so New does not fill in group
  // defaults for a function that lacks the value. Each layer of the load adds its own prefix to
  // the message.
  auto withCore = groupWith({Def({.zrn = kPinnedUser, .uid = std::nullopt})});
  auto bad = New(&withCore, env.Deps());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "failed to load group: failed to GenerateConfig: failed to transform FunctionExecutionConfig: function " +
                kPinnedUser + " has no run-as uid");
}

// The shared record is the one a copy would show, and stays whole after a reload replaced it.
TEST(Registry, SharedLookupOutlivesAReload) {
  RegistryEnv env;
  auto next = groupWith({Def({.zrn = kHostUser, .mode = model::kNoContainer})});
  // The callback refers to the local group, so that group must live until the last Reload.
  // Returning it by value gives each load its own copy.
  auto r = mustNew(standardGroup(), env.Deps([&]() -> Result<model::GroupConfig> { return next; }));
  ASSERT_TRUE(r);
  auto shared = r->GetSharedConfiguration(kPinnedUser);
  ASSERT_TRUE(shared.has_value());
  auto copy = r->GetConfiguration(kPinnedUser);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(**shared, *copy);
  // A single dereference opens the result and leaves the pointer, so this compares identity,
  // whereas the check above compares contents.
  EXPECT_EQ(*r->GetSharedConfiguration(kPinnedUser), *shared);  // no copy per lookup

  ASSERT_TRUE(r->Reload());
  // The new group lacks this function, so a fresh lookup misses while the record obtained before
  // the reload must remain readable.
  EXPECT_FALSE(r->GetConfiguration(kPinnedUser).has_value());
  EXPECT_EQ((*shared)->FunctionZrn, kPinnedUser);
  EXPECT_EQ((*shared)->Variables.at("OWN"), "x");

  auto nf = r->GetSharedConfiguration(kPinnedUser);
  ASSERT_FALSE(nf.has_value());
  EXPECT_TRUE(nf.error().Is(kFunctionNotFoundErr));
  EXPECT_EQ(nf.error().Message(), "Function [" + kPinnedUser + "] can not be found");
}

// The group a registry holds is the one of its load in force: a reload replaces it, a failed
// reload keeps it.
TEST(Registry, LoadedGroupFollowsTheLoadInForce) {
  RegistryEnv env;
  auto next = groupWith({Def({.zrn = kHostUser, .mode = model::kNoContainer})});
  next.Version = "next";
  bool fail = false;
  auto first = standardGroup();
  first.Version = "first";
  // Flipping the captured flag makes a later Reload fail without building a second registry. The
  // return type is spelled out because the two return statements yield different types.
  auto r = mustNew(first, env.Deps([&]() -> Result<model::GroupConfig> {
    if (fail) return Fail("empty group.json");
    return next;
  }));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->LoadedGroup());
  EXPECT_EQ(r->LoadedGroup()->Version, "first");
  // Taken before the reload, so that the check on it below shows the reload put a new group in
  // place and did not overwrite the one a reader holds.
  auto held = r->LoadedGroup();
  ASSERT_TRUE(r->Reload());
  EXPECT_EQ(r->LoadedGroup()->Version, "next");
  EXPECT_EQ(held->Version, "first");  // what a reader took stays whole
  fail = true;
  EXPECT_FALSE(r->Reload());
  EXPECT_EQ(r->LoadedGroup()->Version, "next");
}

// The owner gid is stored both as text and as a resolved number. Without an owner gid the owner
// setting stays unset, and the function's resource then shows an empty group owner.
model::ResourceDefinition modelResource(std::string id, std::optional<uint32_t> ownerGid, std::string groupPerm = "rw") {
  model::ResourceDefinition r;
  r.Id = std::move(id);
  r.Type = std::string(model::kMLModelStorixObject);
  r.Data.SourcePath = "/w/deployment/mlmodel_public/m";
  r.Data.DestinationPath = "/models";
  if (ownerGid) {
    model::MLModelOwnerSetting o;
    o.GroupOwner = std::to_string(*ownerGid);
    o.GroupPermission = groupPerm;
    o.ResolvedGid = ownerGid;
    r.Data.OwnerSetting = o;
  }
  return r;
}

// The artifact ZRN is derived from the id because errors about a volume or device name the
// resource by it. The group owner is passed as text so that a test can supply one that is not a
// number.
model::ResourceDefinition localResource(std::string id, std::string_view type, std::string groupOwnerId) {
  model::ResourceDefinition r;
  r.Id = std::move(id);
  r.Type = std::string(type);
  r.ArtifactZrn = "zrn:art:" + r.Id;
  r.Data.SourcePath = "/dev/thing";
  r.Data.DestinationPath = "/dev/thing";
  r.Data.GroupOwnerSetting.GroupOwnerId = std::move(groupOwnerId);
  return r;
}

TEST(Registry, ResourcesOfAFunction) {
  RegistryEnv env;
  auto g = groupWith({Def({.zrn = kPinnedUser,
                           .policies = {{"model", ""}, {"vol", "ro"}, {"none", "rw"}, {"plain", "ro"}}})},
                     {modelResource("model", 20), localResource("vol", model::kLocalVolume, "44"),
                      localResource("none", model::kLocalDevice, "-1"), modelResource("plain", std::nullopt)});
  auto r = mustNew(g, env.Deps());
  ASSERT_TRUE(r);
  auto c = r->GetConfiguration(kPinnedUser);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->Resources.size(), 4u);
  // The policy for this resource has an empty permission, and the access comes out as "rw", which
  // is also the group permission in its owner setting.
  EXPECT_EQ(c->Resources[0], (Resource{std::string(model::kMLModelStorixObject), "/w/deployment/mlmodel_public/m",
                                       "/models", "rw", "20", "model"}));
  EXPECT_EQ(c->Resources[1].GroupOwnerId, "44");
  EXPECT_EQ(c->Resources[1].Access, "ro");
  EXPECT_EQ(c->Resources[2].GroupOwnerId, "-1");
  EXPECT_EQ(c->Resources[3].GroupOwnerId, "");
  // Owners 20 and 44 become supplementary groups of the process. The "-1" and the empty owner add
  // none, and neither fails the load.
  EXPECT_EQ(c->Execution.RunAs.Groups, (std::vector<uint32_t>{20, 44}));
}

TEST(Registry, LoadFailures) {
  RegistryEnv env;
  struct Case { const char* name; model::GroupConfig group; std::string want; };
  // Each group breaks one rule. In the gid case the function runs with group 1001, the same gid
  // that owns m1, but has no policy for m1. That would give it access to the resource through its
  // group alone, so the load is refused.
  const std::vector<Case> cases = {
      {"device on the host",
       groupWith({Def({.zrn = kHostUser, .mode = model::kNoContainer, .policies = {{"dev", "rw"}}})},
                 {localResource("dev", model::kLocalDevice, "")}),
       "failed to load group: Volume/Device resource attached to NoContainer lumo.Function=" + kHostUser +
           ", Resource=zrn:art:dev"},
      {"gid that is no number",
       groupWith({Def({.zrn = kPinnedUser, .policies = {{"vol", "rw"}}})},
                 {localResource("vol", model::kLocalVolume, "staff")}),
       "failed to load group: Invalid gid: staff: invalid decimal number: \"staff\""},
      {"shared gid without a policy",
       groupWith({Def({.zrn = kPinnedUser, .gid = 1001})}, {modelResource("m1", 1001)}),
       "failed to load group: invalid lumo resource access policy configuration: lumo '" + kPinnedUser +
           "' is missing a resource access policy to resource 'm1': GID 1001 is shared between lumos and resources: "
           "all lumos sharing the gid of a resource must have a resource access policy to the resource, or the "
           "resource needs to use a different gid."},
      {"unknown runtime", groupWith({Def({.zrn = kPinnedUser, .runtime = "cobol"})}),
       "failed to load group: Unknown runtime: cobol"},
  };
  for (const auto& c : cases) {
    auto r = New(&c.group, env.Deps());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }

  auto missing = groupWith({Def({.zrn = kPinnedUser, .policies = {{"ghost", "rw"}}})});
  auto r = New(&missing, env.Deps());
  ASSERT_FALSE(r.has_value());
  // Compares just the start of the message, leaving the text after the id open.
  EXPECT_TRUE(r.error().Message().starts_with("failed to load group: the resource doesn't exist, id: ghost"))
      << r.error().Message();
}

TEST(Registry, SharedGidRules) {
  RegistryEnv env;
  // Root, a policy to the resource, or a supplementary group from another resource's owner.
  auto asRoot = groupWith({Def({.zrn = kPinnedUser, .uid = 0, .gid = 1001})}, {modelResource("m1", 1001)});
  // The same gid clash that fails for an ordinary user in the test above is accepted for uid 0.
  EXPECT_TRUE(New(&asRoot, env.Deps()).has_value());
  auto withPolicy = groupWith({Def({.zrn = kPinnedUser, .gid = 1001, .policies = {{"m1", "ro"}}})},
                              {modelResource("m1", 1001)});
  // A read-only policy is enough; the check asks for a policy to the resource, not for a certain
  // permission.
  EXPECT_TRUE(New(&withPolicy, env.Deps()).has_value());
  // The function's own gid 5 clashes with nothing. Its policy for vol, however, adds the owner 44
  // as a supplementary group, and 44 also owns m1, for which it has no policy. The rule therefore
  // has to look at the supplementary groups as well as the primary gid.
  auto viaGroups = groupWith({Def({.zrn = kPinnedUser, .gid = 5, .policies = {{"vol", "ro"}}})},
                             {modelResource("m1", 44), localResource("vol", model::kLocalVolume, "44")});
  auto r = New(&viaGroups, env.Deps());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("to resource 'm1': GID 44"), std::string::npos) << r.error().Message();
  // System functions are not checked.
  auto system = groupWith({Def({.zrn = kShadow, .runtime = "BYOR", .priority = 0, .gid = 1001})},
                          {modelResource("m1", 1001)});
  EXPECT_TRUE(New(&system, env.Deps()).has_value());
}

TEST(Registry, CertificateFingerprintAndThingName) {
  RegistryEnv env;
  fg::testing::LogCapture cap("runtime");
  auto g = standardGroup();
  auto h = env.Deps();
  h.IvrelCertFingerprint = [] { return Result<std::string>(Fail("Unable to load certificate, cannot compute hash")); };
  auto r = New(&g, h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "failed to load group: fail to get Ivrel certificate fingerprint: Unable to load certificate, cannot "
            "compute hash");

  ASSERT_TRUE(New(&g, env.Deps()).has_value());
  EXPECT_TRUE(cap.Contains(
      "The current core is using the ZANTH Ivrel certificates with fingerprint.\t{\"fingerprint\": \"4f2a\"}"));

  // Without a source from the key server, a load cannot succeed.
  RegistryDeps bare = env.Deps();
  // An unset callback is reported as a load error of its own. Setting it again below makes the
  // same dependencies work, which shows that nothing else was lacking.
  bare.IvrelCertFingerprint = nullptr;
  EXPECT_EQ(New(&g, bare).error().Message(),
            "failed to load group: fail to get Ivrel certificate fingerprint: no certificate source is installed");
  bare.IvrelCertFingerprint = [] { return Result<std::string>("00ff"); };
  EXPECT_TRUE(New(&g, bare).has_value());

  auto core = env.coreThing;
  // The last part is a bare "core-1", without the "thing/" that the group file in the last test
  // has before it, so no thing name can be derived and the load fails.
  core.ThingZrn = "zrn:zanth:ivrel:aa-west-1:150987654321:core-1";
  env.coreThing = core;
  auto bad = New(&g, env.Deps());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("failed to load group: thing name is unresolved, error: "))
      << bad.error().Message();
}

TEST(Registry, FailedReloadKeepsThePreviousGroup) {
  RegistryEnv env;
  int calls = 0;
  // Fails at two different stages. The first call fails in the loader, whose error is passed on
  // unchanged. The second delivers a group that the registry itself rejects, so that error carries
  // the "failed to load group: " prefix.
  auto r = mustNew(standardGroup(), env.Deps([&]() -> Result<model::GroupConfig> {
    ++calls;
    if (calls == 1) return Fail("failed to read group.json, path: x: No such file or directory");
    return groupWith({Def({.zrn = kPinnedUser, .runtime = "cobol"})});
  }));
  ASSERT_TRUE(r);
  auto st = r->Reload();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "failed to read group.json, path: x: No such file or directory");
  st = r->Reload();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "failed to load group: Unknown runtime: cobol");
  // Functions, aliases and timeouts are each checked, because a failed load must not leave one of
  // them updated and the others old.
  EXPECT_EQ(r->GetLumos(kAllPriority, kAllPinned).size(), 5u);
  EXPECT_EQ(r->GetConfiguration(kPinnedUser)->Runtime, "python3.8");
  EXPECT_TRUE(r->ResolveAliasToFunctionZrn(kBase + "OnDemand").second);
  EXPECT_EQ(r->CanaryLumoInitTimeout(), std::chrono::milliseconds(18000));
}

TEST(Registry, AliasResolutionAndItsLog) {
  RegistryEnv env;
  fg::testing::LogCapture cap("runtime");
  auto g = standardGroup();
  // The version part "prod" is not a number, so this function cannot be reached by its unqualified
  // name. That is logged and does not fail the load.
  g.GroupDefinitions.Lumos.Content->push_back(Def({.zrn = kBase + "Alias:prod"}));
  auto r = mustNew(g, env.Deps());
  ASSERT_TRUE(r);
  EXPECT_TRUE(cap.Contains("Failed to create function registry for unqualified functions.\t{\"errorString\": "
                           "\"Cannot locally reference " + kBase + "Alias:prod by unqualified ZRN -- lumo is not "
                           "number versioned.\\n\"}"));
  // The function deployed under an alias is still reachable by its full ZRN.
  EXPECT_TRUE(r->GetConfiguration(kBase + "Alias:prod").has_value());

  EXPECT_EQ(r->ResolveAliasToFunctionZrn(kBase + "Host"), (std::pair<std::string, bool>{kHostUser, true}));
  EXPECT_TRUE(cap.Contains("Resolved function alias as unqualified zrn.\t{\"alias\": \"" + kBase +
                           "Host\", \"functionZrn\": \"" + kHostUser + "\"}"));
  // False means that the name was passed through, not that the function is missing: the first
  // entry is a loaded function, already given by its full ZRN. The others are a name with no
  // numbered version, a system function and a name that is no ZRN.
  for (const std::string& name : {kHostUser, kBase + "Alias", std::string("zrn:zanth:lumo:::function:FGShadowService"),
                                  std::string("FGRouter")}) {
    EXPECT_EQ(r->ResolveAliasToFunctionZrn(name), (std::pair<std::string, bool>{name, false})) << name;
  }
  EXPECT_TRUE(cap.Contains("Function alias is not resolved, passing through.\t{\"alias\": \"FGRouter\"}"));
}

// Reload reads the deployed group file through the group loader, system functions included.
TEST(Registry, ReloadReadsTheDeployedGroupFile) {
  RegistryEnv env;
  model::GroupConfig none;
  // Starts from an empty group, so New succeeds before any group file exists; the loader does its
  // work at Reload.
  auto r = New(&none, env.Deps(DeployedGroupLoader(env.libPtr(), false, 60)));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE((*r)->IsEmpty());

  const std::string groupDir = commons::DirName(env.lib().GroupConfigFile());
  ASSERT_EQ(::system(("mkdir -p '" + groupDir + "'").c_str()), 0);
  // The function sets neither isolation mode nor user itself. Both come from DefaultConfig, so on
  // this path the group defaults do reach the function, unlike with a group handed straight to
  // New.
  WriteFile(env.lib().GroupConfigFile(), R"({
    "Cores": [{"ThingZrn": "zrn:zanth:ivrel:aa-west-1:150987654321:thing/core-1", "CertZrn": "c"}],
    "GroupDefinitions": {"Lumos": {
      "DefaultConfig": {"Execution": {"IsolationMode": "NoContainer", "RunAs": {"Uid": 1000, "Gid": 1000}}},
      "Content": [{"FunctionZrn": "zrn:zanth:lumo:aa-west-1:150987654321:function:Hello:3",
                   "ArtifactZrn": "zrn:zanth:ferngate:aa-west-1:150987654321:/ferngate/groups/g1/deployments/d1/artifacts/lumo/a1",
                   "DeploymentConfiguration": {"Priority": 1, "Pinned": true, "Runtime": "python3.8",
                                               "Handler": "main.handler", "Timeout": 3, "MemorySize": 16384}}]}}})");
  auto st = (*r)->Reload();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_FALSE((*r)->IsEmpty());
  EXPECT_EQ((*r)->IsolationModes(), (std::set<IsolationMode>{kNoContainer}));
  // The one user function runs on the host and no container function is present, so the canary
  // gets no share. The spooler below accordingly has the full 60000.
  EXPECT_EQ((*r)->CanaryLumoInitTimeout(), std::chrono::milliseconds(0));
  // The file lists no system functions; the loader adds these seven.
  EXPECT_EQ((*r)->GetLumos(kSystemPriority, kPinned).size(), 7u);
  auto hello = (*r)->GetConfiguration(kUserZrn);
  ASSERT_TRUE(hello.has_value());
  const std::string root = commons::JoinPath({env.write(), "deployment", "lumo", kUserDir});
  EXPECT_EQ(hello->WorkingDir, root);
  EXPECT_EQ(hello->Variables.at("PYTHONPATH"), root);
  EXPECT_EQ(hello->Variables.at("LOG_LEVEL"), "NOTSET");  // the default rule is for "FerngateSystem"
  auto spooler = (*r)->GetConfiguration(kSpoolerZrn);
  ASSERT_TRUE(spooler.has_value());
  EXPECT_EQ(spooler->Args, (std::vector<std::string>{commons::JoinPath({env.core(), "lumo", "Sysparts", "sysparts"}),
                                                     "-runAs=cloudSpooler"}));
  EXPECT_EQ(spooler->Variables.at("LOG_LEVEL"), "INFO");
  EXPECT_EQ(spooler->LifeCycle.InitializationTimeout, 60000);
  EXPECT_EQ((*r)->ResolveAliasToFunctionZrn("zrn:zanth:lumo:aa-west-1:150987654321:function:Hello").first, kUserZrn);

  // A file that no longer loads leaves all of this in force.
  WriteFile(env.lib().GroupConfigFile(), "");
  // The error has no load prefix because the loader already rejects the empty file, before the
  // registry gets a group to load.
  st = (*r)->Reload();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "empty group.json");
  EXPECT_TRUE((*r)->GetConfiguration(kUserZrn).has_value());
  // The seven system functions and the one from the file are all still there.
  EXPECT_EQ((*r)->GetLumos(kAllPriority, kAllPinned).size(), 8u);
}

}  // namespace
}  // namespace fg::registry
