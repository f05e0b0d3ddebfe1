/*
 * Checks how a function definition becomes the record used to start it: program, arguments,
 * working directory and environment. Most tests build a definition with Def, pass it through
 * Transform and compare the result with values written out by hand, once for functions in a
 * container, where paths are fixed, and once for functions on the host, where paths come from the
 * environment's directories. The rest cover the error texts and the smaller helpers, newGenerator,
 * appendPath, LoadCommonParams and GetVariablesList. No function is started; only the generated
 * records are examined.
 */
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/path.h"
#include "registry/fixture.h"
#include "registry/function_config.h"

namespace fg::registry {
namespace {

using namespace testing;
using Vars = std::map<std::string, std::string>;

constexpr char kIPDetectorZrn[] = "zrn:zanth:lumo:::function:FGIPDetector:1";
// Follows the same colon-to-dot rule as kUserDir; the empty fields leave three dots in a row,
// ":::" becoming "...".
constexpr char kIPDetectorDir[] = "zrn.zanth.lumo...function.FGIPDetector.1";

// The base variables every function gets, plus the ones given.
Vars withBase(const std::string& zrn, Vars extra, const std::string& encoding = "json") {
  // The version matches the last part of RegistryEnv's core directory. The encoding defaults to
  // "json" because a definition that leaves it empty still gets that value in its environment.
  Vars v{{"MY_FUNCTION_ZRN", zrn}, {"FGC_VERSION", "1.11.6"}, {"ENCODING_TYPE", encoding}};
  for (auto& [k, val] : extra) v[k] = val;
  return v;
}

// One row of the tables below: def is the input, and the fields after it are the expected output.
// vars is the complete environment, so a variable too many fails the case just as a missing one
// does.
struct GenCase {
  std::string name;
  DefSpec def;
  std::string executable;
  std::vector<std::string> args;
  std::string workingDir;
  Vars vars;
};

// A failed ASSERT returns from this helper only, so the remaining cases still run. All cases share
// these source lines, so the trace with the case name is what tells their failures apart.
void expectGenerated(const GenCase& c, const dir::DirLibrary& lib) {
  SCOPED_TRACE(c.name);
  auto got = Transform(Def(c.def), lib);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Executable, c.executable);
  EXPECT_EQ(got->Args, c.args);
  EXPECT_EQ(got->WorkingDir, c.workingDir);
  EXPECT_EQ(got->Variables, c.vars);
}

// Expected paths are literals because a container sees fixed locations: the function's code in
// /lumo, the runtimes in /runtime. The working directory is /state for the priority 0 functions,
// even with the java8 runtime, and /lumo for the others.
TEST(Generators, InsideAContainer) {
  RegistryEnv env;
  const std::string z = kUserZrn;
  // Search paths keep the definition's value in front and add the generated parts after it:
  // "/opt/bin" becomes "/opt/bin:/lumo:/usr/bin:/usr/local/bin" for a system function.
  // LD_LIBRARY_PATH is the exception, with /runtime/executable ahead of "/opt/lib". An empty value
  // counts as unset, so an empty PYTHONPATH gives plain "/lumo" and an empty HOME becomes "/lumo",
  // while "/home/fn" is kept.
  const std::vector<GenCase> cases = {
      {"system function",
       {.zrn = kSpoolerZrn, .runtime = "BYOR", .priority = 0, .handler = "", .args = std::vector<std::string>{"-runAs=cloudSpooler"}},
       "/lumo/sysparts",
       {"/lumo/sysparts", "-runAs=cloudSpooler"},
       "/state",
       withBase(kSpoolerZrn, {{"PATH", "/lumo:/usr/bin:/usr/local/bin"}})},
      {"system function with its own PATH",
       {.zrn = kSpoolerZrn, .runtime = "BYOR", .priority = 0, .vars = Vars{{"PATH", "/opt/bin"}}},
       "/lumo/sysparts",
       {"/lumo/sysparts"},
       "/state",
       withBase(kSpoolerZrn, {{"PATH", "/opt/bin:/lumo:/usr/bin:/usr/local/bin"}})},
      {"IP detector",
       {.zrn = kIPDetectorZrn, .runtime = "BYOR", .priority = 0},
       "/lumo/ipdetector",
       {"/lumo/ipdetector"},
       "/state",
       withBase(kIPDetectorZrn, {{"PATH", "/lumo:/usr/bin:/usr/local/bin"}})},
      {"native without PATH",
       {.runtime = "executable", .handler = "bin/hello", .args = std::vector<std::string>{"-v"}, .encoding = "binary"},
       "/lumo/bin/hello",
       {"/lumo/bin/hello", "-v"},
       "/lumo",
       withBase(z, {{"LD_LIBRARY_PATH", "/runtime/executable"}, {"PATH", "/lumo"}}, "binary")},
      {"native with PATH and LD_LIBRARY_PATH",
       {.runtime = "executable", .handler = "hello", .vars = Vars{{"PATH", "/opt/bin"}, {"LD_LIBRARY_PATH", "/opt/lib"}}},
       "/lumo/hello",
       {"/lumo/hello"},
       "/lumo",
       withBase(z, {{"LD_LIBRARY_PATH", "/runtime/executable:/opt/lib"}, {"PATH", "/opt/bin:/lumo"}})},
      {"python",
       {.runtime = "python3.8"},
       "python3.8",
       {"python3.8", "-u", "/runtime/python/lumo_runtime.py", "--handler=main.handler"},
       "/lumo",
       withBase(z, {{"PYTHONPATH", "/lumo"}, {"PATH", "/usr/bin:/usr/local/bin"}, {"HOME", "/lumo"}})},
      {"python with search paths and an empty HOME",
       {.runtime = "python2.7", .vars = Vars{{"PYTHONPATH", "/x"}, {"PATH", "/opt/bin"}, {"HOME", ""}}},
       "python2.7",
       {"python2.7", "-u", "/runtime/python/lumo_runtime.py", "--handler=main.handler"},
       "/lumo",
       withBase(z, {{"PYTHONPATH", "/x:/lumo"}, {"PATH", "/opt/bin:/usr/bin:/usr/local/bin"}, {"HOME", "/lumo"}})},
      {"python keeps its own HOME",
       {.runtime = "python3.7", .vars = Vars{{"HOME", "/home/fn"}, {"PYTHONPATH", ""}}},
       "python3.7",
       {"python3.7", "-u", "/runtime/python/lumo_runtime.py", "--handler=main.handler"},
       "/lumo",
       withBase(z, {{"PYTHONPATH", "/lumo"}, {"PATH", "/usr/bin:/usr/local/bin"}, {"HOME", "/home/fn"}})},
      {"nodejs",
       {.runtime = "nodejs12.x", .handler = "index.handler"},
       "nodejs12.x",
       {"nodejs12.x", "/runtime/nodejs/lumo_nodejs_runtime.js", "--handler=index.handler"},
       "/lumo",
       withBase(z, {{"NODE_PATH", "/lumo:/runtime/nodejs/node_modules:/lumo/node_modules"},
                    {"PATH", "/usr/bin:/usr/local/bin"}})},
      {"nodejs8.10 with NODE_PATH",
       {.runtime = "nodejs8.10", .handler = "index.handler", .vars = Vars{{"NODE_PATH", "/n"}}},
       "nodejs8.10",
       {"nodejs8.10", "/runtime/nodejs/lumo_nodejs_runtime.js", "--handler=index.handler"},
       "/lumo",
       withBase(z, {{"NODE_PATH", "/n:/lumo:/runtime/nodejs/node_modules:/lumo/node_modules"},
                    {"PATH", "/usr/bin:/usr/local/bin"}})},
      {"nodejs8.x",
       {.runtime = "nodejs8.x", .handler = "i.h"},
       "nodejs8.x",
       {"nodejs8.x", "/runtime/nodejs/lumo_nodejs_runtime.js", "--handler=i.h"},
       "/lumo",
       withBase(z, {{"NODE_PATH", "/lumo:/runtime/nodejs/node_modules:/lumo/node_modules"},
                    {"PATH", "/usr/bin:/usr/local/bin"}})},
      {"java user function",
       {.runtime = "java8", .handler = "a.B::handle"},
       "java8",
       {"java8", "-classpath", "/runtime/java8/*:/lumo:/lumo/lib/*", std::string(kJavaRuntimeMainClass),
        "--handler=a.B::handle"},
       "/lumo",
       withBase(z, {{"PATH", "/usr/bin:/usr/local/bin"}})},
      {"java system function",
       {.zrn = kSpoolerZrn, .runtime = "java8", .priority = 0, .handler = "a.B"},
       "java8",
       {"java8", "-classpath", "/runtime/java8/*:/lumo:/lumo/lib/*", std::string(kJavaRuntimeMainClass), "--handler=a.B"},
       "/state",
       withBase(kSpoolerZrn, {{"PATH", "/usr/bin:/usr/local/bin"}})},
  };
  for (const auto& c : cases) expectGenerated(c, env.lib());
}

// The container rules again with host directories in place of the fixed ones: root stands for
// /lumo, runtime for /runtime and state for /state. Python, Node.js and Java are still named
// without a directory, so they are not tied to any of these paths.
TEST(Generators, OnTheHost) {
  RegistryEnv env;
  const std::string z = kUserZrn;
  // User functions run from the writable tree, in a directory named after their ZRN; the system
  // programs below come from the core tree.
  const std::string root = commons::JoinPath({env.write(), "deployment", "lumo", kUserDir});
  const std::string runtime = commons::JoinPath({env.core(), "runtime"});
  // The spooler's program lies in the shared Sysparts directory, whereas the IP detector has a
  // directory named after its own ZRN. In both cases the program's directory leads the PATH.
  const std::string sysparts = commons::JoinPath({env.core(), "lumo", "Sysparts", "sysparts"});
  const std::string state = commons::JoinPath({env.write(), "var", "state"});
  const auto host = model::kNoContainer;
  // The NODE_PATH case shows the substitution in full:
  // "/lumo:/runtime/nodejs/node_modules:/lumo/node_modules" turns into root, then the runtime's
  // node_modules, then root's node_modules.
  const std::vector<GenCase> cases = {
      {"system function",
       {.zrn = kSpoolerZrn, .runtime = "BYOR", .priority = 0, .mode = host},
       sysparts,
       {sysparts},
       state,
       withBase(kSpoolerZrn, {{"PATH", commons::DirName(sysparts) + ":/usr/bin:/usr/local/bin"}})},
      {"IP detector",
       {.zrn = kIPDetectorZrn, .runtime = "BYOR", .priority = 0, .mode = host},
       commons::JoinPath({env.core(), "lumo", kIPDetectorDir, "ipdetector"}),
       {commons::JoinPath({env.core(), "lumo", kIPDetectorDir, "ipdetector"})},
       state,
       withBase(kIPDetectorZrn,
                {{"PATH", commons::JoinPath({env.core(), "lumo", kIPDetectorDir}) + ":/usr/bin:/usr/local/bin"}})},
      {"native",
       {.runtime = "executable", .mode = host, .handler = "hello"},
       root + "/hello",
       {root + "/hello"},
       root,
       withBase(z, {{"LD_LIBRARY_PATH", runtime + "/executable"}, {"PATH", root}})},
      {"python",
       {.runtime = "python3.8", .mode = host},
       "python3.8",
       {"python3.8", "-u", runtime + "/python/lumo_runtime.py", "--handler=main.handler"},
       root,
       withBase(z, {{"PYTHONPATH", root}, {"PATH", "/usr/bin:/usr/local/bin"}, {"HOME", root}})},
      {"nodejs",
       {.runtime = "nodejs10.x", .mode = host, .handler = "i.h"},
       "nodejs10.x",
       {"nodejs10.x", runtime + "/nodejs/lumo_nodejs_runtime.js", "--handler=i.h"},
       root,
       withBase(z, {{"NODE_PATH", root + ":" + runtime + "/nodejs/node_modules:" + root + "/node_modules"},
                    {"PATH", "/usr/bin:/usr/local/bin"}})},
      {"java",
       {.runtime = "java8", .mode = host, .handler = "a.B"},
       "java8",
       {"java8", "-classpath", runtime + "/java8/*:" + root + ":" + root + "/lib/*", std::string(kJavaRuntimeMainClass),
        "--handler=a.B"},
       root,
       withBase(z, {{"PATH", "/usr/bin:/usr/local/bin"}})},
  };
  for (const auto& c : cases) expectGenerated(c, env.lib());
}

// With the native loader in the runtime directory, it starts the function's program.
TEST(Generators, NativeLoaderGoesInFront) {
  RegistryEnv env;
  const std::string nativeDir = commons::JoinPath({env.core(), "runtime", "executable"});
  // RegistryEnv only joins these path names, so the test makes the directories itself. The quotes
  // keep a temporary path with spaces in one piece.
  ASSERT_EQ(::system(("mkdir -p '" + nativeDir + "'").c_str()), 0);
  // An empty file is enough, since the record depends on the loader being there and nothing is
  // run.
  WriteFile(nativeDir + "/libc.so", "");
  const std::string root = commons::JoinPath({env.write(), "deployment", "lumo", kUserDir});

  auto got = Transform(Def({.runtime = "executable", .mode = model::kNoContainer, .handler = "hello",
                            .args = std::vector<std::string>{"a"}}), env.lib());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Executable, root + "/hello");
  // The loader becomes the first argument and the program its parameter, followed by the
  // function's own "a". Executable above still names the program, so only Args shows that a loader
  // is in use.
  EXPECT_EQ(got->Args, (std::vector<std::string>{nativeDir + "/libc.so", root + "/hello", "a"}));
  // Inside a container the daemon looks at /runtime/executable on its own file system, where
  // there is no loader.
  auto inContainer = Transform(Def({.runtime = "executable", .handler = "hello"}), env.lib());
  ASSERT_TRUE(inContainer.has_value());
  EXPECT_EQ(inContainer->Args, (std::vector<std::string>{"/lumo/hello"}));
}

