/*
 * Checks how setupLumos merges a group's functions with the built-in system functions. The result
 * holds the group's own functions first, then the enabled system functions in the order of
 * SystemLumos(), with unset defaults and the needed variables filled in. The tests shape their
 * input with userLumo and fileEntry, run it through the fixture's build and compare the list or
 * the exact error text. The last test starts from a JSON group file and calls setupLumos directly.
 */
#include "group/config/functions_list.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "group/system/system_lumos.h"
#include "group/model/codec.h"
#include "group/config/fixture.h"

namespace fg::group::config {
namespace {

using system::kCloudSpoolerZrn;
using system::kConnManagerZrn;
using system::kCredbrokerZrn;
using system::kSecretManagerZrn;
using system::kShadowServiceZrn;
using system::kShadowSyncZrn;
using system::kStreamManagerZrn;
using system::SystemLumos;
using system::SystemLumosEnabled;
using systest::EnvVar;
using Vars = std::map<std::string, std::string>;

// One flag for each row of SystemLumos(), matched by position.
const std::vector<bool> kAllOn(7, true);

// A function as a user deploys it. With no vars the Variables map is absent, which is a different
// input from an empty map. The name ends up in the ZRN, so "A" gives "...:function:A:1", and the
// tests tell functions apart by that.
model::LumoDefinition userLumo(const std::string& name, std::optional<Vars> vars = std::nullopt) {
  model::LumoDefinition d;
  d.FunctionZrn = "zrn:zanth:lumo:aa-east-1:150987654321:function:" + name + ":1";
  auto& c = d.FunctionDeploymentConfiguration;
  c.Priority = 1;
  c.Runtime = "python3.7";
  c.Timeout = 3;
  c.MemorySize = 16384;
  c.Environment.Variables = std::move(vars);
  return d;
}

// A group file entry that names a system function. Its memory size, timeout and pinning differ
// from those of userLumo, so a test can see whether they were taken over: the stream manager keeps
// them, the cloud spooler does not.
model::LumoDefinition fileEntry(std::string_view zrn, Vars vars) {
  model::LumoDefinition d;
  d.FunctionZrn = std::string(zrn);
  auto& c = d.FunctionDeploymentConfiguration;
  c.Priority = 0;
  c.Pinned = true;
  c.MemorySize = 4096;
  c.Timeout = 7;
  c.Runtime = "java8";
  c.Environment.Variables = std::move(vars);
  return d;
}

// Keeps list order, so one comparison covers both membership and position.
std::vector<std::string> zrns(const std::vector<model::LumoDefinition>& l) {
  std::vector<std::string> out;
  for (const auto& f : l) out.push_back(f.FunctionZrn);
  return out;
}

// Gives the first match or nullptr. The pointer leads into l and is valid only while that list
// lives and is not changed.
const model::LumoDefinition* find(const std::vector<model::LumoDefinition>& l, std::string_view zrn) {
  for (const auto& f : l) {
    if (f.FunctionZrn == zrn) return &f;
  }
  return nullptr;
}

class FunctionsListTest : public systest::SysTest {
 protected:
  // The default uid is 1000 and the default gid 1001, two different values so that a mix-up would
  // show. The 60 feeds the credbroker's timeout. An empty enabled vector switches off all the
  // system functions.
  Result<std::vector<model::LumoDefinition>> build(const std::vector<model::LumoDefinition>& lumos,
                                                   const std::vector<bool>& enabled = kAllOn,
                                                   model::IsolationMode mode = model::kFerngateContainer) {
    return setupLumos(lumos, mode, 1000, 1001, lib(), 60, enabled);
  }
};

TEST_F(FunctionsListTest, NoFunctionsGivesTheSevenSystemFunctions) {
  auto l = build({});
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_EQ(l->size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    // With no user functions in front, position i of the result is row i of the table.
    const auto& rec = SystemLumos()[i];
    const auto& f = (*l)[i];
    SCOPED_TRACE(rec.Name);
    EXPECT_EQ(f.FunctionZrn, rec.Zrn);
    EXPECT_TRUE(f.GetIsPinned());
    EXPECT_EQ(f.GetPriority(), 0);
    EXPECT_EQ(f.GetExecArgs(), std::vector<std::string>{"-runAs=" + rec.Name});
    // The credbroker's timeout is the 60 passed by build plus 3; the others stay at 3.
    EXPECT_EQ(f.FunctionDeploymentConfiguration.Timeout, rec.Name == "credbroker" ? 63 : 3);
    EXPECT_EQ(f.GetExecution().IsolationMode, model::kFerngateContainer);
    EXPECT_EQ(f.GetExecution().RunAs, (model::RunAs{1000u, 1001u}));
  }
}

TEST_F(FunctionsListTest, DisabledSystemFunctionIsLeftOutAndTheTableStays) {
  std::vector<bool> enabled = kAllOn;
  // Position 6 is the row of the secret manager.
  enabled[6] = false;
  auto l = build({}, enabled);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), 6u);
  EXPECT_EQ(find(*l, kSecretManagerZrn), nullptr);
  // The flags travel as an argument, so the shared table must still read all on; a change there
  // would leak into later loads in the same process.
  EXPECT_EQ(SystemLumosEnabled(), kAllOn);

