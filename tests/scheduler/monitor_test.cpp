/*
 * Pins down how the scheduler's Monitor queues work per function and what its statistics show.
 * Items go in through ReportPutWork at the back or ReportRestartWork at the front, and
 * ReportGetWork takes them from the front. Stats then gives one entry per function, holding its
 * configuration and waiting items. The helpers build items and configurations with just the fields
 * a test needs, and each test starts from a fresh monitor, so no state passes between them.
 */
#include "scheduler/monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace fg::scheduler {
namespace {

using std::chrono::seconds;

std::shared_ptr<const registry::FunctionConfig> configOf(const std::string& zrn, bool pinned = false,
                                                        int64_t timeout = 3) {
  auto c = std::make_shared<registry::FunctionConfig>();
  c->FunctionZrn = zrn;
  c->Pinned = pinned;
  c->Timeout = timeout;
  return c;
}

// Without a config the item gets a default one for its own function, so config->FunctionZrn and
// FuncZrn agree. Creation time defaults to the clock's epoch and matters only to tests that
// compare times.
std::shared_ptr<const worker::WorkItem> item(const std::string& zrn, const std::string& invocationId,
                                             std::shared_ptr<const registry::FunctionConfig> config = nullptr,
                                             commons::WallTime created = {}) {
  auto w = std::make_shared<worker::WorkItem>();
  w->FuncZrn = zrn;
  w->InvocationId = invocationId;
  w->FunctionConfig = config ? std::move(config) : configOf(zrn);
  w->CreatedTime = created;
  return w;
}

std::string getId(Monitor& m, const std::string& zrn) {
  auto w = m.ReportGetWork(zrn);
  return w ? w->InvocationId : "<none>";
}

// Looks entries up by name so that the tests do not depend on the order of Stats. The result
// points into the given list and is valid only while that list lives.
const WorkingStat* find(const WorkingStats& stats, const std::string& zrn) {
  for (const auto& s : stats) {
    if (s.Function && s.Function->FunctionZrn == zrn) return &s;
  }
  return nullptr;
}

TEST(MonitorTest, GetWorkFindsNothingForUnknownOrEmptyFunctions) {
  auto made = NewMonitor();
  Monitor& m = *made;
  EXPECT_EQ(m.ReportGetWork("zrn:never"), nullptr);

  m.ReportPutWork(item("zrn:f", "1"));
  EXPECT_EQ(getId(m, "zrn:f"), "1");
  EXPECT_EQ(m.ReportGetWork("zrn:f"), nullptr);
  EXPECT_EQ(m.ReportGetWork("zrn:never"), nullptr);
}

TEST(MonitorTest, ListsAreFirstInFirstOutAndARestartedItemComesFirstAgain) {
  auto made = NewMonitor();
  Monitor& m = *made;
  for (auto id : {"a", "b", "c"}) m.ReportPutWork(item("zrn:f", id));
  m.ReportPutWork(item("zrn:g", "x"));

  auto taken = m.ReportGetWork("zrn:f");
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->InvocationId, "a");
  // After the take the list is b, c; the restart makes it a, b, c again. The fourth get in the
  // loop must find nothing, which shows that the item was not queued twice.
  m.ReportRestartWork(taken);

  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) order.push_back(getId(m, "zrn:f"));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "<none>"}));
  EXPECT_EQ(getId(m, "zrn:g"), "x");  // lists of other functions are their own
}

TEST(MonitorTest, RestartOfAnUnknownFunctionMakesItsStatistic) {
  auto made = NewMonitor();
  Monitor& m = *made;
  m.ReportRestartWork(item("zrn:f", "r"));
  m.ReportPutWork(item("zrn:f", "p"));
  EXPECT_EQ(getId(m, "zrn:f"), "r");
  EXPECT_EQ(getId(m, "zrn:f"), "p");
}