TEST(Generators, NativeHandlerMustStayInsideTheRoot) {
  RegistryEnv env;
  // Covers absolute paths and ".." as a path component in each position. "bin/../../x" enters bin,
  // returns to the root and then climbs above it; "a/.." ends at the root itself, which is no
  // program.
  for (const char* bad : {"/bin/sh", "../../bin/sh", "bin/../../x", "..", "a/..", "./../x", "//etc/passwd"}) {
    auto got = Transform(Def({.runtime = "executable", .handler = bad}), env.lib());
    ASSERT_FALSE(got.has_value()) << bad;
    // The message has to name the function as well as the reason, so that the faulty definition
    // can be found in a group of many.
    EXPECT_NE(got.error().Message().find(kUserZrn), std::string::npos) << got.error().Message();
    EXPECT_NE(got.error().Message().find("inside the function's root"), std::string::npos) << got.error().Message();
  }
  // Two dots are refused only as a whole component: "..hello" and "a..b/c" merely contain them in
  // a name, and "./hello" stays in the root.
  for (const char* good : {"hello", "bin/hello", "..hello", "a..b/c", "./hello"}) {
    auto got = Transform(Def({.runtime = "executable", .handler = good}), env.lib());
    ASSERT_TRUE(got.has_value()) << good << ": " << got.error().Message();
    // Building the expected path with JoinPath keeps the test independent of how that helper
    // writes "./hello".
    EXPECT_EQ(got->Executable, commons::JoinPath({"/lumo", good}));
  }
}