  // An empty vector has no flag for any row and leaves out all seven, so just the user function
  // remains.
  auto none = build({userLumo("Hello")}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(zrns(*none), std::vector<std::string>{userLumo("Hello").FunctionZrn});
}

TEST_F(FunctionsListTest, CloudSpoolerEntryOnlyConfiguresTheBuiltInSpooler) {
  auto l = build({fileEntry(kCloudSpoolerZrn, {{"FG_CONFIG_STORAGE_TYPE", "FileSystem"},
                                               {"FG_CONFIG_MAX_SIZE_BYTES", ""},
                                               {"FG_CONFIG_SUBSCRIPTION_QUALITY", "AtLeastOncePersistent"},
                                               {"OTHER", "x"}})});
  ASSERT_TRUE(l) << l.error().Message();
  // Still seven: the entry is folded into the built-in spooler instead of being listed as a
  // function of its own.
  ASSERT_EQ(l->size(), 7u);
  // The spooler's row in the table; no user function shifts it here.
  const auto& spooler = (*l)[1];
  ASSERT_EQ(spooler.FunctionZrn, kCloudSpoolerZrn);
  EXPECT_TRUE(spooler.GetIsPinned());
  EXPECT_EQ(spooler.FunctionDeploymentConfiguration.MemorySize, 0);  // nothing else of the entry
  const auto& vars = *spooler.GetEnvironment().Variables;
  EXPECT_EQ(vars.at("FG_CONFIG_STORAGE_TYPE"), "FileSystem");
  EXPECT_EQ(vars.at("FG_CONFIG_SUBSCRIPTION_QUALITY"), "AtLeastOncePersistent");
  // A setting given as empty text is dropped, not handed on as an empty value, and OTHER does not
  // reach the spooler at all.
  EXPECT_FALSE(vars.contains("FG_CONFIG_MAX_SIZE_BYTES"));
  EXPECT_FALSE(vars.contains("OTHER"));
}

TEST_F(FunctionsListTest, UserFunctionsComeFirstWithTheirAdditions) {
  auto a = userLumo("A", Vars{{"ROUTER_FUNCTION_ZRN", "zrn:mine"}, {"KEEP", "1"}});
  auto b = userLumo("B");  // no variables at all
  b.FunctionDeploymentConfiguration.Environment.Execution.IsolationMode = model::kNoContainer;
  // A uid of 0 is a given value, not an unset one, so it must survive while the missing gid is
  // filled in.
  b.FunctionDeploymentConfiguration.Environment.Execution.RunAs.Uid = 0;
  const std::vector<model::LumoDefinition> input{a, b};
  auto l = build(input);
  ASSERT_TRUE(l) << l.error().Message();
  // Two user functions and the seven system functions.
  ASSERT_EQ(l->size(), 9u);
  EXPECT_EQ((*l)[0].FunctionZrn, a.FunctionZrn);
  EXPECT_EQ((*l)[1].FunctionZrn, b.FunctionZrn);
  EXPECT_EQ((*l)[2].FunctionZrn, kConnManagerZrn);

  // The router variable is overwritten even though the user set it, the shadow variable is added,
  // and the unrelated KEEP passes through.
  EXPECT_EQ(*(*l)[0].GetEnvironment().Variables,
            (Vars{{"ROUTER_FUNCTION_ZRN", "zrn:zanth:lumo:::function:FGRouter"},
                  {"SHADOW_FUNCTION_ZRN", "zrn:zanth:lumo:::function:FGShadowService"},
                  {"KEEP", "1"}}));
  // B came without a Variables map, so one has to be created to hold the additions.
  EXPECT_EQ(*(*l)[1].GetEnvironment().Variables,
            (Vars{{"ROUTER_FUNCTION_ZRN", "zrn:zanth:lumo:::function:FGRouter"},
                  {"SHADOW_FUNCTION_ZRN", "zrn:zanth:lumo:::function:FGShadowService"}}));
  // Defaults fill only what is unset, the uid and gid each on its own.
  EXPECT_EQ((*l)[0].GetExecution().IsolationMode, model::kFerngateContainer);
  EXPECT_EQ((*l)[0].GetExecution().RunAs, (model::RunAs{1000u, 1001u}));
  EXPECT_EQ((*l)[1].GetExecution().IsolationMode, model::kNoContainer);
  EXPECT_EQ((*l)[1].GetExecution().RunAs, (model::RunAs{0u, 1001u}));
  // The caller's list is not touched.
  EXPECT_EQ(input[0], a);
  EXPECT_EQ(input[1], b);
}

TEST_F(FunctionsListTest, LifecycleTimeoutsFromVariables) {
  // A case with an error text is expected to fail, and its want is then not looked at. The two
  // numbers of a life cycle are the initialization and the destruction timeout, in that order.
  struct Case {
    std::string name;
    Vars vars;
    model::LifeCycleConfiguration given;
    model::LifeCycleConfiguration want;
    std::string error;
  };
  // A variable counts only while the matching life cycle value is zero: with 7000 given, the
  // "5000" is ignored, and with 1 given, even "abc" goes unnoticed because it is not parsed. Empty
  // text leaves the value at zero. The limit is a signed 32-bit number, so 2147483648, one above
  // the largest, is out of range, while "1.5" is refused as no integer.
  const std::vector<Case> cases = {
      {"init from variable", {{"InitializationTimeout", "5000"}}, {}, {5000, 0}, ""},
      {"destruction from variable", {{"DestructionTimeout", "-20"}}, {}, {0, -20}, ""},
      {"lifecycle wins", {{"InitializationTimeout", "5000"}}, {7000, 0}, {7000, 0}, ""},
      {"empty variable", {{"InitializationTimeout", ""}}, {}, {0, 0}, ""},
      {"bad init", {{"InitializationTimeout", "abc"}}, {}, {},
       "failed to convert InitializationTimeout to int, InitializationTimeout: abc: \"abc\" is not an integer"},
      {"bad destruction", {{"DestructionTimeout", "1.5"}}, {}, {},
       "failed to convert DestructionTimeout to int, DestructionTimeout: 1.5: \"1.5\" is not an integer"},
      {"beyond 32 bits", {{"InitializationTimeout", "2147483648"}}, {}, {},
       "failed to convert InitializationTimeout to int, InitializationTimeout: 2147483648: "
       "\"2147483648\" is out of range"},
      {"bad but not needed", {{"InitializationTimeout", "abc"}}, {1, 0}, {1, 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = userLumo("T", c.vars);
    f.FunctionDeploymentConfiguration.LifeCycle = c.given;
    auto l = build({f});
    if (!c.error.empty()) {
      // One function with a bad timeout fails the whole list; no partial result is given.
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_EQ((*l)[0].GetLifeCycle(), c.want);
  }
}

TEST_F(FunctionsListTest, StreamProcessorTakesItsPlaceAndHandsOnItsPort) {
  // The space in the directory name shows that the list is split at commas, not at blanks, and
  // that just the blanks around an item are trimmed.
  const std::string ro1 = makeDir("ro one");
  const std::string ro2 = makeDir("ro2");
  auto sm = fileEntry(kStreamManagerZrn, {{"STREAM_MANAGER_SERVER_PORT", "8088"},
                                          {"STREAM_MANAGER_READ_ONLY_DIRS", ro1 + ", " + ro2}});
  // Sets the uid alone, so the gid still has to come from the default: {42, 1001}.
  sm.FunctionDeploymentConfiguration.Environment.Execution.RunAs.Uid = 42;
  auto l = build({userLumo("A"), sm, userLumo("B")});
  ASSERT_TRUE(l) << l.error().Message();
  // Three entries from the group plus the seven table rows. The stream manager has no row of its
  // own in the table, so it appears once, at the position the group gave it.
  ASSERT_EQ(l->size(), 10u);
  EXPECT_EQ((*l)[1].FunctionZrn, kStreamManagerZrn);
  EXPECT_EQ((*l)[2].FunctionZrn, userLumo("B").FunctionZrn);

  const auto& s = (*l)[1];
  const auto& c = s.FunctionDeploymentConfiguration;
  // In container mode the paths are those seen inside the container, here below /lumo, not those
  // of the core directory on the host.
  EXPECT_EQ(c.Executable, "/lumo/sysparts");
  EXPECT_EQ(c.ExecArgs, std::vector<std::string>{"-runAs=streamManager"});
  // Memory size, timeout and pinning are kept from the entry, unlike with the spooler.
  EXPECT_EQ(c.MemorySize, 4096);
  EXPECT_EQ(c.Timeout, 7);
  EXPECT_TRUE(c.Pinned);
  EXPECT_EQ(s.GetExecution().RunAs, (model::RunAs{42u, 1001u}));
  // The directory list is passed on as written, blank included. No store directory was given, so
  // the default inside the container is filled in and STREAM_MANAGER_USER_PROVIDED_ROOT_DIR stays
  // out.
  EXPECT_EQ(*s.GetEnvironment().Variables,
            (Vars{{"STREAM_MANAGER_SERVER_PORT", "8088"},
                  {"STREAM_MANAGER_READ_ONLY_DIRS", ro1 + ", " + ro2},
                  {"STREAM_MANAGER_STORE_ROOT_DIR", "/state/stream_manager"},
                  {"STREAM_MANAGER_CLASS_PATH", "/lumo/stream_manager/ZANTHFerngateStreamManager.jar:/runtime/java8/*"}}));

  // Function A stands before the stream manager, so the port must reach the whole list and not
  // just the entries that follow.
  for (const auto& f : *l) {
    SCOPED_TRACE(f.FunctionZrn);
    ASSERT_TRUE(f.GetEnvironment().Variables);
    EXPECT_EQ(f.GetEnvironment().Variables->at("STREAM_MANAGER_SERVER_PORT"), "8088");
  }
}

TEST_F(FunctionsListTest, StreamProcessorOnTheHost) {
  const std::string store = makeDir("store");
  // The empty flags leave out the system functions, so the stream manager is the whole result.
  auto l = build({fileEntry(kStreamManagerZrn, {{"STREAM_MANAGER_STORE_ROOT_DIR", store}})}, {},
                 model::kNoContainer);
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_EQ(l->size(), 1u);
  const auto& s = (*l)[0];
  // Without a container the executable and the class path point into the core directory on the
  // host.
  EXPECT_EQ(s.FunctionDeploymentConfiguration.Executable, core() + "/lumo/Sysparts/sysparts");
  EXPECT_EQ(s.GetExecution().IsolationMode, model::kNoContainer);
  // A store directory given by the group adds the USER_PROVIDED marker. No port was given, so no
  // port variable appears either.
  EXPECT_EQ(*s.GetEnvironment().Variables,
            (Vars{{"STREAM_MANAGER_STORE_ROOT_DIR", store},
                  {"STREAM_MANAGER_USER_PROVIDED_ROOT_DIR", "true"},
                  {"STREAM_MANAGER_CLASS_PATH",
                   core() + "/lumo/Sysparts/stream_manager/ZANTHFerngateStreamManager.jar:" + core() + "/runtime/java8/*"}}));
}

TEST_F(FunctionsListTest, StreamProcessorDirectoriesMustExist) {
  const std::string ro = makeDir("ro");
  // This path is deliberately never created, so stat fails on it.
  const std::string missing = root() + "/missing";
  struct Case {
    Vars vars;
    std::string error;
  };
  // A root directory set to empty text is not treated as unset: it is checked like any other and
  // fails. In the read-only list the blanks are trimmed before the check, so stat sees the bare
  // path, while the message quotes the value in full. The existing directory ahead of the missing
  // one passes, so the message names the second.
  const std::vector<Case> cases = {
      {{{"STREAM_MANAGER_STORE_ROOT_DIR", missing}},
       "root directory provided for lumo zrn:zanth:lumo:::function:FGStreamManager:1 does not exist or is invalid. "
       "Environment Variable: STREAM_MANAGER_STORE_ROOT_DIR, Value: " + missing + ": stat " + missing +
           ": No such file or directory"},
      {{{"STREAM_MANAGER_STORE_ROOT_DIR", ""}},
       "root directory provided for lumo zrn:zanth:lumo:::function:FGStreamManager:1 does not exist or is invalid. "
       "Environment Variable: STREAM_MANAGER_STORE_ROOT_DIR, Value: : stat : No such file or directory"},
      {{{"STREAM_MANAGER_READ_ONLY_DIRS", ro + " ,  " + missing + " "}},
       "read only directory " + missing + " provided for lumo zrn:zanth:lumo:::function:FGStreamManager:1 does not "
       "exist or is invalid. Environment Variable: STREAM_MANAGER_READ_ONLY_DIRS, Value: " + ro + " ,  " + missing +
           " : stat " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto l = build({userLumo("A"), fileEntry(kStreamManagerZrn, c.vars)});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), c.error);
  }
}

TEST_F(FunctionsListTest, UnknownDefaultModeFails) {
  // The default mode is the zero value, meaning that nothing was chosen, so a caller has to settle
  // on a real mode before building the list.
  auto l = build({}, kAllOn, model::kIsolationDefault);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "unknown isolation mode: 0");
}

TEST_F(FunctionsListTest, AllProxyReachesTheListedSystemFunctions) {
  // Has to be set before build, because setupLumos reads the process environment while it makes
  // the list; the old value returns when the test ends.
  EnvVar proxy("all_proxy", "socks5://127.0.0.1:1080");
  auto l = build({});
  ASSERT_TRUE(l);
  EXPECT_EQ(find(*l, kShadowSyncZrn)->GetEnvironment().Variables->at("all_proxy"), "socks5://127.0.0.1:1080");
  // The proxy is handed to some system functions only, and the shadow service is not among them.
  EXPECT_FALSE(find(*l, kShadowServiceZrn)->GetEnvironment().Variables->contains("all_proxy"));
}

}  // namespace
}  // namespace fg::group::config

