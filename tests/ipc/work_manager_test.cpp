#include "ipc/work_manager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commons/clock.h"
#include "ipc/fakes.h"
#include "support/log_capture.h"
#include "commons/uuid.h"

namespace fg::ipc {
namespace {

using namespace std::chrono_literals;
using testing::FakeMonitor;
using testing::FakeFunctions;
using testing::FakeWorkerManager;
using testing::WaitUntil;

constexpr int kAckMs = 1000;

std::shared_ptr<const FunctionConfig> Fn(std::string zrn, int32_t priority = 1, bool pinned = false,
                                         int64_t timeout = 3) {
  return std::make_shared<const FunctionConfig>(FunctionConfig{std::move(zrn), priority, pinned, timeout});
}

// Runs fn with a close signal that fires after `limit`, so a wait that should end never hangs a test.
template <class F>
auto Bounded(F fn, std::chrono::milliseconds limit = 5s) {
  std::stop_source src;
  std::jthread watchdog([&src, limit](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    if (!cv.wait_for(lk, st, limit, [] { return false; }) && !st.stop_requested()) src.request_stop();
  });
  return fn(src.get_token());
}

class WorkManagerTest : public fg::testing::LoggingTest {
 protected:
  void SetUp() override { log_ = &CaptureLogger("runtime"); }
  void TearDown() override {
    wm_.reset();
    LoggingTest::TearDown();
  }

  void Build(WorkManagerSettings settings = {}, std::vector<FunctionConfig> registry = {}) {
    WorkManagerHooks hooks;
    hooks.clock = &clock_;
    hooks.sendTelemetryEvent = [this](std::string_view ns, std::string_view metric) {
      std::lock_guard lk(mu_);
      telemetry_.push_back(std::string(ns) + "/" + std::string(metric));
    };
    // Handlers run inside Advance, so each Advance returns with its time-outs fully handled;
    // with deferSpawn_ set they wait for RunDeferred instead.
    hooks.spawn = [this](std::function<void()> f) {
      {
        std::lock_guard lk(mu_);
        if (deferSpawn_) {
          deferred_.push_back(std::move(f));
          return;
        }
      }
      f();
    };
    wm_ = NewWorkManager(
        workers_, monitor_, FakeFunctions(std::move(registry)), kAckMs,
        [this](const Error& e) {
          std::lock_guard lk(mu_);
          lifecycleErrors_.push_back(e.Message());
        },
        settings, std::move(hooks));
  }

  WorkItem Item(const std::shared_ptr<const FunctionConfig>& f, std::string_view type = kInvocationEvent,
                std::string input = "in") {
    WorkItem w;
    w.SourceId = "poster";
    w.FuncZrn = f->FunctionZrn;
    w.Invoker = "zrn:zanth:lumo:::function:invoker:1";
    w.Input = std::move(input);
    w.InvocationId = commons::UUID();
    w.InvocationType = std::string(type);
    w.FunctionConfig = f;
    w.CreatedTime = clock_.WallNow();
    return w;
  }
  std::string Post(const std::shared_ptr<const FunctionConfig>& f, std::string_view type = kInvocationEvent,
                   std::string input = "in") {
    WorkItem w = Item(f, type, std::move(input));
    std::string id = w.InvocationId;
    EXPECT_TRUE(wm_->PutWork({std::move(w)}));
    return id;
  }
  Result<WorkItem> Take(const std::string& workerId, const std::string& zrn) {
    return Bounded([&](std::stop_token st) { return wm_->GetWork(workerId, zrn, st); });
  }
  Result<WorkResult> Fetch(const std::string& invocationId) {
    return Bounded([&](std::stop_token st) { return wm_->GetResult(invocationId, st); });
  }
  Status Answer(const WorkItem& item, const std::string& workerId, std::string output = "out") {
    WorkResult r;
    r.FuncZrn = item.FuncZrn;
    r.TargetId = workerId;
    r.Output = std::move(output);
    r.InvocationId = item.InvocationId;
    return wm_->PutResult(r);
  }
  std::vector<std::string> LiveIds() {
    std::vector<std::string> ids;
    for (const WorkItem& w : wm_->ListWorks()) ids.push_back(w.InvocationId);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  int Count(std::string_view needle) {
    int n = 0;
    for (const std::string& m : log_->Messages()) n += m.find(needle) != std::string::npos;
    return n;
  }
  void RunDeferred() {
    std::vector<std::function<void()>> fs;
    {
      std::lock_guard lk(mu_);
      fs.swap(deferred_);
    }
    for (auto& f : fs) f();
  }
  // A case of a table starts over: no manager, a new worker table, nothing reported or logged.
  void Fresh() {
    wm_.reset();
    workers_ = std::make_shared<FakeWorkerManager>();
    lifecycleErrors_.clear();
    log_->appender().Clear();
  }
  std::vector<std::string> LifecycleErrors() {
    std::lock_guard lk(mu_);
    return lifecycleErrors_;
  }
  std::vector<std::string> Telemetry() {
    std::lock_guard lk(mu_);
    return telemetry_;
  }

  commons::FakeClock clock_;
  std::shared_ptr<FakeWorkerManager> workers_ = std::make_shared<FakeWorkerManager>();
  std::shared_ptr<FakeMonitor> monitor_ = std::make_shared<FakeMonitor>();
  fg::testing::LogCapture* log_ = nullptr;
  std::mutex mu_;
  bool deferSpawn_ = false;
  std::vector<std::function<void()>> deferred_;
  std::vector<std::string> lifecycleErrors_;
  std::vector<std::string> telemetry_;
  std::shared_ptr<WorkManager> wm_;
};

// ---- admission ----

TEST_F(WorkManagerTest, PoolAdmitsUpToItsLimitAndRefusesWholeBatches) {
  struct Case {
    int configured;
    int effective;
  };
  for (const Case c : {Case{5, 5}, Case{1024, 1024}, Case{0, 1024}, Case{-3, 1024}}) {
    SCOPED_TRACE(c.configured);
    wm_.reset();
    monitor_ = std::make_shared<FakeMonitor>();
    Build(WorkManagerSettings{c.configured, 25});
    // Spread over system functions, so that neither one function's share nor the user
    // functions' part of the pool stops the fill before the total.
    std::vector<std::shared_ptr<const FunctionConfig>> fs;
    for (int i = 0; i < 8; ++i) fs.push_back(Fn(fmt::format("zrn:zanth:lumo:::function:pool{}:1", i), 0));
    auto f = fs[0];
    std::vector<WorkItem> fill;
    for (int i = 0; i < c.effective; ++i) fill.push_back(Item(fs[i % fs.size()]));
    ASSERT_TRUE(wm_->PutWork(std::move(fill)));

    Status one = wm_->PutWork({Item(f)});
    ASSERT_FALSE(one);
    EXPECT_TRUE(one.error().Is(kWorkItemPoolFullErr));
    EXPECT_EQ(one.error().Message(), fmt::format("Reach maximum work item limit {}, would have overflowed to {}",
                                                 c.effective, c.effective + 1));
    EXPECT_EQ(wm_->ListWorks().size(), static_cast<size_t>(c.effective));
    EXPECT_EQ(monitor_->Total(), static_cast<size_t>(c.effective));

    // Free two places: a batch of three is still refused whole, a batch of two fits.
    for (int i = 0; i < 2; ++i) {
      const std::string worker = fmt::format("w-pool{}", i);
      workers_->AddWorker(worker, fs[i], kWorkerWaiting);
      auto item = Take(worker, fs[i]->FunctionZrn);
      ASSERT_TRUE(item) << item.error().Message();
      ASSERT_TRUE(Answer(*item, worker));
    }
    Status three = wm_->PutWork({Item(f), Item(f), Item(f)});
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error().Message(), fmt::format("Reach maximum work item limit {}, would have overflowed to {}",
                                                   c.effective, c.effective + 1));
    EXPECT_EQ(wm_->ListWorks().size(), static_cast<size_t>(c.effective - 2));
    EXPECT_TRUE(wm_->PutWork({Item(fs[0]), Item(fs[1])}));
  }
}

// A function that drains slowly fills its own share of the pool (a quarter) and no more; user
// functions together leave the last eighth to the system functions; the total is refused as
// ever. Each step adds to what the steps before left live.
TEST_F(WorkManagerTest, OneFunctionsBacklogLeavesRoomForOthersAndForTheSystemFunctions) {
  Build();
  auto slow = Fn("zrn:zanth:lumo:us-east-1:150987654321:function:slow:1");
  auto b = Fn("zrn:zanth:lumo:us-east-1:150987654321:function:b:1");
  auto c = Fn("zrn:zanth:lumo:us-east-1:150987654321:function:c:1");
  auto d = Fn("zrn:zanth:lumo:us-east-1:150987654321:function:d:1");
  auto spooler = Fn("zrn:zanth:lumo:::function:FGCloudSpooler:1", 0, true);
  auto shadow = Fn("zrn:zanth:lumo:::function:FGShadowService", 0, true);
  const auto share = [](const std::shared_ptr<const FunctionConfig>& f, int size) {
    return fmt::format("Reach maximum work item limit 256 of function {}, would have overflowed to {}", f->FunctionZrn,
                       size);
  };
  const std::string users = "Reach maximum work item limit 896 of user functions, would have overflowed to 897";
  const std::string total = "Reach maximum work item limit 1024, would have overflowed to 1025";
  struct Case {
    std::string name;
    std::vector<std::pair<std::shared_ptr<const FunctionConfig>, int>> batch;  // function, items
    std::string refused;                                                     // empty: admitted
  };
  const std::vector<Case> cases = {
      {"the slow function's backlog up to its share", {{slow, 256}}, ""},
      {"one more of it", {{slow, 1}}, share(slow, 257)},
      {"a batch with one of it is refused whole", {{b, 1}, {slow, 1}}, share(slow, 257)},
      {"another user function", {{b, 1}}, ""},
      {"a system function", {{spooler, 1}}, ""},
      {"more user functions up to their part", {{b, 255}, {c, 256}, {d, 128}}, ""},
      {"one user item past their part", {{d, 1}}, users},
      {"system functions in the places kept for them", {{spooler, 126}, {shadow, 1}}, ""},
      {"a system item past the total", {{shadow, 1}}, total},
      {"a user item past the total", {{d, 1}}, total},
  };
  std::size_t live = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WorkItem> items;
    std::size_t n = 0;
    for (const auto& [f, count] : c.batch) {
      for (int i = 0; i < count; ++i) items.push_back(Item(f));
      n += static_cast<std::size_t>(count);
    }
    // Asked before a single item's payload is read, the work manager answers as its post will.
    if (c.batch.size() == 1 && c.batch[0].second == 1) {
      const auto& f = c.batch[0].first;
      const auto& one = items.front();
      Status room = wm_->CheckRoom(f->FunctionZrn, static_cast<int64_t>(one.Input.size() + one.ClientContext.size()),
                                   f->Priority != 0);
      EXPECT_EQ(room ? std::string() : room.error().Message(), c.refused);
    }
    Status st = wm_->PutWork(std::move(items));
    if (c.refused.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      live += n;
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(kWorkItemPoolFullErr));
      EXPECT_EQ(st.error().Message(), c.refused);
    }
    EXPECT_EQ(wm_->ListWorks().size(), live);
  }
  EXPECT_EQ(live, 1024u);