TEST(Generators, BaseRecord) {
  RegistryEnv env;
  // The definition tries to set the three base variables itself. The generated values must replace
  // them, while the unrelated "A" must come through untouched.
  auto d = Def({.runtime = "python3.8", .pinned = true,
                .vars = Vars{{"MY_FUNCTION_ZRN", "other"}, {"FGC_VERSION", "0"}, {"ENCODING_TYPE", "x"}, {"A", "1"}}});
  d.FunctionDeploymentConfiguration.LifeCycle = {5000, 700};
  d.FunctionDeploymentConfiguration.Environment.AccessSysfs = true;
  auto got = Transform(d, env.lib());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->FunctionZrn, kUserZrn);
  EXPECT_EQ(got->Priority, 1);
  EXPECT_TRUE(got->Pinned);
  EXPECT_EQ(got->Timeout, 3);
  EXPECT_EQ(got->MemorySize, 16384);
  EXPECT_EQ(got->Handler, "main.handler");
  EXPECT_EQ(got->Runtime, "python3.8");
  EXPECT_TRUE(got->AccessSysfs);
  EXPECT_EQ(got->EncodingType, "");  // "json" only in the environment
  EXPECT_EQ(got->Variables.at("ENCODING_TYPE"), "json");
  EXPECT_EQ(got->Variables.at("MY_FUNCTION_ZRN"), kUserZrn);
  EXPECT_EQ(got->Variables.at("FGC_VERSION"), "1.11.6");
  EXPECT_EQ(got->Variables.at("A"), "1");
  EXPECT_EQ(got->LifeCycle, (LifeCycleConfiguration{5000, 700}));
  // The definition's kFerngateContainer arrives as the registry's own kContainer, with the uid and
  // gid from DefSpec's defaults.
  EXPECT_EQ(got->Execution, (FunctionExecutionConfig{kContainer, RunAs{1000, 1000, {}}}));
  // Built from three parts of the ZRN, without the version: aa-west-1, 150987654321 and Hello. The
  // system function below has the first two empty and gets its bare name.
  EXPECT_EQ(got->LogGroupName, "aa-west-1/150987654321/Hello");
  EXPECT_EQ(got->NearlogComponentType, "Lumo");
  // Holds here with the function pinned and its life cycle set; the system function below has
  // neither and must answer false.
  EXPECT_TRUE(got->PinnedWithInitializationTimeout());

  // A second record, since log group, component type and priority check all come out differently
  // for a system function.
  auto sys = Transform(Def({.zrn = kSpoolerZrn, .runtime = "BYOR", .priority = 0, .mode = model::kNoContainer}), env.lib());
  ASSERT_TRUE(sys.has_value());
  EXPECT_EQ(sys->LogGroupName, "FGCloudSpooler");
  EXPECT_EQ(sys->NearlogComponentType, "FerngateSystem");
  EXPECT_EQ(sys->Execution.IsolationMode, kNoContainer);
  EXPECT_TRUE(sys->IsSystemPriority());
  EXPECT_FALSE(sys->PinnedWithInitializationTimeout());
}

