// The assembled core, built as the daemon builds it, over a real installation in a temporary
// tree. Each case runs in a process of its own (a fresh run of this program with that case
// alone): the core's reaper and tasks are the process's own, and its timers run on the real
// clock's thread, which a fork of this program would have left behind.
#include "daemon/core.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "dir/dir_library.h"
#include "group/config/load.h"
#include "group/system/system_lumos.h"
#include "group/model/model.h"
#include "process/reaper.h"
#include "registry/registry.h"
#include "support/files.h"
#include "support/in_child.h"
#include "support/temp_dir.h"
#include "worker/factory.h"

namespace fg::daemon {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kNobody = 65534;
constexpr char kThingZrn[] = "zrn:zanth:ivrel:eu-north-1:150987654321:thing/core-1";

// A group with a core, one on-demand plain-process function and one subscription, as a group
// file gives it.
std::string groupFile(const std::string& subscriptionId) {
  return fmt::format(R"({{
    "Cores": [{{"ThingZrn": "{}", "CertZrn": "c"}}],
    "GroupDefinitions": {{
      "Lumos": {{
        "DefaultConfig": {{"Execution": {{"IsolationMode": "NoContainer", "RunAs": {{"Uid": {}, "Gid": {}}}}}}},
        "Content": [{{"FunctionZrn": "zrn:zanth:lumo:eu-north-1:150987654321:function:Hello:3",
                     "ArtifactZrn": "zrn:zanth:ferngate:eu-north-1:150987654321:/ferngate/groups/g1/deployments/d1/artifacts/lumo/a1",
                     "DeploymentConfiguration": {{"Priority": 1, "Runtime": "python3.8", "Handler": "main.handler",
                                                  "Timeout": 3, "MemorySize": 16384}}}}]}},
      "Subscriptions": {{"Content": [{{"Id": "{}", "Source": "cloud", "Subject": "a/b",
                                      "Target": "zrn:zanth:lumo:eu-north-1:150987654321:function:Hello:3"}}]}}}}}})",
                     kThingZrn, kNobody, kNobody, subscriptionId);
}

using fg::testing::ReadFile;

// The context the start-up would build over a fresh tree, with a certificate fingerprint; the
// system functions are switched off, so the group's own function is all there is.
CoreContext install(const std::string& root) {
  const std::string core = root + "/fgc/packages/1.11.6";
  const std::string write = root + "/write";
  fs::create_directories(core);
  fs::create_directories(write + "/deployment/group");
  fs::create_directories(write + "/var");
  CoreContext ctx;
  ctx.coreThing.ThingZrn = kThingZrn;
  ctx.coreThing.Region = "eu-north-1";
  ctx.coreThing.FGDaemonPort = 8123;
  ctx.coreThing.FGHTTPTimeout = 60;
  auto lib = std::make_shared<dir::DirLibrary>(dir::NewDirLibrary(core));
  lib->SetWriteDir(write);
  ctx.dirs = lib;
  for (auto& lumo : group::system::SystemLumos()) lumo.Enabled = false;
  ctx.certFingerprint = [] { return Result<std::string>("4f2a"); };
  ctx.reaper = process::NewReaper();
  return ctx;
}

// A deployment writes a new group file and starts the functions again: the registry reloads
// it before the factory's set-up, which must then write that group's extracts, not those of
// the group the daemon started with.
TEST(AssembledCore, TheFactoryWritesTheExtractsOfTheGroupTheRegistryLastLoaded) {
  if (!fg::testing::RunningAlone()) {
    EXPECT_EQ(fg::testing::RunAlone("AssembledCore.TheFactoryWritesTheExtractsOfTheGroupTheRegistryLastLoaded"), "");
    return;
  }
  const fg::testing::TempDir dir("fg-core");
  const std::string root = dir.path();

  const std::string failures = [&]() -> std::string {
    const CoreContext ctx = install(root);
    const std::string groupPath = ctx.dirs->GroupConfigFile();
    std::ofstream(groupPath) << groupFile("at-start");
    auto loaded = group::config::DeployedGroupConfig(*ctx.dirs, false, 60);
    if (!loaded) return "the start-up group does not load: " + loaded.error().Message();
    std::string fatal;
    auto core = BuildCore(ctx, std::make_shared<const group::model::GroupConfig>(std::move(*loaded)),
                          [&](const Error& e) { fatal = e.Message(); });
    if (!core) return "the core was not built: " + fatal;

    std::ofstream(groupPath, std::ios::trunc) << groupFile("deployed");
    if (auto st = core->registry->Reload(); !st) return "reload: " + st.error().Message();
    if (auto st = core->factory->SetUp(); !st) return "factory set-up: " + st.error().Message();
    core->factory->TearDown();

    const std::string extract = ReadFile(ctx.dirs->GroupStateDir() + "/Subscriptions.json");
    std::string out;
    if (extract.find("\"deployed\"") == std::string::npos) out += "the reloaded group's subscription is missing; ";
    if (extract.find("\"at-start\"") != std::string::npos) out += "the start-up group's subscription was written; ";
    return out.empty() ? out : out + "extract: " + extract;
  }();
  EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace fg::daemon