  // A place the slow function frees is its own again once the item is answered, not before.
  workers_->AddWorker("w-slow", slow, kWorkerWaiting);
  workers_->AddWorker("w-spooler", spooler, kWorkerWaiting);
  auto spooled = Take("w-spooler", spooler->FunctionZrn);
  ASSERT_TRUE(spooled) << spooled.error().Message();
  ASSERT_TRUE(Answer(*spooled, "w-spooler"));
  auto item = Take("w-slow", slow->FunctionZrn);
  ASSERT_TRUE(item) << item.error().Message();
  Status held = wm_->PutWork({Item(slow)});
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().Message(), share(slow, 257));
  ASSERT_TRUE(Answer(*item, "w-slow"));
  EXPECT_TRUE(wm_->PutWork({Item(slow)}));
}

// A function that never takes its work holds at most its byte budget of payloads; the refusal
// is of the full pool's kind, with its own text, and admits nothing of the batch.
TEST_F(WorkManagerTest, FunctionByteBudgetRefusesLikeAFullPool) {
  WorkManagerSettings settings;
  settings.maxQueueBytesPerFunction = 1000;
  Build(settings);
  auto a = Fn("zrn:zanth:lumo:::function:a:1");
  auto b = Fn("zrn:zanth:lumo:::function:b:1");
  auto refusal = [](std::string_view zrn, int64_t size) {
    return fmt::format("Reach maximum queued bytes 1000 of function {}, would have overflowed to {}", zrn, size);
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::shared_ptr<const FunctionConfig>, int>> batch;  // function, payload bytes
    std::string refused;                                                     // empty: admitted
  };
  const std::vector<Case> cases = {
      {"one item past the budget alone", {{a, 1001}}, refusal(a->FunctionZrn, 1001)},
      {"a batch that fills it exactly", {{a, 600}, {a, 400}}, ""},
      {"one byte more", {{a, 1}}, refusal(a->FunctionZrn, 1001)},
      {"a batch whose other function's item fits is refused whole", {{b, 10}, {a, 1}}, refusal(a->FunctionZrn, 1001)},
      {"another function has its own budget", {{b, 1000}}, ""},
  };
  std::size_t live = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WorkItem> items;
    for (const auto& [f, bytes] : c.batch) items.push_back(Item(f, kInvocationEvent, std::string(bytes, 'x')));
    Status st = wm_->PutWork(std::move(items));
    if (c.refused.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      live += c.batch.size();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(kWorkItemPoolFullErr));
      EXPECT_EQ(st.error().Message(), c.refused);
    }
    EXPECT_EQ(wm_->ListWorks().size(), live);
  }

  // A taken item still holds its bytes; once answered they are free again.
  workers_->AddWorker("w-a", a, kWorkerWaiting);
  auto item = Take("w-a", a->FunctionZrn);
  ASSERT_TRUE(item) << item.error().Message();
  EXPECT_FALSE(wm_->PutWork({Item(a, kInvocationEvent, "x")}));
  ASSERT_TRUE(Answer(*item, "w-a"));
  EXPECT_TRUE(wm_->PutWork({Item(a, kInvocationEvent, std::string(item->Input.size(), 'x'))}));
  EXPECT_FALSE(wm_->PutWork({Item(a, kInvocationEvent, "x")}));
}

// Items of one publish share their payload: each counts it in its function's budget as a copy
// would, and each taker and each listing gets it as its own Input.
TEST_F(WorkManagerTest, ItemsSharingOnePayloadCountAndGiveItLikeCopies) {
  WorkManagerSettings settings;
  settings.maxQueueBytesPerFunction = 1000;
  Build(settings);
  auto a = Fn("zrn:zanth:lumo:::function:a:1");
  auto b = Fn("zrn:zanth:lumo:::function:b:1");
  auto shared = std::make_shared<const std::string>(400, 'p');
  auto sharing = [&](const std::shared_ptr<const FunctionConfig>& f) {
    WorkItem w = Item(f, kInvocationEvent, "");
    w.SharedInput = shared;
    return w;
  };
  std::vector<WorkItem> batch;
  for (const auto& f : {a, a, b}) batch.push_back(sharing(f));
  ASSERT_TRUE(wm_->PutWork(std::move(batch)));
  Status over = wm_->PutWork({sharing(a)});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            fmt::format("Reach maximum queued bytes 1000 of function {}, would have overflowed to 1200", a->FunctionZrn));
  for (const WorkItem& w : wm_->ListWorks()) {
    EXPECT_EQ(w.Input, *shared);
    EXPECT_FALSE(w.SharedInput);
  }
  workers_->AddWorker("w-a", a, kWorkerWaiting);
  workers_->AddWorker("w-b", b, kWorkerWaiting);
  for (const auto& [w, f] : {std::pair{"w-a", a}, std::pair{"w-a", a}, std::pair{"w-b", b}}) {
    auto item = Take(w, f->FunctionZrn);
    ASSERT_TRUE(item) << item.error().Message();
    EXPECT_EQ(item->Input, *shared);
    EXPECT_FALSE(item->SharedInput);
    ASSERT_TRUE(Answer(*item, w));
  }
  EXPECT_TRUE(wm_->PutWork({sharing(a), sharing(a)}));
}

TEST_F(WorkManagerTest, DefaultByteBudgetIs32MiBPerFunction) {
  Build();
  auto f = Fn("zrn:zanth:lumo:::function:big:1");
  const int64_t budget = int64_t{32} << 20;
  Status over = wm_->PutWork({Item(f, kInvocationEvent, std::string(budget + 1, 'x'))});
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kWorkItemPoolFullErr));
  EXPECT_TRUE(wm_->PutWork({Item(f, kInvocationEvent, std::string(budget - 2, 'x'))}));
  EXPECT_FALSE(wm_->PutWork({Item(f, kInvocationEvent, std::string(3, 'x'))}));
}

TEST_F(WorkManagerTest, ItemWithoutFunctionConfigurationIsRefused) {
  Build();
  WorkItem w = Item(Fn("zrn:f:1"));
  w.FunctionConfig = nullptr;
  EXPECT_FALSE(wm_->PutWork({Item(Fn("zrn:f:1")), w}));
  EXPECT_TRUE(wm_->ListWorks().empty());
}

// ---- taking work ----

TEST_F(WorkManagerTest, RetriedItemIsServedBeforeOlderItemsOfTheMainQueue) {
  Build();
  auto f = Fn("zrn:zanth:lumo:::function:order:1", 1, false, 3);
  workers_->AddWorker("w1", f, kWorkerStarting);
  workers_->AddWorker("w2", f, kWorkerStarting);
  const std::string a = Post(f), b = Post(f), c = Post(f);

  auto first = Take("w1", f->FunctionZrn);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->InvocationId, a);
  EXPECT_EQ(first->TargetId, "w1");
  EXPECT_EQ(monitor_->Ids(f->FunctionZrn), (std::vector<std::string>{b, c}));

  clock_.Advance(3s);  // a times out and goes back, ahead of b and c
  EXPECT_EQ(monitor_->Ids(f->FunctionZrn), (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(workers_->Released(), std::vector<std::string>{"w1"});

  auto again = Take("w2", f->FunctionZrn);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->InvocationId, a);
  EXPECT_EQ(again->TargetId, "w2");
  ASSERT_TRUE(Answer(*again, "w2"));
  auto next = Take("w2", f->FunctionZrn);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->InvocationId, b);
}