TEST(MonitorTest, AStatisticKeepsTheConfigurationOfItsFirstItem) {
  auto made = NewMonitor();
  Monitor& m = *made;
  m.ReportPutWork(item("zrn:f", "1", configOf("zrn:f", /*pinned=*/false, /*timeout=*/3)));
  m.ReportPutWork(item("zrn:f", "2", configOf("zrn:f", /*pinned=*/true, /*timeout=*/9)));
  // Both items are taken so that the list is empty when the third arrives. The timeout must still
  // be 3, not 9 or 7, so the configuration outlives the items it came with.
  m.ReportGetWork("zrn:f");
  m.ReportGetWork("zrn:f");
  m.ReportRestartWork(item("zrn:f", "3", configOf("zrn:f", /*pinned=*/true, /*timeout=*/7)));

  auto stats = m.Stats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_FALSE(stats[0].Function->Pinned);
  EXPECT_EQ(stats[0].Function->Timeout, 3);
  EXPECT_EQ(ToString(stats[0]), "Function ZRN: zrn:f");
}

TEST(MonitorTest, StatsListEveryFunctionEverSeenAndAreSnapshots) {
  auto made = NewMonitor();
  Monitor& m = *made;
  const commons::WallTime t0{seconds(100)};
  m.ReportPutWork(item("zrn:f", "1", nullptr, t0));
  m.ReportPutWork(item("zrn:f", "2", nullptr, t0 + seconds(1)));
  m.ReportPutWork(item("zrn:g", "3"));
  m.ReportGetWork("zrn:g");

  auto stats = m.Stats();
  ASSERT_EQ(stats.size(), 2u);
  const WorkingStat* f = find(stats, "zrn:f");
  const WorkingStat* g = find(stats, "zrn:g");
  // Guards the dereferences below, since find returns null for a function that is not listed.
  ASSERT_TRUE(f && g);
  EXPECT_EQ(f->WorkItems.size(), 2u);
  EXPECT_EQ(f->WorkItems.front()->CreatedTime, t0);
  EXPECT_TRUE(g->WorkItems.empty());  // emptied, not forgotten

  // Later reports do not reach a snapshot already taken.
  m.ReportGetWork("zrn:f");
  // One list shrinks and the other grows after the snapshot, so a snapshot sharing its lists with
  // the monitor would show 1 item for both instead of 2 and 0.
  m.ReportPutWork(item("zrn:g", "4"));
  EXPECT_EQ(f->WorkItems.size(), 2u);
  EXPECT_TRUE(g->WorkItems.empty());
}

TEST(MonitorTest, NullItemsAreIgnored) {
  auto made = NewMonitor();
  Monitor& m = *made;
  m.ReportPutWork(nullptr);
  m.ReportRestartWork(nullptr);
  EXPECT_TRUE(m.Stats().empty());
}

TEST(MonitorTest, LessOrdersByTheFrontItemsCreationTimeAndPutsEmptyListsLast) {
  const commons::WallTime t0{seconds(100)};
  auto stat = [&](std::vector<int> createdOffsets) {
    WorkingStat s;
    s.Function = configOf("zrn:f");
    for (int o : createdOffsets) s.WorkItems.push_back(item("zrn:f", "i", nullptr, t0 + seconds(o)));
    return s;
  };
  struct Case {
    const char* name;
    std::vector<int> a, b;
    bool aLess, bLess;
  };
  // In the second row the fronts are 3 and 2, so b comes first even though a holds an item created
  // at 0.
  const Case cases[] = {
      {"older front first", {1, 9}, {2}, true, false},
      {"only the front counts", {3, 0}, {2, 5}, false, true},
      {"equal fronts are not ordered", {4}, {4}, false, false},
      {"empty after non-empty", {}, {7}, false, true},
      {"two empty", {}, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pair is compared both ways, because a sort needs a strict ordering: equal fronts, or
    // two empty lists, must give false in both directions.
    EXPECT_EQ(Less(stat(c.a), stat(c.b)), c.aLess);
    EXPECT_EQ(Less(stat(c.b), stat(c.a)), c.bLess);
  }
}

}  // namespace
}  // namespace fg::scheduler
