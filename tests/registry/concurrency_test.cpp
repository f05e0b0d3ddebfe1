// Readers never see a half-built table: while a writer reloads two groups in turn, every read
// must come wholly from one of them.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "registry/fixture.h"
#include "registry/registry.h"

namespace fg::registry {
namespace {

using namespace testing;
using Vars = std::map<std::string, std::string>;

// Ends in a colon, so a name and version complete it: kBase + "Shared:1" is a full function ZRN.
const std::string kBase = "zrn:zanth:lumo:aa-west-1:150987654321:function:";

// Group "A": 12 container functions; group "B": 5 host functions. Each function carries its
// group's marker, and "Shared:1" is in both.
model::GroupConfig generation(const std::string& marker, int count, model::IsolationMode mode) {
  model::GroupConfig g;
  g.Cores = std::vector<model::Core>{{kThingZrn, "cert"}};
  std::vector<model::LumoDefinition> lumos;
  lumos.push_back(Def({.zrn = kBase + "Shared:1", .pinned = true, .mode = mode, .vars = Vars{{"GEN", marker}}}));
  // Starts at 1 because "Shared:1" already fills one slot, so count is the size of the whole
  // group: "A" with 12 gives Shared and A1 to A11.
  for (int i = 1; i < count; ++i) {
    // Pins the even i only. With Shared, group "A" has 6 pinned functions (2, 4, 6, 8, 10) and "B"
    // has 3 (2, 4), the two counts the readers accept.
    lumos.push_back(Def({.zrn = kBase + marker + std::to_string(i) + ":1", .pinned = i % 2 == 0, .mode = mode,
                         .vars = Vars{{"GEN", marker}}}));
  }
  g.GroupDefinitions.Lumos.Content = std::move(lumos);
  return g;
}

TEST(RegistryConcurrency, ReadersSeeWholeTables) {
  RegistryEnv env;
  const auto groupA = generation("A", 12, model::kFerngateContainer);
  const auto groupB = generation("B", 5, model::kNoContainer);
  std::atomic<int> reloads{0};
  // The registry starts from groupA, so the first loader call returns groupB and the following
  // calls alternate.
  RegistryDeps h = env.Deps([&]() -> Result<model::GroupConfig> { return reloads++ % 2 == 0 ? groupB : groupA; });
  auto made = New(&groupA, h);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  std::shared_ptr<Registry> r = *made;

  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::atomic<long> reads{0};
  // Counts each fault but prints only the first five, so one broken table does not flood the log
  // from eight threads.
  auto fault = [&](const std::string& what) {
    if (faults++ < 5) ADD_FAILURE() << what;
  };
  auto reader = [&](int id) {
    while (!done.load(std::memory_order_relaxed)) {
      // Checks compare values within one call's result. A reload may fall between two calls, so
      // results of different calls may rightly come from different groups.
      auto all = r->GetLumos(kAllPriority, kAllPinned);
      if (all.size() != 12 && all.size() != 5) fault("table of " + std::to_string(all.size()) + " functions");
      // An empty table skips front(), which would be undefined, and still faults: its marker is
      // "", so 5 functions are wanted.
      const std::string marker = all.empty() ? "" : all.front().Variables.at("GEN");
      const size_t want = marker == "A" ? 12 : 5;
      if (all.size() != want) fault("table size does not fit its marker " + marker);
      for (const auto& c : all) {
        if (c.Variables.at("GEN") != marker) fault("mixed markers in one table");
      }
      auto pinned = r->GetLumos(kUserPriority, kPinned);
      if (pinned.size() != 6 && pinned.size() != 3) fault("pinned " + std::to_string(pinned.size()));

      auto shared = r->GetConfiguration(kBase + "Shared:1");
      if (!shared) {
        fault(shared.error().Message());
      } else {
        const auto& gen = shared->Variables.at("GEN");
        const auto mode = shared->Execution.IsolationMode;
        // Marker and mode must agree both ways: "A" without a container and "B" with one both make
        // the two sides differ.
        if ((gen == "A") != (mode == kContainer)) fault("record mixes two groups");
      }
      // A7 is absent while group "B" is loaded, so a failed lookup is no fault here.
      if (auto onlyA = r->GetConfiguration(kBase + "A7:1"); onlyA && onlyA->Variables.at("GEN") != "A") {
        fault("A7 with another marker");
      }
      auto execs = r->GetAllExecutionConfigs();
      for (const auto& e : execs) {
        if (e.IsolationMode != (execs.size() == 12 ? kContainer : kNoContainer)) fault("execution configs mixed");
      }
      // The canary share follows the table it came from: 18000 with containers, 0 without.
      auto canary = r->CanaryLumoInitTimeout().count();
      if (canary != 18000 && canary != 0) fault("canary " + std::to_string(canary));
      (void)r->ResolveAliasToFunctionZrn(kBase + "Shared");
      (void)id;
      reads.fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) readers.emplace_back(reader, i);
  for (int i = 0; i < 400; ++i) {
    auto st = r->Reload();
    if (!st) {
      ADD_FAILURE() << st.error().Message();
      // Leaves the loop rather than the test: returning with unjoined threads would call
      // std::terminate.
      break;
    }
  }
  // Must come before the joins, as the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  // Without this, zero faults could also mean that no reader ever finished a pass.
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace fg::registry
