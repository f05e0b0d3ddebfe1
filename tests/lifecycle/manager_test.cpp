#include "lifecycle/manager.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lifecycle/fakes.h"
#include "support/log_capture.h"

namespace fg::lifecycle {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace fg::lifecycle::testing;

constexpr const char* kStopping = "cannot start pinned lumos: system is stopping";

// The manager over the fakes, built from its record as the daemon's assembly builds it.
std::shared_ptr<Manager> newManager(std::shared_ptr<FakeRegistry> registry, std::shared_ptr<FakeWorkers> workers,
                                    std::shared_ptr<FakeExecutionEnvironment> factory,
                                    bool firstStartUsesLoadedGroup = false) {
  return NewManager(ManagerDeps{.functionRegistry = std::move(registry),
                                .workers = std::move(workers),
                                .executionEnvironment = std::move(factory),
                                .firstStartUsesLoadedGroup = firstStartUsesLoadedGroup});
}

class LifecycleTest : public fg::testing::LoggingTest {
 protected:
  void SetUp() override {
    log_ = &CaptureLogger("runtime");
    manager_ = newManager(registry_, workers_, factory_);
  }
  void TearDown() override {
    manager_.reset();  // joins a background start still running
    LoggingTest::TearDown();
  }

  bool logged(const std::string& needle) { return log_->appender().WaitFor(needle); }
  std::vector<std::string> reservations() const {
    std::vector<std::string> out;
    for (const auto& e : events_.All())
      if (e.rfind("reserve:", 0) == 0) out.push_back(e.substr(8));
    return out;
  }

