// Route lookups with 1,000 subscriptions: spread over 100 sources (10 each, as a group of many
// functions and devices has them) and all under one source (one deep, wide tree), plus the
// whole publish path (client context in, one encoded context per route out) for a message
// with a few matching routes, and a publish to N subscribers in best-effort mode with the
// "runtime" logger writing its DEBUG records to a file, as the daemon does. Last, filling a
// source's tree with subjects whose levels were chosen to share one std::hash, beside ordinary
// ones.
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "logging/file_appender.h"
#include "logging/logging.h"
#include "routing/publish.h"
#include "routing/route_table.h"
#include "support/colliding_names.h"

namespace {

using fg::group::model::SubscriptionDefinition;
using namespace fg::routing;

const std::string kShadow = "zrn:zanth:lumo:::function:FGShadowService";
const std::string kSync = "zrn:zanth:lumo:::function:FGShadowSyncManager";

std::string fn(int i) { return "zrn:zanth:lumo:us-east-1:150987654321:function:fn" + std::to_string(i) + ":1"; }
std::string thing(int i) { return "zrn:zanth:ivrel:us-east-1:150987654321:thing/dev" + std::to_string(i); }

std::unique_ptr<RouteTable> buildTable(std::vector<SubscriptionDefinition> subs) {
  auto cfg = std::make_shared<RouterConfig>(RouterConfig{kShadow, kSync, std::move(subs)});
  auto table = NewIPCRouteTable(&fg::logging::GetLogger("routing-bench"), cfg);
  if (!table) std::abort();
  return std::move(*table);
}

// 100 sources (50 functions, 50 devices) with 10 subscriptions each: literal topics, a "+" and
// a "#" filter, to the cloud, the shadow service and other functions.
std::unique_ptr<RouteTable> spreadTable() {
  std::vector<SubscriptionDefinition> subs;
  for (int s = 0; s < 100; ++s) {
    const std::string source = s < 50 ? fn(s) : thing(s);
    for (int k = 0; k < 10; ++k) {
      std::string subject;
      switch (k) {
        case 0: subject = "sensors/+/temperature"; break;
        case 1: subject = "sensors/#"; break;
        case 2: subject = "$zanth/things/dev" + std::to_string(s) + "/shadow/update"; break;
        default: subject = "sensors/room" + std::to_string(k) + "/temperature";
      }
      const std::string target = k == 2 ? "FGShadowService" : k == 3 ? "cloud" : fn((s + k) % 50 + 100);
      subs.push_back({std::to_string(subs.size()), source, subject, target});
    }
  }
  return buildTable(std::move(subs));
}

// One source, 1,000 subscriptions: 900 literal three-level filters, 50 with "+", 50 with "#".
std::unique_ptr<RouteTable> oneSourceTable() {
  std::vector<SubscriptionDefinition> subs;
  for (int i = 0; i < 1000; ++i) {
    std::string subject;
    if (i < 900) subject = "site" + std::to_string(i % 30) + "/line" + std::to_string(i / 30) + "/state";
    else if (i < 950) subject = "site" + std::to_string(i % 30) + "/+/state";
    else subject = "site" + std::to_string(i % 30) + "/#";
    subs.push_back({std::to_string(i), fn(0), subject, fn(1000 + i)});
  }
  return buildTable(std::move(subs));
}

void BM_LookupSpreadSources(benchmark::State& state) {
  auto table = spreadTable();
  std::vector<std::pair<std::string, std::string>> queries;
  for (int s = 0; s < 100; ++s) {
    const std::string source = s < 50 ? fn(s) : "client/dev" + std::to_string(s);
    queries.emplace_back(source, "sensors/room" + std::to_string(3 + s % 7) + "/temperature");
  }
  size_t i = 0, routes = 0;
  for (auto _ : state) {
    const auto& [source, topic] = queries[i++ % queries.size()];
    auto r = table->GetRoute(source, topic);
    routes += r->size();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["routes/lookup"] = static_cast<double>(routes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LookupSpreadSources);

void BM_LookupOneSource(benchmark::State& state) {
  auto table = oneSourceTable();
  std::vector<std::string> topics;
  for (int i = 0; i < 64; ++i) topics.push_back("site" + std::to_string(i % 30) + "/line" + std::to_string(i % 30) + "/state");
  const std::string source = fn(0);
  size_t i = 0, routes = 0;
  for (auto _ : state) {
    auto r = table->GetRoute(source, topics[i++ % topics.size()]);
    routes += r->size();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["routes/lookup"] = static_cast<double>(routes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LookupOneSource);

void BM_LookupSystemTopic(benchmark::State& state) {
  auto table = spreadTable();
  const std::string source = "client/dev77";
  const std::string topic = "$zanth/things/dev77/shadow/update";
  for (auto _ : state) benchmark::DoNotOptimize(table->GetRoute(source, topic));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupSystemTopic);

// Keeps nothing: measures routing, not queueing.
class DropPoster : public WorkPoster {
 public:
  fg::Status CheckTarget(std::string_view) override { return fg::Ok(); }
  fg::Status PutWork(std::vector<RoutedWork> items) override {
    benchmark::DoNotOptimize(items.data());
    return fg::Ok();
  }
};

void BM_RouteMessage(benchmark::State& state) {
  auto table = spreadTable();
  DropPoster poster;
  const std::string source = fn(7);
  const std::string ctx = fg::ipcwire::ClientContextBuilder()
                              .WithSource(source)
                              .WithSubject("sensors/room3/temperature")
                              .WithQueueFullPolicy("AllOrError")
                              .Build()
                              .Encode()
                              .value();
  auto payload = std::make_shared<const std::string>(512, 'p');
  for (auto _ : state) {
    auto ok = RouteMessage(*table, poster, "worker-1", source, ctx, payload);
    if (!ok) state.SkipWithError(ok.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouteMessage);

// Every route of a best-effort publish writes "Routed message." with the whole destination list.
void BM_RouteMessageFanOutLogged(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<SubscriptionDefinition> subs;
  for (int i = 0; i < n; ++i) subs.push_back({std::to_string(i), fn(0), "fan/out", fn(1000 + i)});
  auto table = buildTable(std::move(subs));
  std::string tmpl = (std::filesystem::temp_directory_path() / "fg-routebench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    state.SkipWithError("cannot make a directory");
    return;
  }
  fg::logging::Logger& log = fg::logging::GetLogger("runtime");
  auto appender = fg::logging::NewFileLogAppender(tmpl + "/runtime.log", {fg::logging::MaxBackupCount(2)});
  if (!appender || !log.AddAppender("BENCH", *appender) || !log.Enabled(fg::logging::LogLevel::Debug)) {
    state.SkipWithError("cannot log DEBUG records to a file");
    return;
  }
  DropPoster poster;
  const std::string source = fn(0);
  const std::string ctx =
      fg::ipcwire::ClientContextBuilder().WithSource(source).WithSubject("fan/out").Build().Encode().value();
  auto payload = std::make_shared<const std::string>(512, 'p');
  for (auto _ : state) {
    auto ok = RouteMessage(*table, poster, "worker-1", source, ctx, payload);
    if (!ok) state.SkipWithError(ok.error().Message().c_str());
  }
  (*appender)->Flush();
  (void)log.RemoveAppender("BENCH");
  (*appender)->Close();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  state.SetItemsProcessed(state.iterations());
  state.counters["subscribers"] = n;
}
BENCHMARK(BM_RouteMessageFanOutLogged)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// A tree filled with n subjects "room/<name>" of 16-character names: chosen to share one
// std::hash (computed once, a few seconds, by undoing the C++ library's hash), or ordinary
// ("m000000000000001").
void BM_AddChosenSubjects(benchmark::State& state) {
  static const std::vector<std::string> kChosen = fg::testing::NamesOfOneStdHash(30000, "/+#");
  const auto n = static_cast<size_t>(state.range(0));
  const bool chosen = state.range(1) != 0;
  std::vector<std::string> subjects;
  subjects.reserve(n);
  for (size_t i = 0; i < n; ++i) subjects.push_back("room/" + (chosen ? kChosen.at(i) : fmt::format("m{:015}", i)));
  auto to = std::make_shared<const Route>(Route{"1", "src", ZrnTypeFunction, "", "dst", ZrnTypeFunction});
  for (auto _ : state) {
    RouteTrie tree;
    for (const auto& s : subjects) {
      if (!tree.Add(s, to)) return state.SkipWithError("a subject was refused");
    }
    benchmark::DoNotOptimize(tree.value());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_AddChosenSubjects)
    ->ArgNames({"subjects", "chosen"})
    ->ArgsProduct({{1000, 10000, 30000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