TEST_F(WorkManagerTest, FunctionPinnedAtStartRetriesOneItemAtATime) {
  auto f = Fn("zrn:zanth:lumo:::function:pinned:1", 1, true, 2);
  Build({}, {*f});
  workers_->AddWorker("p1", f, kWorkerInitialized);
  workers_->AddWorker("p2", f, kWorkerInitialized);
  const std::string a = Post(f), b = Post(f);
  ASSERT_TRUE(Take("p1", f->FunctionZrn));
  ASSERT_TRUE(Take("p2", f->FunctionZrn));

  clock_.Advance(2s);  // both time out; the single retry slot takes the first only
  EXPECT_EQ(LiveIds(), std::vector<std::string>{a});
  EXPECT_EQ(monitor_->Ids(f->FunctionZrn), std::vector<std::string>{a});
  EXPECT_EQ(Count("Dropping work item. Could not retry."), 1);
  auto restarts = workers_->Restarts();
  ASSERT_EQ(restarts.size(), 2u);
  for (const auto& r : restarts) EXPECT_EQ(r.reason, RestartReason::WorkItemTimeout);
  EXPECT_TRUE(workers_->Released().empty());
}

TEST_F(WorkManagerTest, WorkerOfAnotherFunctionIsRefusedAndTheQueueUntouched) {
  Build();
  auto f = Fn("zrn:f:1"), g = Fn("zrn:g:1");
  workers_->AddWorker("wf", f, kWorkerWaiting);
  const std::string id = Post(g);
  auto r = Take("wf", g->FunctionZrn);
  ASSERT_FALSE(r);
  EXPECT_EQ(monitor_->Ids(g->FunctionZrn), std::vector<std::string>{id});
  ASSERT_EQ(wm_->ListWorks().size(), 1u);
  EXPECT_EQ(wm_->ListWorks()[0].TargetId, "");
}

TEST_F(WorkManagerTest, WorkerNotHeldOrStillWorkingGetsTheTableError) {
  Build();
  auto f = Fn("zrn:f:1");
  Post(f);
  auto unknown = Take("ghost", f->FunctionZrn);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "invalid workerId provided ghost");

  workers_->AddWorker("w1", f, kWorkerWaiting);
  ASSERT_TRUE(Take("w1", f->FunctionZrn));
  auto busy = Take("w1", f->FunctionZrn);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "cannot make worker w1 available when currently working");
}

TEST_F(WorkManagerTest, PollerWhoseConnectionClosesTakesNothing) {
  Build();
  auto f = Fn("zrn:f:1");
  auto w = workers_->AddWorker("w1", f, kWorkerStarting);

  std::stop_source close;
  auto poll = std::async(std::launch::async, [&] { return wm_->GetWork("w1", f->FunctionZrn, close.get_token()); });
  ASSERT_TRUE(WaitUntil([&] { return w->State() == kWorkerWaiting; }));
  close.request_stop();
  auto r = poll.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kConnectionClosedErr));
  EXPECT_EQ(r.error().Message(), "Worker [w1] failed to get work item: connection is closed");

  // An item that arrives later waits for the next poll; a poll whose signal has already fired
  // does not take it even though it is ready.
  const std::string id = Post(f);
  auto late = wm_->GetWork("w1", f->FunctionZrn, close.get_token());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kConnectionClosedErr));
  EXPECT_EQ(monitor_->Ids(f->FunctionZrn), std::vector<std::string>{id});
  auto taken = Take("w1", f->FunctionZrn);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->InvocationId, id);
}

TEST_F(WorkManagerTest, RefusedCheckInPutsTheItemBackForTheNextPoll) {
  Build();
  auto f = Fn("zrn:f:1");
  workers_->AddWorker("w1", f, kWorkerWaiting);
  const std::string a = Post(f), b = Post(f);
  workers_->FailCheckIns(1);
  auto r = Take("w1", f->FunctionZrn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fail to check in worker: invalid state [Terminated] for worker [w1] to check in");
  EXPECT_EQ(monitor_->Ids(f->FunctionZrn), (std::vector<std::string>{a, b}));
  auto again = Take("w1", f->FunctionZrn);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->InvocationId, a);
}

// ---- results ----

TEST_F(WorkManagerTest, ResultIsFetchedOnceThenTimesOutThenIsUnknown) {
  Build();
  auto f = Fn("zrn:f:1");
  auto w = workers_->AddWorker("w1", f, kWorkerWaiting);
  const std::string id = Post(f, kInvocationRequestResponse);
  auto item = Take("w1", f->FunctionZrn);
  ASSERT_TRUE(item);
  ASSERT_TRUE(Answer(*item, "w1", "the answer"));
  EXPECT_EQ(w->State(), kWorkerWaiting);
  EXPECT_TRUE(wm_->ListWorks().empty());

  auto first = Fetch(id);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Output, "the answer");
  EXPECT_EQ(first->TargetId, "w1");

  clock_.Advance(4999ms);
  auto second = Fetch(id);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kTimeoutInvocationErr));
  EXPECT_EQ(second.error().Message(), fmt::format("Invocation [{}] timed out", id));

  clock_.Advance(1ms);
  auto third = Fetch(id);
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(kUnknownInvocationErr));
  EXPECT_EQ(third.error().Message(), fmt::format("Unknown invocation ID [{}]", id));
}

// A caller that posts its next invocation as soon as it holds this one's result finds the room
// this one held: the item's place and bytes are given back before its waiter hears of the
// result, whichever way it waits.
TEST_F(WorkManagerTest, AResultsWaiterWakesWithTheItemsRoomGivenBack) {
  WorkManagerSettings settings;
  settings.maxQueueBytesPerFunction = 1000;
  Build(settings);
  auto f = Fn("zrn:f:1");
  workers_->AddWorker("w1", f, kWorkerWaiting);
  const std::string body(800, 'x');

  // Waiting without a thread: told on the thread that hands the result over.
  const std::string id = Post(f, kInvocationRequestResponse, body);
  auto item = Take("w1", f->FunctionZrn);
  ASSERT_TRUE(item);
  std::optional<Status> roomWhenTold;
  wm_->GetResultAsync(id, {}, [&](Result<WorkResult> r) {
    EXPECT_TRUE(r);
    roomWhenTold = wm_->CheckRoom(f->FunctionZrn, static_cast<int64_t>(body.size()), true);
  });
  ASSERT_TRUE(Answer(*item, "w1"));
  ASSERT_TRUE(roomWhenTold.has_value());
  EXPECT_TRUE(*roomWhenTold) << roomWhenTold->error().Message();

  // Waiting on a thread of its own: the same once its wait returns.
  for (int round = 0; round < 20; ++round) {
    const std::string next = Post(f, kInvocationRequestResponse, body);
    auto taken = Take("w1", f->FunctionZrn);
    ASSERT_TRUE(taken);
    std::optional<Status> room;
    std::thread waiter([&] {
      auto r = Fetch(next);
      EXPECT_TRUE(r);
      room = wm_->CheckRoom(f->FunctionZrn, static_cast<int64_t>(body.size()), true);
    });
    ASSERT_TRUE(Answer(*taken, "w1"));
    waiter.join();
    ASSERT_TRUE(room.has_value());
    EXPECT_TRUE(*room) << room->error().Message();
  }
}

// Each result stops being fetchable at its own end, though results that end close together
// are cleared out together; the manager then leaves nothing set on the clock.
TEST_F(WorkManagerTest, ResultsEndOneByOneAndAreClearedTogether) {
  Build();
  auto f = Fn("zrn:f:1", 1, false, 600);
  workers_->AddWorker("w1", f, kWorkerWaiting);
  auto answered = [&] {
    const std::string id = Post(f, kInvocationRequestResponse);
    auto item = Take("w1", f->FunctionZrn);
    EXPECT_TRUE(item);
    EXPECT_TRUE(Answer(*item, "w1"));
    return id;
  };
  const std::string a = answered();
  clock_.Advance(10ms);
  const std::string b = answered();
  EXPECT_EQ(Fetch(b)->Output, "out");
  clock_.Advance(4990ms);  // a's end
  EXPECT_TRUE(Fetch(a).error().Is(kUnknownInvocationErr));
  auto early = Fetch(b);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(kTimeoutInvocationErr)) << early.error().Message();
  clock_.Advance(10ms);  // b's end
  EXPECT_TRUE(Fetch(b).error().Is(kUnknownInvocationErr));
  clock_.Advance(100ms);  // the clearing of both; the answered items' deadlines are gone too
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(WorkManagerTest, UnfetchedResultIsDiscardedAndEventsHaveNoResult) {
  Build();
  auto f = Fn("zrn:f:1");
  workers_->AddWorker("w1", f, kWorkerWaiting);
  const std::string rr = Post(f, kInvocationRequestResponse);
  auto item = Take("w1", f->FunctionZrn);
  ASSERT_TRUE(item);
  ASSERT_TRUE(Answer(*item, "w1"));
  clock_.Advance(5s);
  EXPECT_TRUE(Fetch(rr).error().Is(kUnknownInvocationErr));

  const std::string ev = Post(f);
  EXPECT_TRUE(Fetch(ev).error().Is(kUnknownInvocationErr));
  EXPECT_TRUE(Fetch("never-posted").error().Is(kUnknownInvocationErr));
}

TEST_F(WorkManagerTest, ResultOfAnotherWorkerOrForAWaitingItemIsRefused) {
  Build();
  auto f = Fn("zrn:f:1");
  workers_->AddWorker("w1", f, kWorkerWaiting);
  workers_->AddWorker("w2", f, kWorkerWaiting);
  const std::string id = Post(f, kInvocationRequestResponse);
  WorkItem waiting;
  waiting.FuncZrn = f->FunctionZrn;
  waiting.InvocationId = id;
  for (const char* poster : {"w1", ""}) {
    Status s = Answer(waiting, poster);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(kUnknownInvocationErr));
  }
  auto item = Take("w1", f->FunctionZrn);
  ASSERT_TRUE(item);
  Status other = Answer(*item, "w2");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(kUnknownInvocationErr));
  EXPECT_EQ(workers_->Worker("w1")->State(), kWorkerWorking);
  EXPECT_EQ(workers_->Worker("w2")->State(), kWorkerWaiting);

  ASSERT_TRUE(Answer(*item, "w1", "mine"));
  EXPECT_EQ(Fetch(id)->Output, "mine");
  EXPECT_TRUE(Answer(*item, "w1").error().Is(kUnknownInvocationErr));  // already handed over
}

