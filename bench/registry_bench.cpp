// The cost of the function registry's lookups, which the IPC service makes for every invocation
// (resolve the name, then fetch the configuration), and of loading a group of about 1 MB: the
// group loader (parse, defaults, system functions, validation), the registry load on top of it,
// and, as the floor, a bare JSON parse of the same bytes.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "commons/json.h"
#include "config/config.h"
#include "dir/dir_library.h"
#include "group/config/load.h"
#include "group/model/model.h"
#include "registry/registry.h"

namespace {

namespace model = fg::group::model;
using namespace fg::registry;

const std::string kBase = "zrn:zanth:lumo:aa-west-1:150987654321:function:";

// A layout like the daemon's; nothing is written to disk.
std::shared_ptr<const fg::dir::DirLibrary> layout() {
  auto lib = std::make_shared<fg::dir::DirLibrary>(fg::dir::NewDirLibrary("/opt/fg/fgc/packages/1.11.6"));
  lib->SetWriteDir("/var/lib/fg");
  return lib;
}

// The registry's records as the daemon's assembly fills them.
RegistryDeps deps() {
  RegistryDeps d;
  d.coreThing.ThingZrn = "zrn:zanth:ivrel:aa-west-1:150987654321:thing/core-1";
  d.coreThing.FGDaemonPort = 8000;
  d.coreThing.FGHTTPTimeout = 60;
  d.dirs = layout();
  d.IvrelCertFingerprint = [] { return fg::Result<std::string>("4f2a"); };
  return d;
}

// A group file of n user functions (about 520 bytes each) besides the system functions.
std::string groupJson(int n) {
  std::string out = R"({"Cores":[{"ThingZrn":"zrn:zanth:ivrel:aa-west-1:150987654321:thing/core-1","CertZrn":"c"}],)"
                    R"("GroupDefinitions":{"Logging":{"Content":[{"Type":"FileSystem","Component":"Lumo","Level":"INFO","Space":128}]},)"
                    R"("Lumos":{"DefaultConfig":{"Execution":{"IsolationMode":"NoContainer","RunAs":{"Uid":1000,"Gid":1000}}},"Content":[)";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += fmt::format(
        R"({{"FunctionZrn":"{}Fn{}:1","ArtifactZrn":"zrn:zanth:ferngate:aa-west-1:150987654321:/ferngate/groups/g1/deployments/d1/artifacts/lumo/a{}",)"
        R"("DeploymentConfiguration":{{"Priority":1,"Pinned":{},"Runtime":"python3.8","Handler":"main.handler","Timeout":3,)"
        R"("MemorySize":16384,"Environment":{{"Variables":{{"PYTHONPATH":"/opt/lib/python","MODE":"production","REGION":"aa-west-1"}},)"
        R"("Execution":{{"IsolationMode":"NoContainer"}}}}}}}})",
        kBase, i, i, i % 4 == 0 ? "true" : "false");
  }
  out += "]}}}";
  return out;
}

const std::string& megabyteGroup() {
  static const std::string json = groupJson(2000);
  return json;
}

std::shared_ptr<Registry> registryOf(int n) {
  auto group = fg::group::config::groupConfigFromBytes(groupJson(n), *layout(), false, 60);
  if (!group) {
    fmt::print(stderr, "group: {}\n", group.error().Message());
    std::abort();
  }
  auto r = New(&*group, deps());
  if (!r) {
    fmt::print(stderr, "registry: {}\n", r.error().Message());
    std::abort();
  }
  return *r;
}

void BM_GetConfiguration(benchmark::State& state) {
  auto r = registryOf(static_cast<int>(state.range(0)));
  const std::string zrn = kBase + "Fn7:1";
  for (auto _ : state) benchmark::DoNotOptimize(r->GetConfiguration(zrn));
}
BENCHMARK(BM_GetConfiguration)->Arg(10)->Arg(1000);

void BM_GetConfigurationMissing(benchmark::State& state) {
  auto r = registryOf(10);
  const std::string zrn = kBase + "Nope:1";
  for (auto _ : state) benchmark::DoNotOptimize(r->GetConfiguration(zrn));
}
BENCHMARK(BM_GetConfigurationMissing);

// What one invocation asks: resolve the name, then fetch the configuration.
void BM_ResolveThenGet(benchmark::State& state) {
  auto r = registryOf(100);
  const std::string name = kBase + "Fn7";
  for (auto _ : state) {
    auto [zrn, ok] = r->ResolveAliasToFunctionZrn(name);
    benchmark::DoNotOptimize(r->GetConfiguration(zrn));
  }
}
BENCHMARK(BM_ResolveThenGet);

void BM_GetLumosPinned(benchmark::State& state) {
  auto r = registryOf(100);
  for (auto _ : state) benchmark::DoNotOptimize(r->GetLumos(kAllPriority, kPinned));
}
BENCHMARK(BM_GetLumosPinned);

void BM_BareJsonParse1MB(benchmark::State& state) {
  const std::string& json = megabyteGroup();
  for (auto _ : state) benchmark::DoNotOptimize(fg::commons::json::Parse(json));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_BareJsonParse1MB)->Unit(benchmark::kMillisecond);

void BM_LoadGroup1MB(benchmark::State& state) {
  const std::string& json = megabyteGroup();
  const auto lib = layout();
  for (auto _ : state) {
    auto g = fg::group::config::groupConfigFromBytes(json, *lib, false, 60);
    if (!g) state.SkipWithError(g.error().Message().c_str());
    benchmark::DoNotOptimize(g);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_LoadGroup1MB)->Unit(benchmark::kMillisecond);

// The registry's own share of a reload: every function's configuration from a loaded group.
void BM_RegistryLoad1MB(benchmark::State& state) {
  auto g = fg::group::config::groupConfigFromBytes(megabyteGroup(), *layout(), false, 60);
  if (!g) {
    state.SkipWithError(g.error().Message().c_str());
    return;
  }
  const RegistryDeps d = deps();
  for (auto _ : state) benchmark::DoNotOptimize(New(&*g, d));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * megabyteGroup().size()));
}
BENCHMARK(BM_RegistryLoad1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