namespace fg::group::config {
namespace {

// A group file as a deployment writes it: the spooler and stream-processor entries, one user
// function with its timeout in a variable, and the defaults for everything else.
TEST_F(FunctionsListTest, SampleGroupFile) {
  // The store has to be a real directory, since a missing one fails the setup.
  const std::string store = makeDir("sm-store");
  // The raw string is closed and reopened around store, so this run's temporary path lands inside
  // the JSON.
  const std::string json = R"({
    "Cores": [{"ThingZrn": "zrn:zanth:ivrel:aa-east-1:150987654321:thing/core"}],
    "GroupDefinitions": {"Lumos": {
      "DefaultConfig": {"Execution": {"IsolationMode": "NoContainer", "RunAs": {"Uid": 1000, "Gid": 1000}}},
      "Content": [
        {"FunctionZrn": "zrn:zanth:lumo:::function:FGCloudSpooler:1",
         "DeploymentConfiguration": {"Environment": {"Variables": {"FG_CONFIG_MAX_SIZE_BYTES": "2621440"}}}},
        {"FunctionZrn": "zrn:zanth:lumo:aa-east-1:150987654321:function:Hello:1",
         "DeploymentConfiguration": {"Priority": 1, "Runtime": "python3.7", "Timeout": 3, "MemorySize": 16384,
           "Environment": {"Variables": {"InitializationTimeout": "5000"},
                           "Execution": {"IsolationMode": "FerngateContainer"}}}},
        {"FunctionZrn": "zrn:zanth:lumo:::function:FGStreamManager:1",
         "DeploymentConfiguration": {"Priority": 0, "Pinned": true, "Runtime": "java8", "Timeout": 3,
           "Environment": {"Variables": {"STREAM_MANAGER_SERVER_PORT": "8088",
                                         "STREAM_MANAGER_STORE_ROOT_DIR": ")" + store + R"("}}}}
      ]}}})";
  // This is parsing alone; setupLumos is called by hand below with the defaults taken from the
  // document. Uid and Gid can be dereferenced there because the document gives both.
  auto g = model::FromJson<model::GroupConfig>(json);
  ASSERT_TRUE(g) << g.error().Message();
  const auto& def = g->GroupDefinitions.Lumos.DefaultConfig.Execution;
  // Passes 10 where build passes 60, so the credbroker is expected at 10 + 3 = 13.
  auto l = setupLumos(g->GetLumos(), def.IsolationMode, *def.RunAs.Uid, *def.RunAs.Gid, lib(), 10, kAllOn);
  ASSERT_TRUE(l) << l.error().Message();