TEST_F(WorkManagerTest, ResultPostedByAWorkerTheTableLostIsStillHandedOver) {
  Build();
  auto f = Fn("zrn:f:1");
  workers_->AddWorker("w1", f, kWorkerWaiting);
  const std::string id = Post(f, kInvocationRequestResponse);
  auto item = Take("w1", f->FunctionZrn);
  ASSERT_TRUE(item);
  ASSERT_TRUE(workers_->ReleaseWorker("w1"));
  Status s = Answer(*item, "w1", "late but whole");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), fmt::format("Failed to put result for invocation id: {}, Worker [w1] does not exist, "
                                             "invalid workerId provided w1",
                                             id));
  EXPECT_EQ(Fetch(id)->Output, "late but whole");
}

// The mend: a caller waiting for a result that no worker will ever produce is let go when its
// connection closes, and the item itself stays queued.
TEST_F(WorkManagerTest, ResultWaiterLeavesWhenItsConnectionCloses) {
  Build();
  auto f = Fn("zrn:f:1");
  const std::string id = Post(f, kInvocationRequestResponse);
  std::stop_source close;
  std::latch started(1);
  auto wait = std::async(std::launch::async, [&] {
    started.count_down();
    return wm_->GetResult(id, close.get_token());
  });
  started.wait();
  close.request_stop();
  auto r = wait.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kConnectionClosedErr));
  EXPECT_EQ(r.error().Message(), fmt::format("Invocation [{}] result wait ended: connection is closed", id));

  EXPECT_EQ(LiveIds(), std::vector<std::string>{id});
  workers_->AddWorker("w1", f, kWorkerWaiting);
  auto item = Take("w1", f->FunctionZrn);
  ASSERT_TRUE(item);
  ASSERT_TRUE(Answer(*item, "w1", "for whoever asks"));
  EXPECT_EQ(Fetch(id)->Output, "for whoever asks");
}

// ---- items whose caller has gone ----

// An item no worker has taken yet is dropped with everything it held: its place, its entry in
// the monitor, its result slot and the wait on it, from the main queue or the retry queue; the
// next poll gets the item behind it. A taken item, an answered one or one never posted is not
// dropped.
TEST_F(WorkManagerTest, UntakenItemIsDroppedWithItsPlaceAndResultWaitATakenOneIsNot) {
  Build(WorkManagerSettings{.maxWorkItemCount = 12});  // a function's share: 3 places
  auto f = Fn("zrn:f:1");
  const std::string taken = Post(f, kInvocationRequestResponse);
  const std::string dropped = Post(f, kInvocationRequestResponse);
  const std::string next = Post(f, kInvocationRequestResponse);
  Status full = wm_->PutWork({Item(f, kInvocationRequestResponse)});
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(kWorkItemPoolFullErr));
  std::optional<Result<WorkResult>> told;
  wm_->GetResultAsync(dropped, {}, [&](Result<WorkResult> r) { told = std::move(r); });
  workers_->AddWorker("w1", f, kWorkerWaiting);
  auto item = Take("w1", f->FunctionZrn);
  ASSERT_TRUE(item);
  ASSERT_EQ(item->InvocationId, taken);

  EXPECT_FALSE(wm_->DropUntaken(taken)) << "a worker has it";
  EXPECT_FALSE(told.has_value());
  EXPECT_TRUE(wm_->DropUntaken(dropped));
  ASSERT_TRUE(told.has_value());
  ASSERT_FALSE(*told);
  EXPECT_TRUE(told->error().Is(kConnectionClosedErr)) << told->error().Message();
  EXPECT_FALSE(wm_->DropUntaken(dropped)) << "once";
  EXPECT_FALSE(wm_->DropUntaken("no-such-id"));
  auto fetched = Fetch(dropped);
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().Is(kUnknownInvocationErr));
  std::vector<std::string> left = {taken, next};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(LiveIds(), left);
  EXPECT_EQ(monitor_->Total(), 1u);

  // Its place takes a new item; the taken one is answered as ever.
  const std::string later = Post(f, kInvocationRequestResponse);
  ASSERT_TRUE(Answer(*item, "w1", "answered"));
  EXPECT_EQ(Fetch(taken)->Output, "answered");
  EXPECT_FALSE(wm_->DropUntaken(taken)) << "answered";
  auto second = Take("w1", f->FunctionZrn);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->InvocationId, next);

  // Put back for a retry after a refused check-in: dropped from the retry queue.
  workers_->AddWorker("w2", f, kWorkerWaiting);
  workers_->FailCheckIns(1);
  ASSERT_FALSE(Take("w2", f->FunctionZrn));
  EXPECT_TRUE(wm_->DropUntaken(later));
  EXPECT_EQ(LiveIds(), std::vector<std::string>{next});
}

// A drop racing a worker's take: the item goes to exactly one of them, and either may win. Of
// every three rounds, two hold the poll while the drop runs: before it reaches the queue (the
// drop has the item) and once it has taken the item from the queue but not yet checked its
// worker in (the poll has it); in the third the two run freely.
TEST_F(WorkManagerTest, DropRacingATakeLeavesTheItemToExactlyOne) {
  Build();
  auto f = Fn("zrn:f:1", 1, false, 600);
  workers_->AddWorker("w1", f, kWorkerWaiting);
  struct Hold {
    std::string_view step;          // of the poll, in the worker table; empty: a free race
    std::optional<bool> dropWins;  // who must have the item then
  };
  const Hold holds[] = {{"MakeAvailable", true}, {"CheckInInstance", false}, {"", std::nullopt}};
  constexpr int kRounds = 300;
  int dropped = 0, taken = 0;
  for (int i = 0; i < kRounds; ++i) {
    const Hold& hold = holds[i % 3];
    SCOPED_TRACE(fmt::format("round {}, the poll held at {}", i, hold.step.empty() ? "nothing" : hold.step));
    const std::string id = Post(f, kInvocationRequestResponse);
    std::stop_source close;
    std::promise<Result<WorkItem>> got;
    auto polled = got.get_future();
    std::promise<void> reached, release;
    std::once_flag reachedOnce;
    std::shared_future<void> released = release.get_future().share();
    if (!hold.step.empty()) {
      workers_->SetBeforeStep([&, step = hold.step](std::string_view at) {
        if (at != step) return;
        std::call_once(reachedOnce, [&] { reached.set_value(); });
        released.wait();
      });
    }
    std::latch go(2);
    std::jthread poller([&] {
      go.arrive_and_wait();
      wm_->GetWorkAsync("w1", f->FunctionZrn, close.get_token(),
                        [&](Result<WorkItem> r) { got.set_value(std::move(r)); });
    });
    go.arrive_and_wait();
    if (!hold.step.empty()) {
      EXPECT_EQ(reached.get_future().wait_for(5s), std::future_status::ready) << "the poll never got there";
    }
    const bool drop = wm_->DropUntaken(id);
    release.set_value();
    poller.join();
    workers_->SetBeforeStep(nullptr);
    if (hold.dropWins) {
      EXPECT_EQ(drop, *hold.dropWins);
    }
    if (drop) {
      ++dropped;
      close.request_stop();  // the poll waits for an item that is gone
      ASSERT_EQ(polled.wait_for(5s), std::future_status::ready);
      auto r = polled.get();
      ASSERT_FALSE(r);
      ASSERT_TRUE(r.error().Is(kConnectionClosedErr)) << r.error().Message();
    } else {
      ++taken;
      ASSERT_EQ(polled.wait_for(5s), std::future_status::ready);
      auto r = polled.get();
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->InvocationId, id);
      ASSERT_TRUE(Answer(*r, "w1"));
      ASSERT_TRUE(Fetch(id));
    }
  }
  EXPECT_EQ(dropped + taken, kRounds);
  EXPECT_GT(dropped, 0) << "no drop won";
  EXPECT_GT(taken, 0) << "no take won";
  EXPECT_TRUE(wm_->ListWorks().empty());
  EXPECT_EQ(monitor_->Total(), 0u);
}

