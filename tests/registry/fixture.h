/*
 * Gives registry tests one consistent world: paths below a temporary tree, filled-in configuration
 * records and ready-made function definitions. RegistryEnv sets the records up with working values
 * and leaves them public, so a test changes what it needs and then calls Deps, which copies them
 * into the RegistryDeps passed to New. Def turns a DefSpec into the model's definition, and the
 * defaults describe an unpinned Python user function, so a test names only the fields that matter
 * to it.
 */
#pragma once
// Shared set-up of the registry tests: a real directory layout in a temporary tree, connection
// settings in the configuration records the registry is given, and builders of function
// definitions.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/path.h"
#include "config/config.h"
#include "dir/dir_library.h"
#include "group/model/model.h"
#include "registry/registry.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fg::registry::testing {

namespace model = group::model;

inline constexpr char kUserZrn[] = "zrn:zanth:lumo:aa-west-1:150987654321:function:Hello:3";
// kUserZrn with its colons turned into dots. Expected host paths are built from it, so the two
// constants must change together.
inline constexpr char kUserDir[] = "zrn.zanth.lumo.aa-west-1.150987654321.function.Hello.3";
// The two fields that hold aa-west-1 and the number in kUserZrn are empty here. The tests pair
// this ZRN with priority 0.
inline constexpr char kSpoolerZrn[] = "zrn:zanth:lumo:::function:FGCloudSpooler:1";
// The part after "thing/" is the thing name, which the LoadCommonParams test expects as "core-1".
inline constexpr char kThingZrn[] = "zrn:zanth:ivrel:aa-west-1:150987654321:thing/core-1";

// The layout and the configuration records of one test.
class RegistryEnv {
 public:
  RegistryEnv() {
    // The last directory, 1.11.6, is also the FGC_VERSION that the generator tests expect, so a
    // change here must be made there too.
    core_ = commons::JoinPath({tree_.path(), "fg", "fgc", "packages", "1.11.6"});
    write_ = commons::JoinPath({tree_.path(), "write"});
    // Built through a non-const pointer because SetWriteDir changes the library; from then on it
    // is shared as const.
    auto lib = std::make_shared<dir::DirLibrary>(dir::NewDirLibrary(core_));
    lib->SetWriteDir(write_);
    lib_ = lib;

    config::ProcessedCoreThingConfig core;
    core.ThingZrn = kThingZrn;
    core.IvrelHTTPEndpoint = "ivrel.example:8443";
    core.IvrelMQTTEndpoint = "ivrel.example:8883";
    core.FGMQTTPort = 8883;
    core.FGHTTPEndpoint = "fg.example:443";
    core.FGDaemonPort = 8000;
    core.FGMQTTKeepAlive = 600;
    core.FGMQTTMaxConnectionRetryInterval = 60;
    core.FGMQTTConnectTimeout = 30;
    core.FGMQTTPingTimeout = 30;
    core.FGMQTTOperationTimeout = 5;
    core.FGHTTPTimeout = 60;
    coreThing = core;
    runtime.PostStartHealthCheckTimeout = 60000;
  }

  // The registry's records from the configuration records as they stand, and a fixed
  // certificate fingerprint; Reload fails unless a loader is given.
  RegistryDeps Deps(std::function<Result<model::GroupConfig>()> load = nullptr) const {
    RegistryDeps d;
    // The records are copied, so edits to the environment after this call do not reach a
    // RegistryDeps already made. The directory library is shared instead.
    d.coreThing = coreThing;
    d.system = system;
    d.postStartHealthCheckTimeout = runtime.PostStartHealthCheckTimeout;
    d.dirs = lib_;
    d.IvrelCertFingerprint = [] { return Result<std::string>("4f2a"); };
    d.LoadDeployedGroup = std::move(load);
    if (!d.LoadDeployedGroup) d.LoadDeployedGroup = [] { return Result<model::GroupConfig>(Fail("no deployed group")); };
    return d;
  }

  const std::string& core() const { return core_; }
  const std::string& write() const { return write_; }
  const dir::DirLibrary& lib() const { return *lib_; }
  const std::shared_ptr<const dir::DirLibrary>& libPtr() const { return lib_; }

  config::ProcessedCoreThingConfig coreThing;
  config::SystemConfig system;
  config::Runtime runtime;

 private:
  fg::testing::TempDir tree_{"fg-registry"};
  std::string core_;
  std::string write_;
  std::shared_ptr<const dir::DirLibrary> lib_;
};

using fg::testing::WriteFile;

// A definition with the fields the generators read.
struct DefSpec {
  // Tests fill this struct with designated initializers, which C++ requires in declaration order,
  // so moving a field breaks callers such as {.zrn = ..., .runtime = ..., .priority = ...}.
  std::string zrn = kUserZrn;
  std::string runtime = "python3.8";
  int32_t priority = 1;
  bool pinned = false;
  model::IsolationMode mode = model::kFerngateContainer;
  std::string handler = "main.handler";
  std::string executable;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> vars;
  std::string encoding;
  // Optional so that a test can pass std::nullopt and check the missing-uid failure; gid works the
  // same way.
  std::optional<uint32_t> uid = 1000;
  std::optional<uint32_t> gid = 1000;
  std::vector<model::ResourceAccessDefinition> policies;
};

inline model::LumoDefinition Def(const DefSpec& s) {
  model::LumoDefinition d;
  d.FunctionZrn = s.zrn;
  auto& c = d.FunctionDeploymentConfiguration;
  c.Priority = s.priority;
  c.Pinned = s.pinned;
  c.Runtime = s.runtime;
  c.Handler = s.handler;
  c.Executable = s.executable;
  c.ExecArgs = s.args;
  c.EncodingType = s.encoding;
  c.Timeout = 3;
  c.MemorySize = 16384;
  c.Environment.Variables = s.vars;
  // Passed on unchecked, so a test can send an unknown mode such as 7 as far as Transform.
  c.Environment.Execution.IsolationMode = s.mode;
  c.Environment.Execution.RunAs.Uid = s.uid;
  c.Environment.Execution.RunAs.Gid = s.gid;
  if (!s.policies.empty()) c.Environment.ResourceAccessPolicies = s.policies;
  return d;
}

}  // namespace fg::registry::testing