TEST(Generators, Failures) {
  RegistryEnv env;
  struct Case { const char* name; DefSpec def; std::string want; };
  // Whole messages are compared, so the prefixes count: a bad runtime or mode is reported bare,
  // while errors met later, in building the record, carry "failed to GenerateConfig: ". The case
  // with both mode -1 and ruby2.5 fixes the order of the checks, mode first. A missing uid or gid
  // is an error, not a reason to fall back on a default.
  const std::vector<Case> cases = {
      {"unknown runtime", {.runtime = "ruby2.5"}, "Unknown runtime: ruby2.5"},
      {"unknown isolation mode", {.runtime = "python3.8", .mode = 7}, "unknown isolation mode: 7"},
      {"unknown mode wins over unknown runtime", {.runtime = "ruby2.5", .mode = -1}, "unknown isolation mode: -1"},
      {"no uid",
       {.runtime = "python3.8", .uid = std::nullopt},
       std::string("failed to GenerateConfig: failed to transform FunctionExecutionConfig: function ") + kUserZrn +
           " has no run-as uid"},
      {"no gid",
       {.runtime = "nodejs12.x", .gid = std::nullopt},
       std::string("failed to GenerateConfig: failed to transform FunctionExecutionConfig: function ") + kUserZrn +
           " has no run-as gid"},
      {"short ZRN", {.zrn = "zrn:zanth:lumo:x", .runtime = "python3.8"},
       "failed to GenerateConfig: invalid function zrn: zrn:zanth:lumo:x"},
  };
  for (const auto& c : cases) {
    auto got = Transform(Def(c.def), env.lib());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

// The group's numbers and the registry's modes are separate sets: 0 and 2 both mean a container, 1
// means none, and any other number must be refused rather than mapped.
TEST(Generators, IsolationModeMapping) {
  struct Case { int32_t group; int32_t want; };
  // No write directory is set, as only the isolation mode is asked for and no path is generated.
  const dir::DirLibrary lib("/a/fgc/packages/1.11.6");
  for (auto c : {Case{0, kContainer}, Case{2, kContainer}, Case{1, kNoContainer}}) {
    auto g = newGenerator("python3.8", c.group, lib);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ((*g)->getIsolationMode(), c.want) << c.group;
  }
  EXPECT_EQ(newGenerator("python3.8", 3, lib).error().Message(), "unknown isolation mode: 3");
}

// An empty starting value must not leave a leading colon, because an empty PATH entry means the
// current directory. With nothing to add, the value comes back unchanged.
TEST(AppendPath, JoinsAfterTheValue) {
  EXPECT_EQ(appendPath("", {"a", "b"}), "a:b");
  EXPECT_EQ(appendPath("x", {"a", "b"}), "x:a:b");
  EXPECT_EQ(appendPath("x", {}), "x");
  EXPECT_EQ(appendPath("", {}), "");
  EXPECT_EQ(appendPath("x:y", {"a"}), "x:y:a");
}

TEST(LoadCommonParams, EveryVariable) {
  config::ProcessedCoreThingConfig core;
  core.ThingZrn = kThingZrn;
  core.FGDaemonPort = 8123;
  core.FGMQTTMaxConnectionRetryInterval = 60;
  core.FGHTTPTimeout = 10;
  config::SystemConfig system;

  // Only some settings are filled in, which shows the two treatments of an unset one: endpoints,
  // MQTT port, keep-alive, client id and shadow timeout are left out altogether, while the
  // connect, ping and operation timeouts are still written as "0" and FIPS mode as "false".
  auto bare = LoadCommonParams(core, system);
  ASSERT_TRUE(bare.has_value()) << bare.error().Message();
  EXPECT_EQ(bare->GlobalEnvVars, (Vars{{"ZANTH_IVREL_THING_NAME", "core-1"},
                                       {"ZANTH_FG_FIPS_MODE", "false"},
                                       {"FG_MQTT_CONNECT_MAX_RETRY_INTERVAL", "60"},
                                       {"FG_MQTT_CONNECT_TIMEOUT", "0"},
                                       {"FG_MQTT_PING_TIMEOUT", "0"},
                                       {"FG_MQTT_OPERATION_TIMEOUT", "0"},
                                       {"FG_HTTP_TIMEOUT", "10"},
                                       {"FG_DAEMON_PORT", "8123"}}));

  // Filling in the rest adds the seven variables missing above, 15 in all instead of 8.
  core.IvrelHTTPEndpoint = "h:8443";
  core.IvrelMQTTEndpoint = "m:8883";
  core.FIPSMode = true;
  core.FGHTTPEndpoint = "g:443";
  core.FGMQTTPort = 8884;
  core.FGMQTTKeepAlive = 600;
  core.FGMQTTConnectTimeout = 30;
  // The timeouts differ from one another (30, 31, 5), so a value written under the wrong variable
  // name would show.
  core.FGMQTTPingTimeout = 31;
  core.FGMQTTOperationTimeout = 5;
  core.CoreClientId = "client";
  // The one value here that comes from the system configuration rather than the core thing's.
  system.ShadowSyncTimeout = 7;
  auto full = LoadCommonParams(core, system);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->GlobalEnvVars, (Vars{{"ZANTH_IVREL_THING_NAME", "core-1"},
                                       {"FG_SHADOW_SYNC_CLOUD_TIMEOUT", "7"},
                                       {"ZANTH_IVREL_HTTP_ENDPOINT", "h:8443"},
                                       {"ZANTH_IVREL_MQTT_ENDPOINT", "m:8883"},
                                       {"ZANTH_FG_FIPS_MODE", "true"},
                                       {"ZANTH_FG_HTTP_ENDPOINT", "g:443"},
                                       {"ZANTH_FG_MQTT_PORT", "8884"},
                                       {"FG_MQTT_KEEP_ALIVE", "600"},
                                       {"FG_MQTT_CONNECT_MAX_RETRY_INTERVAL", "60"},
                                       {"FG_MQTT_CONNECT_TIMEOUT", "30"},
                                       {"FG_MQTT_PING_TIMEOUT", "31"},
                                       {"FG_MQTT_OPERATION_TIMEOUT", "5"},
                                       {"FG_HTTP_TIMEOUT", "10"},
                                       {"FG_DAEMON_PORT", "8123"},
                                       {"ZANTH_IVREL_CLIENT_ID", "client"}}));
}

TEST(LoadCommonParams, ThingNameUnresolved) {
  config::ProcessedCoreThingConfig core;
  // Has "device/" where the pattern thing/(.*)$ needs "thing/", so no name can be taken from it.
  core.ThingZrn = "zrn:zanth:ivrel:aa-west-1:150987654321:device/core-1";
  // The whole call fails when the name is unresolved; no partial set of variables is returned.
  auto got = LoadCommonParams(core, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "thing name is unresolved, error: thingZrn doesn't match a valid thing Zrn regex, thingZrn: "
            "zrn:zanth:ivrel:aa-west-1:150987654321:device/core-1, validRegex: thing/(.*)$");
}

TEST(FunctionConfig, VariablesList) {
  FunctionConfig c;
  // Covers values that are awkward to join: one with its own "=", which must be kept as it is, and
  // an empty one, which must still give "E=".
  c.Variables = {{"A", "1"}, {"B", "x=y"}, {"E", ""}};
  auto list = c.GetVariablesList();
  // Sorted so that the test does not rely on the order in which the list is built.
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"A=1", "B=x=y", "E="}));
}

}  // namespace
}  // namespace fg::registry