// A result wait that holds no thread ends once, on whichever thread ends it: the poster's, the
// time-out's, the close signal's, the manager's end; or at once when there is nothing to wait for.
TEST_F(WorkManagerTest, AsyncResultWaitEndsOnceWhoeverEndsIt) {
  Build();
  auto f = Fn("zrn:f:1", 1, false, 4);
  struct Outcome {
    std::mutex mu;
    std::vector<Result<WorkResult>> got;
    void operator()(Result<WorkResult> r) {
      std::lock_guard lk(mu);
      got.push_back(std::move(r));
    }
    std::size_t size() {
      std::lock_guard lk(mu);
      return got.size();
    }
  };
  auto waitFor = [&](const std::string& id, std::stop_token st = {}) {
    auto o = std::make_shared<Outcome>();
    wm_->GetResultAsync(id, st, [o](Result<WorkResult> r) { (*o)(std::move(r)); });
    return o;
  };

  // Answered after the wait began, then once more: the second wait gets the hand-over's error.
  workers_->AddWorker("w1", f, kWorkerWaiting);
  const std::string answered = Post(f, kInvocationRequestResponse);
  auto first = waitFor(answered);
  auto second = waitFor(answered);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_TRUE(second->got[0].error().Is(kTimeoutInvocationErr)) << "one wait at a time";
  EXPECT_EQ(first->size(), 0u);
  auto item = Take("w1", f->FunctionZrn);
  ASSERT_TRUE(item);
  ASSERT_TRUE(Answer(*item, "w1", "the answer"));
  ASSERT_EQ(first->size(), 1u);
  ASSERT_TRUE(first->got[0]) << first->got[0].error().Message();
  EXPECT_EQ(first->got[0]->Output, "the answer");
  auto late = waitFor(answered);
  ASSERT_EQ(late->size(), 1u);
  EXPECT_TRUE(late->got[0].error().Is(kTimeoutInvocationErr));

  // Answered before the wait began: at once, with the result.
  workers_->AddWorker("w2", f, kWorkerWaiting);
  const std::string early = Post(f, kInvocationRequestResponse);
  item = Take("w2", f->FunctionZrn);
  ASSERT_TRUE(item);
  ASSERT_TRUE(Answer(*item, "w2", "ready"));
  auto ready = waitFor(early);
  ASSERT_EQ(ready->size(), 1u);
  EXPECT_EQ(ready->got[0]->Output, "ready");

  // Timed out: the time-out's "Unhandled" answer.
  workers_->AddWorker("w3", f, kWorkerWaiting);
  const std::string slow = Post(f, kInvocationRequestResponse);
  auto timedOut = waitFor(slow);
  ASSERT_TRUE(Take("w3", f->FunctionZrn));
  clock_.Advance(4s);
  ASSERT_EQ(timedOut->size(), 1u);
  EXPECT_EQ(timedOut->got[0]->FuncError, "Unhandled");

  // The caller's connection closes: connectionClosedErr, and the result stays for another fetch.
  const std::string left = Post(f, kInvocationRequestResponse);
  std::stop_source close;
  auto gone = waitFor(left, close.get_token());
  EXPECT_EQ(gone->size(), 0u);
  close.request_stop();
  ASSERT_EQ(gone->size(), 1u);
  EXPECT_TRUE(gone->got[0].error().Is(kConnectionClosedErr));
  auto again = waitFor(left);
  EXPECT_EQ(again->size(), 0u);

  // Never posted: unknown.
  auto unknown = waitFor("no-such-id");
  ASSERT_EQ(unknown->size(), 1u);
  EXPECT_TRUE(unknown->got[0].error().Is(kUnknownInvocationErr));

  // The manager's end tells the wait still open.
  wm_.reset();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_TRUE(again->got[0].error().Is(kConnectionClosedErr));
  EXPECT_EQ(first->size(), 1u);
}

// ---- invocation time-outs ----

TEST_F(WorkManagerTest, EventIsTriedThreeTimesThenDropped) {
  Build();
  auto f = Fn("zrn:zanth:lumo:::function:slow:1", 1, false, 2);
  const std::string id = Post(f);
  for (int i = 0; i < 3; ++i) {
    const std::string w = fmt::format("w{}", i);
    workers_->AddWorker(w, f, kWorkerStarting);
    auto item = Take(w, f->FunctionZrn);
    ASSERT_TRUE(item) << i;
    EXPECT_EQ(item->InvocationId, id);
    clock_.Advance(1999ms);
    EXPECT_EQ(Count("Timing out work item."), i);
    clock_.Advance(1ms);
    if (i < 2) {
      EXPECT_EQ(monitor_->Ids(f->FunctionZrn), std::vector<std::string>{id});
      EXPECT_FALSE(log_->Contains("WorkItem reached max retry limit."));
    }
  }
  EXPECT_EQ(Count("WorkItem reached max retry limit."), 1);
  EXPECT_TRUE(wm_->ListWorks().empty());
  EXPECT_EQ(monitor_->Total(), 0u);
  EXPECT_EQ(workers_->Released(), (std::vector<std::string>{"w0", "w1", "w2"}));
  EXPECT_EQ(Telemetry(), std::vector<std::string>(3, f->FunctionZrn + "/LumoTimeout"));
}

TEST_F(WorkManagerTest, RequestResponseTimeoutIsAnsweredUnhandledAtOnce) {
  Build();
  auto f = Fn("zrn:zanth:lumo:::function:slow:1", 1, false, 4);
  workers_->AddWorker("w1", f, kWorkerWaiting);
  const std::string id = Post(f, kInvocationRequestResponse, "question");
  ASSERT_TRUE(Take("w1", f->FunctionZrn));
  auto waiting = std::async(std::launch::async, [&] { return Fetch(id); });
  clock_.Advance(4s);
  auto r = waiting.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->FuncError, "Unhandled");
  EXPECT_EQ(r->Output, R"({"errorMessage":"Work processing timeout"})");
  EXPECT_EQ(r->TargetId, "w1");
  EXPECT_EQ(r->SourceId, "poster");
  EXPECT_EQ(r->FuncZrn, f->FunctionZrn);
  EXPECT_EQ(r->InvocationId, id);
  EXPECT_TRUE(wm_->ListWorks().empty());
  EXPECT_EQ(workers_->Released(), std::vector<std::string>{"w1"});
  EXPECT_EQ(Count("WorkItem reached max retry limit."), 0);
}

TEST_F(WorkManagerTest, ResultAfterTheTimerFiredIsRefused) {
  struct Case {
    std::string_view type;
    bool defer;  // the time-out handler has not run yet
  };
  for (const Case c : {Case{kInvocationEvent, false}, Case{kInvocationEvent, true},
                       Case{kInvocationRequestResponse, true}}) {
    SCOPED_TRACE(fmt::format("{} defer={}", c.type, c.defer));
    wm_.reset();
    deferSpawn_ = c.defer;
    Build();
    auto f = Fn("zrn:f:1", 1, false, 1);
    workers_->AddWorker("w1", f, kWorkerWaiting);
    const std::string id = Post(f, c.type);
    auto item = Take("w1", f->FunctionZrn);
    ASSERT_TRUE(item);
    clock_.Advance(1s);
    Status s = Answer(*item, "w1", "too late");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(kTimeoutInvocationErr)) << s.error().Message();
    RunDeferred();
    if (c.type == kInvocationRequestResponse) {
      EXPECT_EQ(Fetch(id)->FuncError, "Unhandled");
    }
  }
}

TEST_F(WorkManagerTest, PinnedWorkerIsRestartedAndASystemOneThatCannotBeStopsTheLifecycle) {
  struct Case {
    const char* name;
    int32_t priority;
    bool workerGone;
    std::optional<Error> restartError;
    std::optional<Error> reserveError;
    std::vector<std::string> lifecycle;
    std::string_view logged;
  };
  const Error boom("boom");
  const Error limit = WorkerRestartLimit("zrn:sys", RestartReason::WorkItemTimeout);
  const std::vector<Case> cases = {
      {"restarted", 0, false, std::nullopt, std::nullopt, {}, ""},
      {"system restart fails", 0, false, boom, std::nullopt, {"boom"},
       "runtime execution error: unable to restart system worker. FGC will stop all workers."},
      {"system at limit, reserved", 0, false, limit, std::nullopt, {}, ""},
      {"system at limit, no reservation", 0, false, limit, Error("no room"), {"no room"},
       "runtime execution error: unable to restart system worker."},
      {"user restart fails", 1, false, boom, std::nullopt, {}, "runtime execution error: failed to restart pinned lumo."},
      {"worker gone", 0, true, boom, std::nullopt, {},
       "Pinned worker doesn't exist. It could be restarted by a previous work item timeout"},
      // Its process goes on past the release: the supervisor starts it again once it ends.
      {"system worker outlives its release", 0, false,
       Error::Wrap("error while releasing worker, will reset restart counts",
                   Error("process 7 did not stop").Tagged(worker::kWorkerOutlivedRelease)),
       std::nullopt, {}, "did not stop in time; it is started again once it ends."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    auto f = Fn("zrn:sys", c.priority, true, 1);
    Build({}, {*f});
    workers_->AddWorker("p1", f, kWorkerInitialized);
    if (c.restartError) {
      workers_->SetRestart([e = *c.restartError](const testing::RestartCall&) { return Result<std::shared_ptr<WorkerProxy>>(Fail(e)); });
    }
    workers_->SetReserveError(c.reserveError);
    Post(f, kInvocationRequestResponse);
    ASSERT_TRUE(Take("p1", f->FunctionZrn));
    if (c.workerGone) {
      ASSERT_TRUE(workers_->ReleaseWorker("p1"));
    }
    clock_.Advance(1s);

    EXPECT_EQ(LifecycleErrors(), c.lifecycle);
    EXPECT_EQ(workers_->Restarts().size(), c.workerGone ? 0u : 1u);
    const bool atLimit = c.restartError && c.restartError->Is(kWorkerRestartLimit);
    EXPECT_EQ(workers_->Reserved(), atLimit ? std::vector<std::string>{"zrn:sys"} : std::vector<std::string>{});
    if (!c.logged.empty()) {
      EXPECT_TRUE(log_->Contains(c.logged)) << c.logged;
    }
    EXPECT_TRUE(wm_->ListWorks().empty());
  }
}

// A kill ends a worker's process and its supervisor starts another under the same worker id. The
// item the killed process held still times out, and that time-out is the killed process's: the
// item is answered or retried, and the successor, which never saw it, is neither restarted nor
// released, pinned or on demand.
TEST_F(WorkManagerTest, TimeOutOfAnItemWhoseTakerWasReplacedLeavesTheSuccessorAlone) {
  struct Case {
    const char* name;
    int32_t priority;
    bool pinned;
    std::string_view type;
  };
  const Case cases[] = {
      {"pinned system function, request-response", 0, true, kInvocationRequestResponse},
      {"pinned system function, event", 0, true, kInvocationEvent},
      {"pinned user function, event", 1, true, kInvocationEvent},
      {"on-demand function, request-response", 1, false, kInvocationRequestResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    auto f = Fn("zrn:zanth:lumo:::function:spooler:1", c.priority, c.pinned, 3);
    Build({}, c.pinned ? std::vector<FunctionConfig>{*f} : std::vector<FunctionConfig>{});
    workers_->AddWorker("w1", f, kWorkerInitialized);
    const std::string id = Post(f, c.type);
    ASSERT_TRUE(Take("w1", f->FunctionZrn));
    auto successor = workers_->ReplaceWorker("w1", kWorkerInitialized);

    clock_.Advance(3s);
    EXPECT_EQ(Count("Timing out work item."), 1);
    EXPECT_EQ(Count("The worker that took the work item is gone"), 1);
    EXPECT_TRUE(workers_->Restarts().empty());
    EXPECT_TRUE(workers_->Released().empty());
    EXPECT_TRUE(workers_->Reserved().empty());
    EXPECT_TRUE(LifecycleErrors().empty());
    EXPECT_EQ(workers_->Worker("w1"), successor);
    if (c.type == kInvocationRequestResponse) {
      auto r = Fetch(id);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->FuncError, "Unhandled");
    } else {
      // Retried: the successor takes it and answers it.
      auto again = Take("w1", f->FunctionZrn);
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_EQ(again->InvocationId, id);
      EXPECT_TRUE(Answer(*again, "w1"));
    }
    EXPECT_TRUE(wm_->ListWorks().empty());
  }
}

// A poll still waiting for the process that was replaced under its worker id gets no item: the
// item goes to the successor, which the stale poll does not mark working.
TEST_F(WorkManagerTest, StalePollOfAReplacedWorkerTakesNothingAndLeavesTheSuccessorFree) {
  Build();
  auto f = Fn("zrn:f:1", 1, false, 30);
  workers_->AddWorker("w1", f, kWorkerWaiting);
  std::promise<Result<WorkItem>> stale;
  auto staleResult = stale.get_future();
  wm_->GetWorkAsync("w1", f->FunctionZrn, {}, [&](Result<WorkItem> r) { stale.set_value(std::move(r)); });
  auto successor = workers_->ReplaceWorker("w1", kWorkerWaiting);

  const std::string id = Post(f);
  ASSERT_EQ(staleResult.wait_for(5s), std::future_status::ready);
  auto r = staleResult.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kWorkerGone)) << r.error().Message();
  EXPECT_EQ(successor->State(), kWorkerWaiting);

  auto item = Take("w1", f->FunctionZrn);
  ASSERT_TRUE(item) << item.error().Message();
  EXPECT_EQ(item->InvocationId, id);
  EXPECT_EQ(successor->State(), kWorkerWorking);
  EXPECT_TRUE(Answer(*item, "w1"));
}

