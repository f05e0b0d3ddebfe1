// The worker process factory: the function environment, the clean-up hook list, the set-up's
// state directories and section extracts, and the concrete factory per isolation mode.
#include "worker/factory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "group/model/extracts.h"
#include "process/environment.h"
#include "group/model/model.h"
#include "registry/registry.h"
#include "support/fake_registry.h"
#include "support/fake_worker_factory.h"
#include "support/log_capture.h"
#include "worker/plain_process_fixture.h"

namespace fg::worker {
namespace {

using namespace plaintest;
using commons::ErrorAggregator;

// A daemon environment of the given variables only.
EnvLookup DaemonEnv(std::map<std::string, std::string> vars) {
  // The lambda owns the map, so the lookup stays valid after DaemonEnv returns. An absent name
  // gives nullopt while a name set to "" gives an empty string, and the proxy tests depend on that
  // difference.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Builds a config from just the variables and the isolation mode. The mode decides which socket
// path the function is told of, as ContainerSeesTheSocketAtItsRoot checks.
registry::FunctionConfig functionWith(std::map<std::string, std::string> vars, registry::IsolationMode mode) {
  registry::FunctionConfig c;
  c.FunctionZrn = "zrn:zanth:lumo:eu-north-1:150987654321:function:env:1";
  c.Variables = std::move(vars);
  c.Execution.IsolationMode = mode;
  return c;
}

// The entries expected for a default LogPipesCreated. The order matters because the caller
// compares whole vectors. INFO and ERROR map to 1 and 2, the standard output and error
// descriptors.
std::vector<std::string> logDescriptorEntries() {
  return {"_FG_LOG_FD_TRACE=6", "_FG_LOG_FD_DEBUG=3", "_FG_LOG_FD_INFO=1",
          "_FG_LOG_FD_WARN=4",  "_FG_LOG_FD_ERROR=2", "_FG_LOG_FD_FATAL=5"};
}

// Pins both the content and the order of the list: the function's own variables in key order, then
// the ones the worker adds, then the log descriptors, then the proxies. HTTP_PROXY is set on both
// sides and the function's value stands, with no second entry from the daemon.
TEST(FunctionEnvironment, CompleteListWithSearchPathsExpandedAndDaemonProxiesTheFunctionLacks) {
  Installation inst;
  const auto env = DaemonEnv({{"HTTP_PROXY", "http://daemon:1"}, {"https_proxy", "http://daemon:2"}, {"NO_PROXY", ""}});
  const auto c = functionWith({{"HTTP_PROXY", "http://mine:3"},
                               {"LD_LIBRARY_PATH", "${LIBDIR}/lib"},
                               {"LIBDIR", "/usr"},
                               {"MYPATHS", "$HOME"},
                               {"NODE_PATH", "$MISSING/x"},
                               {"PATH", "/opt/bin:$PATH"},
                               {"PYTHONPATH", "$(id)/p"},
                               {"ZANTH_REGION", "own"}},
                              registry::kNoContainer);

  // Expansion is a single pass over names ending in PATH. "/opt/bin:$PATH" takes in its own raw
  // value once and becomes "/opt/bin:/opt/bin:$PATH"; the inserted $PATH is not expanded again. An
  // unset name becomes empty, so "$MISSING/x" gives "/x", while "$(id)" is no reference and stays
  // as text.
  const auto got = generateEnvVariables(c, LogPipesCreated{}, "token-1", "eu-north-1", plaintest::kDaemonPort,
                                        inst.lib()->SocketFile(), env);

  // ZANTH_REGION is listed twice on purpose: the function's "own" is kept in its place and the
  // region argument follows later as a separate entry.
  std::vector<std::string> want = {
      "HTTP_PROXY=http://mine:3",
      "LD_LIBRARY_PATH=/usr/lib",
      "LIBDIR=/usr",
      "MYPATHS=$HOME",
      "NODE_PATH=/x",
      "PATH=/opt/bin:/opt/bin:$PATH",
      "PYTHONPATH=$(id)/p",
      "ZANTH_REGION=own",
      "ZANTH_CONTAINER_AUTHORIZATION_TOKEN=Basic dG9rZW4tMQ==",
      "ZANTH_CONTAINER_CREDENTIALS_FULL_URI=http://localhost:8123/2016-11-01/credentialprovider/",
      "FGC_MAX_INTERFACE_VERSION=1.5",
      "SECRETKEEP_FUNCTION_ZRN=zrn:zanth:lumo:::function:FGSecretManager:1",
      "ZANTH_REGION=eu-north-1",
      "ZANTH_DEFAULT_REGION=eu-north-1",
      "IPC_SOCK_FILE=" + inst.writeDir() + "/socket/ferngate_ipc.sock",
  };
  for (auto& e : logDescriptorEntries()) want.push_back(e);
  // 15 entries above plus 6 log descriptors make 21, and the 3 proxies bring the total to 24. This
  // has to be an ASSERT: with a shorter list the iterator arithmetic below would run past the end.
  ASSERT_EQ(got.size(), want.size() + 3) << ::testing::PrintToString(got);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(want.size())), want);
  // The proxies the function does not set come last, in no particular order; a variable that is
  // present but empty counts. no_proxy and NO_PROXY name loopback whatever the daemon's said.
  EXPECT_EQ(std::set<std::string>(got.begin() + static_cast<long>(want.size()), got.end()),
            (std::set<std::string>{"NO_PROXY=localhost,127.0.0.1,::1", "https_proxy=http://daemon:2",
                                   "no_proxy=localhost,127.0.0.1,::1"}));
}

// Whatever no_proxy the function or the daemon sets, each of the two variables is there once and
// names the loopback hosts, the local API's address among them, beside what it said.
TEST(FunctionEnvironment, NoProxyAlwaysNamesTheLocalApisAddress) {
  Installation inst;
  const struct {
    const char* what;
    std::map<std::string, std::string> daemon, own;
    std::string lower, upper;
  } cases[] = {
      {"none anywhere", {}, {}, "localhost,127.0.0.1,::1", "localhost,127.0.0.1,::1"},
      {"the daemon's, one case only", {{"NO_PROXY", "corp.local"}}, {},
       "localhost,127.0.0.1,::1,corp.local", "localhost,127.0.0.1,::1,corp.local"},
      {"the daemon's localhost alone", {{"no_proxy", "localhost"}, {"NO_PROXY", "localhost"}}, {},
       "127.0.0.1,::1,localhost", "127.0.0.1,::1,localhost"},
      {"the function's own wins", {{"no_proxy", "corp.local"}}, {{"no_proxy", "mine.local"}},
       "localhost,127.0.0.1,::1,mine.local", "localhost,127.0.0.1,::1,mine.local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> own = c.own;
    const auto got = generateEnvVariables(functionWith(own, registry::kNoContainer), LogPipesCreated{}, "t", "r",
                                          plaintest::kDaemonPort, inst.lib()->SocketFile(), DaemonEnv(c.daemon));
    // EnvValue yields a single value and would not show a duplicate entry, so the entries are
    // counted as well, separately for each spelling.
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& e) { return e.starts_with("no_proxy="); }), 1);
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& e) { return e.starts_with("NO_PROXY="); }), 1);
    EXPECT_EQ(process::EnvValue(got, "no_proxy"), c.lower);
    EXPECT_EQ(process::EnvValue(got, "NO_PROXY"), c.upper);
    // The local API, as the functions are told of it and as they reach it.
    const std::string credentials(process::EnvValue(got, "ZANTH_CONTAINER_CREDENTIALS_FULL_URI").value_or(""));
    // Ties the two settings together: the host in the credentials address must be one that the
    // proxy list exempts, or the function's calls to the local API would go to the proxy.
    ASSERT_TRUE(credentials.starts_with("http://localhost:")) << credentials;
    for (const char* host : {"localhost", "127.0.0.1"}) {
      // Commas around both the list and the host make the search match whole elements only,
      // including the first and the last one.
      const std::string list = "," + c.lower + ",";
      EXPECT_NE(list.find(std::string(",") + host + ","), std::string::npos) << host;
    }
  }
}