  Events events_;
  std::shared_ptr<FakeRegistry> registry_ = NewFakeRegistry(events_);
  std::shared_ptr<FakeWorkers> workers_ = std::make_shared<FakeWorkers>(events_);
  std::shared_ptr<FakeExecutionEnvironment> factory_ = std::make_shared<FakeExecutionEnvironment>(events_);
  fg::testing::LogCapture* log_ = nullptr;
  std::shared_ptr<Manager> manager_;
};

TEST_F(LifecycleTest, StartsInOrderIgnoresASecondStartAndStopsInReverse) {
  registry_->SetDeployed({Lumo("sys1", true), Lumo("user1", false), Lumo("ondemand", false, false)});

  ASSERT_TRUE(manager_->Start(true));
  EXPECT_EQ(manager_->State(), kStarted);
  EXPECT_THAT(events_.All(),
              ElementsAre("registry.Reload", "workers.SetUp", "factory.SetUp", "reserve:sys1", "reserve:user1"));
  EXPECT_TRUE(log_->Contains("Started all system components."));

  // The second start does nothing, not even a reload.
  ASSERT_TRUE(manager_->Start(true));
  EXPECT_TRUE(log_->Contains("Lifecycle manager is already started. Ignoring."));
  EXPECT_EQ(events_.All().size(), 5u);

  ASSERT_TRUE(manager_->Stop());
  EXPECT_EQ(manager_->State(), kStopped);
  auto all = events_.All();
  EXPECT_THAT(std::vector<std::string>(all.begin() + 5, all.end()), ElementsAre("workers.TearDown", "factory.TearDown"));
  EXPECT_TRUE(log_->Contains("Lifecycle manager is stopped."));

  // A stopped manager starts again.
  ASSERT_TRUE(manager_->Start(true));
  EXPECT_EQ(manager_->State(), kStarted);
}

TEST_F(LifecycleTest, AnEmptyRegistryStartsNothingAndStillStops) {
  registry_->SetDeployed({}, /*empty=*/true);

  ASSERT_TRUE(manager_->Start(false));
  EXPECT_EQ(manager_->State(), kStarting);
  EXPECT_THAT(events_.All(), ElementsAre("registry.Reload"));

  // Left at starting, it ignores starts until it is stopped; the stop tears the worker table
  // down, but not the factory it never set up.
  ASSERT_TRUE(manager_->Start(false));
  EXPECT_THAT(events_.All(), ElementsAre("registry.Reload"));
  ASSERT_TRUE(manager_->Stop());
  EXPECT_EQ(manager_->State(), kStopped);
  EXPECT_THAT(events_.All(), ElementsAre("registry.Reload", "workers.TearDown"));
}

TEST_F(LifecycleTest, AFailedReloadIsReturnedAndNothingIsSetUp) {
  registry_->FailReload(Error("group file is damaged"));
  auto st = manager_->Start(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "group file is damaged");
  EXPECT_EQ(manager_->State(), kStarting);
  EXPECT_THAT(events_.All(), ElementsAre("registry.Reload"));
}

// At boot the registry holds the group start-up settled on (here the fallback, after the group
// file failed to load); the first start runs it and does not read the damaged file again. A
// later start reloads: its failure is returned and the registry keeps what it held.
TEST_F(LifecycleTest, TheFirstStartRunsTheGroupStartUpSettledOn) {
  manager_ = newManager(registry_, workers_, factory_, /*firstStartUsesLoadedGroup=*/true);
  registry_->SetLoaded({Lumo("sys1", true)});
  registry_->SetDeployed({Lumo("other", true)});
  registry_->FailReload(Error("invalid group.json: failed to unmarshal group.json bytes"));

  ASSERT_TRUE(manager_->Start(false));
  EXPECT_EQ(manager_->State(), kStarted);
  EXPECT_THAT(events_.All(), ElementsAre("workers.SetUp", "factory.SetUp", "reserve:sys1"));

  ASSERT_TRUE(manager_->Stop());
  auto st = manager_->Start(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid group.json: failed to unmarshal group.json bytes");
  EXPECT_EQ(events_.All().back(), "registry.Reload");
  EXPECT_EQ(reservations(), std::vector<std::string>{"sys1"});

  // Once the file loads again, a start runs what it holds.
  registry_->FailReload(std::nullopt);
  ASSERT_TRUE(manager_->Stop());
  ASSERT_TRUE(manager_->Start(true));
  EXPECT_THAT(reservations(), ElementsAre("sys1", "other"));
}

// A deployment stops the running group and starts the new one, and the daemon's restart after it
// stops that one: the factory is torn down exactly once after each of its set-ups, never twice
// in a row (a second tear-down would unmount what is no longer mounted).
TEST_F(LifecycleTest, TheFactoryIsTornDownOnceForEachSetUp) {
  registry_->SetDeployed({Lumo("sys1", true)});
  ASSERT_TRUE(manager_->Start(false));  // boot
  ASSERT_TRUE(manager_->Stop());        // the deployment's stop
  registry_->SetDeployed({Lumo("sys2", true)});
  ASSERT_TRUE(manager_->Start(true));   // the deployment's start
  ASSERT_TRUE(manager_->Stop());        // before the restart
  std::vector<std::string> factory;
  for (const auto& e : events_.All()) {
    if (e.starts_with("factory.")) factory.push_back(e);
  }
  EXPECT_THAT(factory, ElementsAre("factory.SetUp", "factory.TearDown", "factory.SetUp", "factory.TearDown"));
}

TEST_F(LifecycleTest, StopOnANewManagerIsIgnored) {
  ASSERT_TRUE(manager_->Stop());
  EXPECT_EQ(manager_->State(), kNew);
  EXPECT_TRUE(log_->Contains("Lifecycle manager is not started. Ignoring."));
  EXPECT_TRUE(events_.All().empty());
}

// A failed set-up step tears everything down and is returned.
TEST_F(LifecycleTest, ASetUpFailureStopsEverything) {
  struct Case {
    const char* name;
    std::function<void(FakeWorkers&, FakeExecutionEnvironment&)> arrange;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      // The factory was never set up: nothing of it to tear down.
      {"worker manager", [](FakeWorkers& w, FakeExecutionEnvironment&) { w.FailSetUp(Error("boom")); },
       {"registry.Reload", "workers.SetUp", "workers.TearDown"}},
      // A set-up that failed half-way is torn down.
      {"process factory", [](FakeWorkers&, FakeExecutionEnvironment& f) { f.FailSetUp(Error("boom")); },
       {"registry.Reload", "workers.SetUp", "factory.SetUp", "workers.TearDown", "factory.TearDown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    auto registry = NewFakeRegistry(events);
    auto workers = std::make_shared<FakeWorkers>(events);
    auto factory = std::make_shared<FakeExecutionEnvironment>(events);
    registry->SetDeployed({Lumo("sys1", true)});
    c.arrange(*workers, *factory);
    auto m = newManager(registry, workers, factory);

    auto st = m->Start(true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "boom");
    EXPECT_EQ(m->State(), kStopped);
    EXPECT_EQ(events.All(), c.events);
    EXPECT_TRUE(log_->Contains(R"(Stopping all workers as lifecycle manager fails to start.	{"error": "boom"})"));
  }
}

// Every system function's result is awaited before the clean-up, and every failure is kept, in
// the order the failures arrived.
TEST_F(LifecycleTest, SystemFunctionFailuresAreAllAwaitedAndGathered) {
  struct Case {
    const char* name;
    std::vector<std::string> failing;     // these fail ("<zrn> failed")
    std::vector<std::string> answerOrder;  // held answers go out in this order
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one of three", {"s2"}, {"s2", "s1", "s3"}, "s2 failed"},
      {"two of three", {"s1", "s3"}, {"s3", "s2", "s1"}, "s3 failed; s1 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    auto registry = NewFakeRegistry(events);
    auto workers = std::make_shared<FakeWorkers>(events);
    auto factory = std::make_shared<FakeExecutionEnvironment>(events);
    registry->SetDeployed({Lumo("s1", true), Lumo("s2", true), Lumo("s3", true), Lumo("u1", false)});
    for (const auto& z : c.failing) workers->FailWith(z, Error(z + " failed"));
    for (const auto& z : {"s1", "s2", "s3"}) workers->Hold(z);
    auto m = newManager(registry, workers, factory);

    auto start = std::async(std::launch::async, [&] { return m->Start(false); });
    ASSERT_TRUE(workers->Answer(c.answerOrder[0]));
    // The first answer is a failure, yet nothing is torn down while the others are out.
    EXPECT_FALSE(events.WaitFor("workers.TearDown", std::chrono::milliseconds(200)));
    for (size_t i = 1; i < c.answerOrder.size(); ++i) ASSERT_TRUE(workers->Answer(c.answerOrder[i]));
    ASSERT_EQ(start.wait_for(kWait), std::future_status::ready);

    auto st = start.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    if (c.failing.size() > 1) {
      EXPECT_EQ(st.error().Group().size(), c.failing.size());
    }
    EXPECT_EQ(m->State(), kStopped);
    EXPECT_EQ(workers->HeldPending(), 0);
    EXPECT_TRUE(events.Has("workers.TearDown"));
    // The user functions were never started.
    for (const auto& e : events.All()) EXPECT_NE(e, "reserve:u1");
  }
}

TEST_F(LifecycleTest, StartWithUserFunctionsFirstWaitsForEveryReservation) {
  registry_->SetDeployed({Lumo("sys1", true), Lumo("user1", false), Lumo("user2", false)});
  workers_->Hold("user1");
  workers_->Hold("user2");

  auto start = std::async(std::launch::async, [&] { return manager_->Start(true); });
  ASSERT_TRUE(events_.WaitFor("reserve:user2"));
  ASSERT_TRUE(workers_->Answer("user2"));
  EXPECT_NE(start.wait_for(std::chrono::milliseconds(200)), std::future_status::ready);
  ASSERT_TRUE(workers_->Answer("user1"));
  ASSERT_EQ(start.wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(start.get());

  // The user functions were counted as started before the start as a whole.
  const auto msgs = log_->Messages();
  auto at = [&](const std::string& needle) {
    for (size_t i = 0; i < msgs.size(); ++i)
      if (msgs[i].find(needle) != std::string::npos) return static_cast<int>(i);
    return -1;
  };
  ASSERT_GE(at("Started user lumos."), 0);
  EXPECT_LT(at("Started user lumos."), at("Started all system components."));
  EXPECT_THAT(msgs[at("Started user lumos.")], HasSubstr(R"({"executionTime": )"));
}

// A user function that fails stops everything when the start waits for it, and is only logged
// when it starts in the background.
TEST_F(LifecycleTest, AUserFunctionFailureDependsOnWhetherTheStartWaits) {
  registry_->SetDeployed({Lumo("sys1", true), Lumo("user1", false)});
  workers_->FailWith("user1", Error("user1 failed"));

  auto st = manager_->Start(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "user1 failed");
  EXPECT_EQ(manager_->State(), kStopped);

  ASSERT_TRUE(manager_->Start(false));
  EXPECT_TRUE(logged(R"(Error starting user lumos.	{"errorString": "user1 failed"})"));
  EXPECT_EQ(manager_->State(), kStarted);
}

// A stop that is in progress when the background start reaches its next function ends that start.
TEST_F(LifecycleTest, AStopDuringTheBackgroundStartEndsItAtTheNextFunction) {
  registry_->SetDeployed({Lumo("sys1", true), Lumo("user1", false), Lumo("user2", false)});
  auto reserveGate = std::make_shared<Gate>();
  auto tearDownGate = std::make_shared<Gate>();
  workers_->BlockReserveCall("user1", reserveGate);
  workers_->BlockTearDown(tearDownGate);

  ASSERT_TRUE(manager_->Start(false));
  EXPECT_EQ(manager_->State(), kStarted);
  ASSERT_TRUE(events_.WaitFor("blocked:user1"));

  auto stop = std::async(std::launch::async, [&] { return manager_->Stop(); });
  ASSERT_TRUE(events_.WaitFor("workers.TearDown"));
  reserveGate->Open();
  EXPECT_TRUE(logged(R"(Got STOP signal while starting lumos. Will not start.	{"funcZrn": "user2"})"));
  EXPECT_TRUE(logged(std::string(R"(Error starting user lumos.	{"errorString": ")") + kStopping + "\"}"));
  tearDownGate->Open();

  ASSERT_EQ(stop.wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(stop.get());
  EXPECT_EQ(manager_->State(), kStopped);
  EXPECT_THAT(reservations(), ElementsAre("sys1", "user1"));
}

// A background start that outlives a stop and the next start never reserves a function of the
// group it was started for.
TEST_F(LifecycleTest, AnOldBackgroundStartDoesNotReserveAfterAStopAndStart) {
  registry_->SetDeployed({Lumo("sys1", true), Lumo("user1", false), Lumo("user2", false)});
  auto reserveGate = std::make_shared<Gate>();
  workers_->BlockReserveCall("user1", reserveGate);

  ASSERT_TRUE(manager_->Start(false));
  ASSERT_TRUE(events_.WaitFor("blocked:user1"));

  ASSERT_TRUE(manager_->Stop());
  registry_->SetDeployed({Lumo("sys1", true), Lumo("next", false)});
  ASSERT_TRUE(manager_->Start(false));
  ASSERT_TRUE(events_.WaitFor("reserve:next"));
  ASSERT_TRUE(logged("Started user lumos."));

  reserveGate->Open();
  EXPECT_TRUE(logged(R"(Got STOP signal while starting lumos. Will not start.	{"funcZrn": "user2"})"));
  EXPECT_TRUE(logged(std::string(R"(Error starting user lumos.	{"errorString": ")") + kStopping + "\"}"));
  EXPECT_THAT(reservations(), ElementsAre("sys1", "sys1", "next", "user1"));
  EXPECT_EQ(manager_->State(), kStarted);
}

}  // namespace
}  // namespace fg::lifecycle