// ---- start timers ----

TEST_F(WorkManagerTest, SlowStartingWorkerIsRestartedTwiceThenTheOldestItemIsDropped) {
  for (const bool withWork : {true, false}) {
    SCOPED_TRACE(withWork);
    wm_.reset();
    workers_ = std::make_shared<FakeWorkerManager>();
    log_->appender().Clear();
    Build();
    auto f = Fn("zrn:zanth:lumo:::function:ondemand:1", 1, false, 3);
    std::string oldest, newer;
    if (withWork) {
      oldest = Post(f, kInvocationRequestResponse);
      newer = Post(f, kInvocationRequestResponse);
    }
    // Timers of the previous round's manager may still sit in the clock, harmless.
    const size_t before = clock_.PendingTimers();
    workers_->AddWorker("w1", f, kWorkerStarting, /*announce=*/true);
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() == before + 1; })) << i;
      clock_.Advance(std::chrono::milliseconds(kAckMs));
      EXPECT_EQ(workers_->Restarts().size(), static_cast<size_t>(i));
    }
    for (const auto& r : workers_->Restarts()) {
      EXPECT_EQ(r.workerId, "w1");
      EXPECT_EQ(r.functionZrn, f->FunctionZrn);
      EXPECT_EQ(r.reason, RestartReason::StartupTimeout);
    }
    EXPECT_EQ(Count("Timing out worker."), 3);
    if (withWork) {
      EXPECT_EQ(Count("Dropping work item. Could not start a worker."), 1);
      auto dropped = Fetch(oldest);
      ASSERT_TRUE(dropped);
      EXPECT_EQ(dropped->FuncError, "Unhandled");
      EXPECT_EQ(LiveIds(), std::vector<std::string>{newer});
      EXPECT_EQ(monitor_->Ids(f->FunctionZrn), std::vector<std::string>{newer});
    } else {
      EXPECT_EQ(Count("Could not evict work after worker timeout as there was no work to evict."), 1);
    }
  }
}

TEST_F(WorkManagerTest, WorkerThatAsksInTimeStopsItsStartTimer) {
  Build();
  auto f = Fn("zrn:f:1", 1, false, 600);
  Post(f);
  workers_->AddWorker("w1", f, kWorkerStarting, true);
  ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() == 1; }));
  ASSERT_TRUE(Take("w1", f->FunctionZrn));
  clock_.Advance(std::chrono::milliseconds(kAckMs * 5));
  EXPECT_TRUE(workers_->Restarts().empty());
  EXPECT_EQ(Count("Timing out worker."), 0);
}

TEST_F(WorkManagerTest, StartTimerOfAWorkerThatMovedOnOnlyRemovesItself) {
  Build();
  auto f = Fn("zrn:f:1");
  workers_->AddWorker("w1", f, kWorkerStarting, true);
  ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() == 1; }));
  ASSERT_TRUE(wm_->PutInitializationResult("w1", {true, ""}));
  EXPECT_EQ(workers_->Worker("w1")->State(), kWorkerInitialized);
  clock_.Advance(std::chrono::milliseconds(kAckMs));
  EXPECT_TRUE(workers_->Restarts().empty());
  // The entry is gone, so the worker's first poll finds no timer to stop.
  log_->appender().Clear();
  Post(f);
  ASSERT_TRUE(Take("w1", f->FunctionZrn));
  EXPECT_TRUE(log_->Contains("Worker timer doesn't exist."));
}

TEST_F(WorkManagerTest, PollAfterTheStartTimerFiredIsRefused) {
  deferSpawn_ = true;
  Build();
  auto f = Fn("zrn:f:1");
  workers_->AddWorker("w1", f, kWorkerStarting, true);
  ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() == 1; }));
  clock_.Advance(std::chrono::milliseconds(kAckMs));
  auto r = Take("w1", f->FunctionZrn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "timer for workerId w1 has already expired");
  RunDeferred();  // the worker is no longer starting: nothing is restarted
  EXPECT_TRUE(workers_->Restarts().empty());
}

TEST_F(WorkManagerTest, OnlyOnDemandUserWorkersGetStartTimers) {
  Build();
  auto sysPinned = Fn("zrn:sys:a", 0, true), sysOnDemand = Fn("zrn:sys:b", 0, false),
       userPinned = Fn("zrn:user:p", 1, true), onDemand = Fn("zrn:user:o", 1, false);
  workers_->AddWorker("s1", sysPinned, kWorkerStarting, true);
  workers_->AddWorker("s2", sysOnDemand, kWorkerStarting, true);
  workers_->AddWorker("u1", userPinned, kWorkerStarting, true);
  workers_->AddWorker("o1", onDemand, kWorkerStarting, true);
  // The watch handles ids in order, so once the last one has its timer the others were seen.
  ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() == 1; }));
  clock_.Advance(std::chrono::milliseconds(kAckMs));
  auto restarts = workers_->Restarts();
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].workerId, "o1");
}

// Deadlines of different lengths come and go: each item times out at its own, whether it was
// set before or after the others, and an answered item's never fires.
TEST_F(WorkManagerTest, EachTakenItemTimesOutAtItsOwnDeadlineWhileOthersComeAndGo) {
  Build();
  auto slow = Fn("zrn:f:slow", 1, false, 10), mid = Fn("zrn:f:mid", 1, false, 3), fast = Fn("zrn:f:fast", 1, false, 1);
  auto taken = [&](const std::shared_ptr<const FunctionConfig>& f, const std::string& w) {
    workers_->AddWorker(w, f, kWorkerWaiting);
    Post(f, kInvocationRequestResponse);
    auto item = Take(w, f->FunctionZrn);
    EXPECT_TRUE(item) << w;
    return item ? *item : WorkItem{};
  };
  auto timeouts = [&] { return Count("Timing out work item."); };
  const WorkItem a = taken(slow, "wa");  // due at 10 s
  const WorkItem b = taken(mid, "wb");   // due at 3 s, before a
  EXPECT_TRUE(b.Timer);
  clock_.Advance(1s);
  const WorkItem c = taken(fast, "wc");  // due at 2 s, before every other
  const WorkItem d = taken(mid, "wd");   // due at 4 s
  ASSERT_TRUE(Answer(b, "wb", "b in time"));
  EXPECT_EQ(Fetch(b.InvocationId)->Output, "b in time");

  clock_.Advance(999ms);
  EXPECT_EQ(timeouts(), 0);
  clock_.Advance(1ms);  // 2 s
  EXPECT_EQ(timeouts(), 1);
  EXPECT_EQ(Fetch(c.InvocationId)->FuncError, "Unhandled");

  const WorkItem e = taken(fast, "we");  // due at 3 s, where b's was
  clock_.Advance(1s);                    // 3 s
  EXPECT_EQ(timeouts(), 2);
  EXPECT_EQ(Fetch(e.InvocationId)->FuncError, "Unhandled");
  std::vector<std::string> left = {a.InvocationId, d.InvocationId};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(LiveIds(), left);

  clock_.Advance(1s);  // 4 s
  EXPECT_EQ(timeouts(), 3);
  EXPECT_EQ(Fetch(d.InvocationId)->FuncError, "Unhandled");
  EXPECT_EQ(LiveIds(), std::vector<std::string>{a.InvocationId});

  ASSERT_TRUE(Answer(a, "wa", "a in time"));
  EXPECT_EQ(Fetch(a.InvocationId)->Output, "a in time");
  clock_.Advance(20s);
  EXPECT_EQ(timeouts(), 3);
  EXPECT_EQ(workers_->Released(), (std::vector<std::string>{"wc", "we", "wd"}));
  EXPECT_TRUE(wm_->ListWorks().empty());
  EXPECT_EQ(monitor_->Total(), 0u);
}