// The socket file passed in is the same host path as in the plain process test, yet the container
// function gets a fixed path at its root. An empty token still produces the entry, ending in
// "Basic " with nothing after it.
TEST(FunctionEnvironment, ContainerSeesTheSocketAtItsRoot) {
  Installation inst;
  const auto got =
      generateEnvVariables(functionWith({}, registry::kContainer), LogPipesCreated{}, "", "r",
                           plaintest::kDaemonPort, inst.lib()->SocketFile(), DaemonEnv({}));
  EXPECT_NE(std::find(got.begin(), got.end(), "IPC_SOCK_FILE=/ferngate_ipc.sock"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "ZANTH_CONTAINER_AUTHORIZATION_TOKEN=Basic "), got.end());
}

// Each row is a full input list and the list expected back, in the same order and with the same
// number of entries. In "${A}${B}c$A_" the last reference takes the longest name, A_, which is
// unset and so becomes empty: the result is "abc". A malformed entry is passed through unchanged
// and logged, not dropped.
TEST(FunctionEnvironment, SearchPathExpansionCases) {
  struct Case {
    std::string name;
    std::vector<std::string> in, out;
    std::string logged;  // an ERROR message that must be logged, if any
  } cases[] = {
      {"entry without equals sign kept",
       {"PATH", "A=1"},
       {"PATH", "A=1"},
       "Invalid env var, appending original envVar "},
      {"unclosed brace kept",
       {"LD_LIBRARY_PATH=${LIBDIR/lib", "LIBDIR=/usr"},
       {"LD_LIBRARY_PATH=${LIBDIR/lib", "LIBDIR=/usr"},
       "Error evaluating environment variable. Using the original one"},
      {"dollars that start no reference stay", {"PATH=$$:$1:${}:${9x}:$"}, {"PATH=$$:$1:${}:${9x}:$"}, ""},
      {"last entry of a name wins", {"A_PATH=$B-${B}", "B=x", "B=y"}, {"A_PATH=y-y", "B=x", "B=y"}, ""},
      {"only names ending in PATH", {"MYPATHS=$HOME", "HOME=/h"}, {"MYPATHS=$HOME", "HOME=/h"}, ""},
      {"adjacent references", {"PATH=${A}${B}c$A_", "A=a", "B=b"}, {"PATH=abc", "A=a", "B=b"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, created before the call, so errors logged by an earlier row are
    // not counted in this one.
    fg::testing::LogCapture cap("runtime");
    EXPECT_EQ(resolveEnvVar(c.in), c.out);
    const auto errors = cap.appender().Messages(logging::LogLevel::Error);
    if (c.logged.empty()) {
      EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    } else {
      ASSERT_EQ(errors.size(), 1u);
      // A tab separates the message from its fields, so this matches the message in full, even the
      // trailing space of "Invalid env var, appending original envVar ".
      EXPECT_TRUE(errors[0].starts_with(c.logged + "\t")) << errors[0];
      EXPECT_NE(errors[0].find("\"EnvVar\":"), std::string::npos) << errors[0];
    }
  }
}

// Three hooks, two of which fail, show that an error is collected and the remaining hooks still
// run.
TEST(CleanupHooks, NewestFirstNeverStoppingEarlyAndRepeatable) {
  CleanupHookList hooks;
  std::vector<std::string> ran;
  hooks.AddHook([&] {
    ran.push_back("first");
    return ErrorAggregator().Add(Error("first failed"));
  });
  // Hooks added in one call go in front of the earlier ones as a block and keep their order within
  // it. The run is therefore second, third, first, not a plain reversal.
  hooks.AddHooks({[&] {
                    ran.push_back("second");
                    return ErrorAggregator().Add(Error("second failed"));
                  },
                  [&] {
                    ran.push_back("third");
                    return ErrorAggregator();
                  }});

  auto errs = hooks.RunHooks();
  EXPECT_EQ(ran, (std::vector<std::string>{"second", "third", "first"}));
  // Errors come in the order the hooks ran. The third hook returns an empty aggregator and adds
  // nothing.
  ASSERT_EQ(errs.Errors().size(), 2u);
  EXPECT_EQ(errs.Errors()[0].Message(), "second failed");
  EXPECT_EQ(errs.Errors()[1].Message(), "first failed");

  // Running does not use up the list: the same three hooks run again, taking the count from 3 to
  // 6.
  hooks.RunHooks();
  EXPECT_EQ(ran.size(), 6u);
}

TEST(CleanupHooks, RemoveAllHookRemovesTheTreeButNothingALinkPointsTo) {
  Installation inst;
  const std::string tree = inst.root() + "/tree", outside = inst.root() + "/outside";
  std::filesystem::create_directories(tree + "/a/b");
  std::filesystem::create_directories(outside);
  { std::ofstream(outside + "/keep") << "x"; }
  // The link sits inside the tree and leads to a directory outside it. A removal that followed it
  // would delete the "keep" file checked below.
  std::filesystem::create_directory_symlink(outside, tree + "/a/link");

  CleanupHookList hooks;
  hooks.AddRemoveAllHook(tree);
  EXPECT_TRUE(hooks.RunHooks().Empty());
  EXPECT_FALSE(std::filesystem::exists(tree));
  EXPECT_TRUE(std::filesystem::exists(outside + "/keep"));
  EXPECT_TRUE(hooks.RunHooks().Empty()) << "a path that is already gone is no error";
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<group::model::GroupConfig> groupWithSubscription(const std::string& id) {
  // Only the subscription id differs between calls, so a test can tell from Subscriptions.json
  // which group a set-up wrote.
  auto g = std::make_shared<group::model::GroupConfig>();
  g->Zrn = "zrn:zanth:ivrel:eu-north-1:150987654321:group/g1/versions/v1";
  group::model::SubscriptionDefinition s;
  s.Id = id;
  s.Source = "cloud";
  s.Subject = "a/b";
  s.Target = "zrn:zanth:lumo:eu-north-1:150987654321:function:f:1";
  g->GroupDefinitions.Subscriptions.Content = std::vector<group::model::SubscriptionDefinition>{s};
  return g;
}

// Shared state for the set-up tests. A test changes metadata, group or containerFactory, then
// calls make() and SetUp() to see the effect. Giving files to the default user means changing
// their owner, which needs a privileged test process unless it already runs as that user.
class FactorySetUpTest : public ::testing::Test {
 protected:
  // A group of plain processes run as nobody, whose canary may take 1234 ms to start.
  static std::shared_ptr<fg::testing::FakeRegistry> newMetadata() {
    auto m = std::make_shared<fg::testing::FakeRegistry>();
    m->SetDefaultUser(kNobody, kNobody);
    m->SetInitTimeouts(std::chrono::milliseconds(1234), {});
    return m;
  }
  // groupConf reads the group member at the time it is called, so a test may replace the group
  // after make() and the next SetUp() picks it up. The metadata object is shared and can likewise
  // be changed afterwards. A replacement containerFactory must be in place before make().
  std::shared_ptr<DaemonProcessFactory> make() {
    return NewWorkerProcessFactory(WorkerProcessFactoryDeps{.registryMetadata = metadata,
                                                            .reaper = process::NewReaper(),
                                                            .groupConf = [this] { return group; },
                                                            .dirs = inst.lib(),
                                                            .region = plaintest::kRegion,
                                                            .process = {.daemonPort = plaintest::kDaemonPort},
                                                            .containerFactory = containerFactory});
  }
  // With no name this is the state root itself. A name may contain slashes, as in
  // "group/Resources.json".
  std::string stateDir(const std::string& name = "") const {
    return inst.lib()->StateDir() + (name.empty() ? "" : "/" + name);
  }

  Installation inst;
  std::shared_ptr<fg::testing::FakeRegistry> metadata = newMetadata();
  std::shared_ptr<const group::model::GroupConfig> group = groupWithSubscription("first");
  ContainerFactoryMaker containerFactory = newLumoContainerFactory;
};

// Uses lstat, so a symbolic link is reported as itself and not as its target. If the call fails,
// the test is marked as failed and a zeroed struct comes back.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Each half leaves just one of the two ids unset, so each message can be tied to its own check.
TEST_F(FactorySetUpTest, UnsetDefaultUserOrGroupIsRefused) {
  metadata->SetDefaultUser(std::nullopt, kNobody);
  EXPECT_EQ(make()->SetUp().error().Message(), "cannot create workers with unset default uid");
  metadata->SetDefaultUser(kNobody, std::nullopt);
  EXPECT_EQ(make()->SetUp().error().Message(), "cannot create workers with unset default gid");
  EXPECT_FALSE(std::filesystem::exists(stateDir())) << "nothing is prepared before the check";
}

TEST_F(FactorySetUpTest, StateDirectoriesBelongToTheDefaultUserAndExtractsAreRewrittenEverySetUp) {
  // Left over from an earlier run: a server key and a previous extract.
  std::filesystem::create_directories(stateDir("server"));
  { std::ofstream(stateDir("server") + "/key.pem") << "k"; }

  auto f = make();
  ASSERT_TRUE(f->SetUp()) << "first set-up";

  // The empty name stands for the state root, which is checked like its subdirectories. "server"
  // existed before the set-up, so its mode and owner must be corrected, not merely set on
  // creation.
  for (const char* d : {"", "group", "server", "shadow", "spooler", "secretkeep", "stream_manager"}) {
    const auto st = statOf(stateDir(d));
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
    EXPECT_EQ(st.st_uid, kNobody) << d;
    EXPECT_EQ(st.st_gid, kNobody) << d;
  }
  // The file was created here with the test's own owner and default mode, so these values show
  // that the set-up also reaches files already inside a state directory.
  const auto key = statOf(stateDir("server") + "/key.pem");
  EXPECT_EQ(key.st_mode & 07777, 0600u);
  EXPECT_EQ(key.st_uid, kNobody);

  // The expected files come from the same marshalling function, so this checks that each extract
  // reaches its file complete, not what its format is. A failed ASSERT leaves only this lambda,
  // not the test.
  auto expectExtracts = [&](const group::model::GroupConfig& g) {
    auto want = group::model::MarshalSectionExtracts(g);
    ASSERT_TRUE(want);
    ASSERT_EQ(want->size(), 6u);
    for (const auto& e : *want) EXPECT_EQ(ReadFile(stateDir("group") + "/" + e.FileName), e.Content) << e.FileName;
  };
  expectExtracts(*group);
  // Made now: the daemon's own file.
  EXPECT_EQ(statOf(stateDir("group") + "/Subscriptions.json").st_uid, ::getuid());

  // A deployment loaded another group: the next set-up writes its sections over the old files,
  // which by then belong to the default user, read-only.
  group = groupWithSubscription("second");
  f->TearDown();
  ASSERT_TRUE(f->SetUp()) << "second set-up";
  expectExtracts(*group);
  EXPECT_NE(ReadFile(stateDir("group") + "/Subscriptions.json").find("second"), std::string::npos);
  // The extract written by the first set-up belonged to the daemon. Now it belongs to the default
  // user, so ownership is handed over before the extracts are written and the file is then
  // rewritten in place. Deleting and recreating it would show the daemon's uid here.
  const auto rewritten = statOf(stateDir("group") + "/Subscriptions.json");
  EXPECT_EQ(rewritten.st_uid, kNobody);
  EXPECT_EQ(rewritten.st_mode & 07777, 0400u);
}

TEST_F(FactorySetUpTest, AnExtractPlantedByTheDefaultUserIsNotFollowedOrWaitedOn) {
  // The group state directory belongs to the functions' default user, who may leave a link to
  // a file of root's, or a FIFO, where the daemon writes an extract.
  const std::string victim = inst.root() + "/victim";
  // The reasons are the system's own texts. Opening a link with O_NOFOLLOW fails with "Too many
  // levels of symbolic links". Opening a FIFO for writing without blocking, with no reader, fails
  // with "No such device or address"; a blocking open would hang the set-up instead.
  struct Case {
    std::string name;
    std::function<void(const std::string& at)> plant;
    std::string reason;
  } cases[] = {
      {"link", [&](const std::string& at) { std::filesystem::create_symlink(victim, at); },
       "Too many levels of symbolic links"},
      {"fifo", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); },
       "No such device or address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(victim) << "root's own"; }
    // Clears what the previous row planted, since creating a link or FIFO fails if the path
    // exists. Removing the link leaves the victim file alone.
    std::filesystem::remove_all(stateDir());
    std::filesystem::create_directories(stateDir("group"));
    c.plant(stateDir("group/Resources.json"));

    auto st = make()->SetUp();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "failed to copy group configuration: open " + stateDir("group/Resources.json") +
                                        ": " + c.reason);
    EXPECT_EQ(ReadFile(victim), "root's own");
  }
}

TEST_F(FactorySetUpTest, OneConcreteFactoryPerIsolationModeInUse) {
  // A container factory that records what was asked of it.
  auto recording = std::make_shared<fg::testing::FakeWorkerFactory>();
  // Makes each worker request fail with a recognisable message, so "recorded" coming back below
  // proves that the request reached this fake.
  recording->FailRequests(Error("recorded"));
  std::optional<ContainerFactoryParams> madeWith;

  // Plain processes only: no container factory is asked for.
  containerFactory = [&](const ContainerFactoryParams& p) -> Result<std::shared_ptr<WorkerProcessFactory>> {
    // Stays empty until the maker is called, which lets the test tell "not asked for" from "asked
    // for with these parameters".
    madeWith = p;
    return std::shared_ptr<WorkerProcessFactory>(recording);
  };
  auto f = make();
  ASSERT_TRUE(f->SetUp());
  EXPECT_EQ(f->FactoryModes(), std::vector<registry::IsolationMode>{registry::kNoContainer});
  EXPECT_FALSE(madeWith);

  // Both modes.
  metadata->SetIsolationModes({registry::kNoContainer, registry::kContainer});
  // The same factory is set up again without a tear-down and reads the isolation modes anew, so
  // the container factory is now made and set up once.
  ASSERT_TRUE(f->SetUp());
  EXPECT_EQ(f->FactoryModes(), (std::vector<registry::IsolationMode>{registry::kNoContainer, registry::kContainer}));
  ASSERT_TRUE(madeWith);
  EXPECT_EQ(madeWith->defaultUid, kNobody);
  EXPECT_EQ(madeWith->defaultGid, kNobody);
  EXPECT_EQ(madeWith->canaryInitTimeout, std::chrono::milliseconds(1234));
  // Compares pointers: the container factory gets the very group object that the daemon holds.
  EXPECT_EQ(madeWith->group, group);
  EXPECT_EQ(recording->SetUps(), 1);

  // Torn down, the table stays: a worker of the mode still reaches its factory.
  f->TearDown();
  EXPECT_EQ(recording->TearDowns(), 1);
  registry::FunctionConfig c;
  c.Execution.IsolationMode = registry::kContainer;
  EXPECT_EQ(f->newWorkerProcess(c, "t", "w").error().Message(), "recorded");
  EXPECT_EQ(recording->Requests().size(), 1u);

  // The concrete factory's set-up error comes back unchanged.
  recording->FailSetUp(Error("canary failed"));
  // The error must carry no added prefix, unlike a failed extract, which is reported as "failed to
  // copy group configuration: ...".
  EXPECT_EQ(f->SetUp().error().Message(), "canary failed");
}

// Covers three ways of having no factory: a maker that reports an error, a mode that no factory
// handles, and a table that was never filled.
TEST_F(FactorySetUpTest, ModesWithoutAFactory) {
  // A build without container workers cannot set up a group with container functions.
  containerFactory = containerFactoryNotAvailable;
  metadata->SetIsolationModes({registry::kContainer});
  EXPECT_EQ(make()->SetUp().error().Message(), "container workers are not available in this build");

  metadata->SetIsolationModes({3});
  EXPECT_EQ(make()->SetUp().error().Message(), "no worker process factory found for IsolationMode 3");

  // Never set up (and torn down before its first set-up, as the lifecycle does): nothing found.
  auto f = make();
  // Tearing down before any set-up must do no harm. The table is still empty, so even the plain
  // process mode is not found; its number in the message is 1.
  f->TearDown();
  registry::FunctionConfig c;
  c.Execution.IsolationMode = registry::kNoContainer;
  EXPECT_EQ(f->newWorkerProcess(c, "t", "w").error().Message(), "no worker process factory found for IsolationMode 1");
}

}  // namespace
}  // namespace fg::worker