  // The spooler entry is gone from the group's part, because it merely configures the table's row.
  // Hello and the stream manager keep their order in the file.
  std::vector<std::string> want = {"zrn:zanth:lumo:aa-east-1:150987654321:function:Hello:1",
                                   std::string(kStreamManagerZrn)};
  for (const auto& rec : SystemLumos()) want.push_back(rec.Zrn);
  EXPECT_EQ(zrns(*l), want);

  const auto& hello = (*l)[0];
  EXPECT_EQ(hello.GetLifeCycle().InitializationTimeout, 5000);
  // Hello names its own isolation mode, which wins over the group's NoContainer, while its missing
  // uid and gid come from the group.
  EXPECT_EQ(hello.GetExecution(), (model::FunctionExecutionConfig{model::kFerngateContainer, {1000u, 1000u}}));
  // InitializationTimeout is copied into the life cycle, yet it also stays among the variables.
  EXPECT_EQ(*hello.GetEnvironment().Variables,
            (Vars{{"InitializationTimeout", "5000"},
                  {"SHADOW_FUNCTION_ZRN", "zrn:zanth:lumo:::function:FGShadowService"},
                  {"ROUTER_FUNCTION_ZRN", "zrn:zanth:lumo:::function:FGRouter"},
                  {"STREAM_MANAGER_SERVER_PORT", "8088"}}));