// After a time-out the first taker's answer is late, the next taker's counts, and the next
// take's deadline goes with that answer.
TEST_F(WorkManagerTest, RetriedEventIsAnsweredByItsNextTakerOnly) {
  Build();
  auto f = Fn("zrn:f:retry", 1, false, 2);
  workers_->AddWorker("w1", f, kWorkerWaiting);
  workers_->AddWorker("w2", f, kWorkerWaiting);
  const std::string id = Post(f);
  ASSERT_EQ(wm_->ListWorks().size(), 1u);
  EXPECT_FALSE(wm_->ListWorks()[0].Timer);
  auto first = Take("w1", f->FunctionZrn);
  ASSERT_TRUE(first);
  EXPECT_TRUE(wm_->ListWorks()[0].Timer);
  EXPECT_EQ(wm_->ListWorks()[0].TargetId, "w1");
  clock_.Advance(2s);
  EXPECT_EQ(Count("Timing out work item."), 1);
  EXPECT_EQ(monitor_->Ids(f->FunctionZrn), std::vector<std::string>{id});

  Status late = Answer(*first, "w1");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kTimeoutInvocationErr)) << late.error().Message();

  auto second = Take("w2", f->FunctionZrn);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->InvocationId, id);
  late = Answer(*first, "w1");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kUnknownInvocationErr)) << late.error().Message();
  ASSERT_TRUE(Answer(*second, "w2"));
  clock_.Advance(10s);
  EXPECT_EQ(Count("Timing out work item."), 1);
  EXPECT_EQ(workers_->Released(), std::vector<std::string>{"w1"});
  EXPECT_TRUE(wm_->ListWorks().empty());
  EXPECT_EQ(monitor_->Total(), 0u);
}

// ---- races ----

TEST_F(WorkManagerTest, TimerFiringWhileTheResultIsPostedGivesExactlyOneAnswer) {
  Build();
  auto f = Fn("zrn:f:1", 1, false, 1);
  int posted = 0, timedOut = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string w = fmt::format("w{}", i);
    workers_->AddWorker(w, f, kWorkerWaiting);
    const std::string id = Post(f, kInvocationRequestResponse);
    auto item = Take(w, f->FunctionZrn);
    ASSERT_TRUE(item);
    std::latch go(2);
    auto put = std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return Answer(*item, w, "real");
    });
    auto fire = std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      clock_.Advance(1s);
    });
    fire.get();
    Status s = put.get();
    auto r = Fetch(id);
    ASSERT_TRUE(r) << r.error().Message();
    if (s) {
      ++posted;
      EXPECT_EQ(r->Output, "real");
      EXPECT_EQ(r->FuncError, "");
    } else {
      ++timedOut;
      EXPECT_TRUE(s.error().Is(kTimeoutInvocationErr) || s.error().Is(kUnknownInvocationErr)) << s.error().Message();
      EXPECT_EQ(r->FuncError, "Unhandled");
    }
    EXPECT_TRUE(wm_->ListWorks().empty());
  }
  EXPECT_EQ(posted + timedOut, 200);
}

TEST_F(WorkManagerTest, PollerClosingAsWorkArrivesLosesNoItem) {
  Build();
  auto f = Fn("zrn:f:1", 1, false, 600);
  workers_->AddWorker("w1", f, kWorkerWaiting);
  int viaPoll = 0, left = 0;
  for (int i = 0; i < 200; ++i) {
    std::stop_source close;
    std::latch go(2);
    auto poll = std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return wm_->GetWork("w1", f->FunctionZrn, close.get_token());
    });
    go.arrive_and_wait();
    const std::string id = Post(f);
    close.request_stop();
    auto r = poll.get();
    if (r) {
      ++viaPoll;
      EXPECT_EQ(r->InvocationId, id);
    } else {
      ++left;
      ASSERT_TRUE(r.error().Is(kConnectionClosedErr)) << r.error().Message();
      EXPECT_EQ(monitor_->Ids(f->FunctionZrn), std::vector<std::string>{id});
      r = Take("w1", f->FunctionZrn);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->InvocationId, id);
    }
    ASSERT_TRUE(Answer(*r, "w1"));
  }
  EXPECT_EQ(viaPoll + left, 200);
  EXPECT_TRUE(wm_->ListWorks().empty());
  EXPECT_EQ(monitor_->Total(), 0u);
}

// ---- polls that wait without a thread ----

// What each asynchronous poll was told, in the order told: "worker=invocation" for an item (whose
// taker must be that worker), "worker:closed" for a closed connection, else "worker:<error>".
class Told {
 public:
  std::function<void(Result<WorkItem>)> For(std::string workerId) {
    return [this, workerId](Result<WorkItem> r) {
      std::lock_guard lk(mu_);
      if (!r) {
        got_.push_back(workerId + ":" + (r.error().Is(kConnectionClosedErr) ? "closed" : r.error().Message()));
        if (r.error().Is(kConnectionClosedErr)) {
          EXPECT_EQ(r.error().Message(), fmt::format("Worker [{}] failed to get work item: connection is closed", workerId));
        }
        return;
      }
      EXPECT_EQ(r->TargetId, workerId);
      got_.push_back(workerId + "=" + r->InvocationId);
      items_.push_back(std::move(*r));
    };
  }
  std::vector<std::string> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  std::vector<WorkItem> Items() {
    std::lock_guard lk(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
  std::vector<WorkItem> items_;
};

TEST_F(WorkManagerTest, WaitingPollsAreHandedOneItemEachInTheOrderTheyCameRetriedItemsFirst) {
  Build();
  auto f = Fn("zrn:zanth:lumo:::function:wait:1", 1, false, 3);
  using V = std::vector<std::string>;
  Told told;
  for (const char* id : {"w0", "w1", "w2", "w3", "w4"}) workers_->AddWorker(id, f, kWorkerWaiting);
  for (const char* id : {"w0", "w1", "w2"}) wm_->GetWorkAsync(id, f->FunctionZrn, {}, told.For(id));
  EXPECT_TRUE(told.Got().empty());

  const std::string a = Post(f);
  EXPECT_EQ(told.Got(), (V{"w0=" + a}));
  const std::string b = Post(f);
  EXPECT_EQ(told.Got(), (V{"w0=" + a, "w1=" + b}));
  EXPECT_EQ(monitor_->Total(), 0u);
  EXPECT_EQ(workers_->Worker("w0")->State(), kWorkerWorking);

  // Both time out: a goes straight to the poll still waiting, b to the retry queue, where it
  // comes before an item posted after it.
  clock_.Advance(3s);
  EXPECT_EQ(told.Got(), (V{"w0=" + a, "w1=" + b, "w2=" + a}));
  const std::string c = Post(f);
  wm_->GetWorkAsync("w3", f->FunctionZrn, {}, told.For("w3"));
  wm_->GetWorkAsync("w4", f->FunctionZrn, {}, told.For("w4"));
  EXPECT_EQ(told.Got(), (V{"w0=" + a, "w1=" + b, "w2=" + a, "w3=" + b, "w4=" + c}));
  for (const WorkItem& w : told.Items()) {
    if (w.TargetId == "w2" || w.TargetId == "w3" || w.TargetId == "w4") {
      EXPECT_TRUE(Answer(w, w.TargetId));
    }
  }
  EXPECT_TRUE(wm_->ListWorks().empty());
}

TEST_F(WorkManagerTest, WaitingPollWhoseConnectionClosesIsToldAndTheNextItemGoesToAnother) {
  Build();
  auto f = Fn("zrn:f:1");
  using V = std::vector<std::string>;
  workers_->AddWorker("w0", f, kWorkerWaiting);
  workers_->AddWorker("w1", f, kWorkerWaiting);
  Told told;
  std::stop_source close;
  wm_->GetWorkAsync("w0", f->FunctionZrn, close.get_token(), told.For("w0"));
  wm_->GetWorkAsync("w1", f->FunctionZrn, {}, told.For("w1"));
  close.request_stop();
  EXPECT_EQ(told.Got(), (V{"w0:closed"}));
  const std::string a = Post(f);
  EXPECT_EQ(told.Got(), (V{"w0:closed", "w1=" + a}));
  ASSERT_TRUE(Answer(told.Items().at(0), "w1"));

  // A poll whose signal fired before it asked is told at once and takes nothing, even with an
  // item ready.
  const std::string b = Post(f);
  wm_->GetWorkAsync("w0", f->FunctionZrn, close.get_token(), told.For("w0"));
  EXPECT_EQ(told.Got(), (V{"w0:closed", "w1=" + a, "w0:closed"}));
  EXPECT_EQ(monitor_->Ids(f->FunctionZrn), V{b});

  // A poll still waiting when the manager goes is told as if its connection had closed.
  auto taken = Take("w1", f->FunctionZrn);
  ASSERT_TRUE(taken);
  ASSERT_TRUE(Answer(*taken, "w1"));
  wm_->GetWorkAsync("w1", f->FunctionZrn, {}, told.For("w1"));
  wm_.reset();
  EXPECT_EQ(told.Got(), (V{"w0:closed", "w1=" + a, "w0:closed", "w1:closed"}));
}

// The close signal and an arriving item race on two threads while the poll waits on none: the
// item either reaches the poll or stays queued for the next one, and the poll is told once.
TEST_F(WorkManagerTest, WaitingPollClosingAsWorkArrivesLosesNoItem) {
  Build();
  auto f = Fn("zrn:f:1", 1, false, 600);
  workers_->AddWorker("w1", f, kWorkerWaiting);
  int viaPoll = 0, left = 0;
  for (int i = 0; i < 200; ++i) {
    Told told;
    std::stop_source close;
    wm_->GetWorkAsync("w1", f->FunctionZrn, close.get_token(), told.For("w1"));
    std::latch go(2);
    auto poster = std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return Post(f);
    });
    go.arrive_and_wait();
    close.request_stop();
    const std::string id = poster.get();
    const std::vector<std::string> got = told.Got();
    ASSERT_EQ(got.size(), 1u);
    if (got[0] == "w1=" + id) {
      ++viaPoll;
      ASSERT_TRUE(Answer(told.Items().at(0), "w1"));
      continue;
    }
    ++left;
    ASSERT_EQ(got[0], "w1:closed");
    EXPECT_EQ(monitor_->Ids(f->FunctionZrn), std::vector<std::string>{id});
    auto r = Take("w1", f->FunctionZrn);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->InvocationId, id);
    ASSERT_TRUE(Answer(*r, "w1"));
  }
  EXPECT_EQ(viaPoll + left, 200);
  EXPECT_TRUE(wm_->ListWorks().empty());
  EXPECT_EQ(monitor_->Total(), 0u);
}

// On the real clock, with deadlines that come due at once, an answer and the time-out race on
// separate threads: each try gets exactly one of them, and each invocation ends once.
TEST_F(WorkManagerTest, ResultRacingItsTimeOutOnTheRealClockIsHandledOnce) {
  WorkManagerHooks hooks;  // the real clock; handlers on the manager's own tasks
  wm_ = NewWorkManager(workers_, monitor_, FakeFunctions(std::vector<FunctionConfig>{}), kAckMs, nullptr, {},
                       std::move(hooks));
  auto f = Fn("zrn:f:now", 1, false, 0);
  int answered = 0, unhandled = 0;
  for (int i = 0; i < 200; ++i) {
    const bool rr = i % 2 == 1;
    const std::string id = Post(f, rr ? kInvocationRequestResponse : kInvocationEvent);
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 3) << i;
      const std::string w = fmt::format("w{}-{}", i, attempt);
      workers_->AddWorker(w, f, kWorkerWaiting);
      auto item = Take(w, f->FunctionZrn);
      ASSERT_TRUE(item);
      ASSERT_EQ(item->InvocationId, id);
      Status s = Answer(*item, w, "real");
      if (s) {
        ++answered;
        if (rr) {
          EXPECT_EQ(Fetch(id)->Output, "real");
        }
        break;
      }
      // Late: refused as timed out, or as unknown once the time-out handling has ended it.
      ASSERT_TRUE(s.error().Is(kTimeoutInvocationErr) || s.error().Is(kUnknownInvocationErr)) << s.error().Message();
      if (rr) {
        ++unhandled;
        EXPECT_EQ(Fetch(id)->FuncError, "Unhandled");
        break;
      }
      // A timed-out Event goes back for another try, up to its last.
      bool dropped = false;
      ASSERT_TRUE(WaitUntil([&] {
        dropped = wm_->ListWorks().empty();
        return dropped || monitor_->Ids(f->FunctionZrn) == std::vector<std::string>{id};
      }));
      if (dropped) {
        ++unhandled;
        break;
      }
    }
    ASSERT_TRUE(WaitUntil([&] { return wm_->ListWorks().empty(); }));
  }
  EXPECT_EQ(answered + unhandled, 200);
  EXPECT_EQ(monitor_->Total(), 0u);
}

// ---- stress: 8 threads, 4 posting and 4 working ----

TEST_F(WorkManagerTest, StressEightThreadsEveryResultReachesItsCaller) {
  Build();
  const std::vector<std::shared_ptr<const FunctionConfig>> fns = {Fn("zrn:stress:a", 1, false, 600),
                                                                  Fn("zrn:stress:b", 1, false, 600)};
  constexpr int kPosters = 4, kWorkers = 4, kPerPoster = 300;
  std::stop_source finish;
  std::atomic<int> handled{0}, answered{0}, wrong{0};

  std::vector<std::jthread> workers;
  for (int c = 0; c < kWorkers; ++c) {
    const auto& f = fns[c % fns.size()];
    const std::string id = fmt::format("sw{}", c);
    workers_->AddWorker(id, f, kWorkerWaiting);
    workers.emplace_back([&, f, id] {
      for (;;) {
        auto item = wm_->GetWork(id, f->FunctionZrn, finish.get_token());
        if (!item) return;
        if (Answer(*item, id, "echo:" + item->Input)) ++handled;
      }
    });
  }
  std::vector<std::jthread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerPoster; ++i) {
        const auto& f = fns[(p + i) % fns.size()];
        const bool rr = i % 2 == 0;
        const std::string input = fmt::format("{}-{}", p, i);
        const std::string id = Post(f, rr ? kInvocationRequestResponse : kInvocationEvent, input);
        if (!rr) continue;
        auto r = wm_->GetResult(id, finish.get_token());
        if (r && r->Output == "echo:" + input) {
          ++answered;
        } else {
          ++wrong;
        }
      }
    });
  }
  // Bounded: should anything hang, the close signal frees every wait.
  std::jthread watchdog([&](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    if (!cv.wait_for(lk, st, 60s, [] { return false; }) && !st.stop_requested()) finish.request_stop();
  });
  for (auto& t : posters) t.join();
  EXPECT_TRUE(WaitUntil([&] { return wm_->ListWorks().empty(); }, 60s));
  finish.request_stop();
  for (auto& t : workers) t.join();
  watchdog.request_stop();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(answered.load(), kPosters * kPerPoster / 2);
  EXPECT_EQ(handled.load(), kPosters * kPerPoster);
  EXPECT_EQ(monitor_->Total(), 0u);
  for (int c = 0; c < kWorkers; ++c) EXPECT_EQ(workers_->Worker(fmt::format("sw{}", c))->State(), kWorkerWaiting);
}

TEST_F(WorkManagerTest, StressEightThreadsWithTimeoutsLosesAndDoublesNothing) {
  // The posters may run well ahead of the workers: a pool whose share of a function holds every
  // item of the test.
  Build(WorkManagerSettings{4096, 25});
  const std::vector<std::shared_ptr<const FunctionConfig>> fns = {Fn("zrn:stress:a", 1, false, 1),
                                                                  Fn("zrn:stress:b", 1, false, 1)};
  constexpr int kPosters = 4, kWorkers = 4, kPerPoster = 150;
  std::stop_source finish;
  std::atomic<int> handled{0}, refused{0};

  std::vector<std::jthread> workers;
  for (int c = 0; c < kWorkers; ++c) {
    workers.emplace_back([&, c] {
      const auto& f = fns[c % fns.size()];
      int generation = 0;
      std::string id;
      auto fresh = [&] {
        id = fmt::format("tw{}-{}", c, generation++);
        workers_->AddWorker(id, f, kWorkerStarting);
      };
      fresh();
      while (!finish.stop_requested()) {
        auto item = wm_->GetWork(id, f->FunctionZrn, finish.get_token());
        if (!item) {
          // Released after a time-out: the process would be gone; start as a new worker.
          if (!item.error().Is(kConnectionClosedErr)) fresh();
          continue;
        }
        // Every tenth item is too slow for its time limit on every try.
        if (item->Input.ends_with("-slow")) clock_.Sleep(1500ms, finish.get_token());
        Status s = Answer(*item, id);
        // A result whose worker was restarted or released meanwhile is still handed over.
        if (s || s.error().Message().starts_with("Failed to put result")) {
          ++handled;
        } else {
          ++refused;
        }
      }
    });
  }
  std::jthread ticker([&](std::stop_token st) {
    while (!st.stop_requested()) {
      clock_.Advance(250ms);
      std::this_thread::yield();
    }
  });
  std::vector<std::jthread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerPoster; ++i) {
        Post(fns[(p + i) % fns.size()], kInvocationEvent, fmt::format("{}-{}{}", p, i, i % 10 == 0 ? "-slow" : ""));
      }
    });
  }
  for (auto& t : posters) t.join();
  EXPECT_TRUE(WaitUntil([&] { return wm_->ListWorks().empty(); }, 60s));
  finish.request_stop();
  for (auto& t : workers) t.join();
  ticker.request_stop();
  ticker.join();

  const int dropped = Count("WorkItem reached max retry limit.") + Count("Dropping work item. Could not retry.");
  EXPECT_GE(dropped, kPosters * kPerPoster / 10);
  EXPECT_EQ(handled.load() + dropped, kPosters * kPerPoster)
      << "handled " << handled.load() << ", dropped " << dropped << ", refused " << refused.load();
  EXPECT_EQ(monitor_->Total(), 0u);
}

}  // namespace
}  // namespace fg::ipc