  const auto* spooler = find(*l, kCloudSpoolerZrn);
  ASSERT_NE(spooler, nullptr);
  // The entry gave no execution settings, so the spooler runs with the group's mode and ids.
  EXPECT_EQ(spooler->GetExecution(), (model::FunctionExecutionConfig{model::kNoContainer, {1000u, 1000u}}));
  // The entry's setting joins the variables the built-in spooler already has and does not replace
  // them.
  EXPECT_EQ(spooler->GetEnvironment().Variables->at("FG_PERSISTENT_DB_FILE"), "/proc/self/cwd/spooler/spooler.db");
  EXPECT_EQ(spooler->GetEnvironment().Variables->at("FG_CONFIG_MAX_SIZE_BYTES"), "2621440");
  EXPECT_EQ(find(*l, kCredbrokerZrn)->FunctionDeploymentConfiguration.Timeout, 13);
  // An exact match: the port is handed on, but the router and shadow variables of user functions
  // are not added here.
  EXPECT_EQ(*find(*l, kCredbrokerZrn)->GetEnvironment().Variables, (Vars{{"STREAM_MANAGER_SERVER_PORT", "8088"}}));
  EXPECT_EQ(find(*l, kStreamManagerZrn)->GetEnvironment().Variables->at("STREAM_MANAGER_USER_PROVIDED_ROOT_DIR"), "true");
}

}  // namespace
}  // namespace fg::group::config
