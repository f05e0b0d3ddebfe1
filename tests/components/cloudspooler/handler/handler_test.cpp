// The spooler work handler over a real spool, a recording invoke client and a gateway the test
// scripts: what it accepts and refuses, where cloud messages and connection notices go, and how
// the publisher keeps order through unsubscribed topics, failed publishes and overflows.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "componentruntime/connection_status.h"
#include "components/cloudspooler/handler/handler.h"
#include "group/system/system_lumos.h"
#include "support/log_capture.h"
#include "support/recording_lumo_client.h"
#include "support/waiting.h"
#include "support/fake_context.h"

namespace fg::components::cloudspooler::handler {
namespace {

using namespace std::chrono_literals;
using components::cloudspooler::connections::Subscription;
using testing::RecordedInvoke;

const std::string kRouter(group::system::kRouterZrn);
const std::string kSync(group::system::kShadowSyncZrn);
const std::string kDcm(group::system::kDeviceCertificateManagerZrn);
const std::string kSelf(group::system::kCloudSpoolerZrn);

// The daemon's invoker is not looked at: the request id stands in for it.
fg::testing::FakeContext TestContext(const std::map<std::string, std::string>& custom) {
  return fg::testing::FakeContext({custom.begin(), custom.end()}, "inv-1", kSelf);
}

class ScriptedGateway final : public components::cloudspooler::connections::CloudManagerI {
 public:
  Status EstablishConn() override { return Ok(); }
  Status Publish(std::string_view topic, std::string_view payload, uint8_t qos) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard l(mu_);
      attempts_.push_back(std::string(payload));
      if (failures_ > 0) {
        --failures_;
        return Fail("broker unreachable");
      }
      hook = hook_;
    }
    if (hook) hook(std::string(payload));
    std::lock_guard l(mu_);
    EXPECT_EQ(qos, 1);
    published_.push_back(std::string(payload));
    topics_.push_back(std::string(topic));
    return Ok();
  }
  void Close() override {}

  void FailNext(int n) {
    std::lock_guard l(mu_);
    failures_ = n;
  }
  void OnPublish(std::function<void(const std::string&)> hook) {
    std::lock_guard l(mu_);
    hook_ = std::move(hook);
  }
  std::vector<std::string> Published() const {
    std::lock_guard l(mu_);
    return published_;
  }
  std::vector<std::string> Attempts() const {
    std::lock_guard l(mu_);
    return attempts_;
  }

 private:
  mutable std::mutex mu_;
  int failures_ = 0;
  std::function<void(const std::string&)> hook_;
  std::vector<std::string> published_, attempts_, topics_;
};

class SpoolerTest : public ::testing::Test {
 protected:
  void Make(std::vector<Subscription> subs, bool persistent = false, int64_t maxSize = 300000) {
    subs_ = std::move(subs);
    std::map<std::string, std::string> targets;
    for (const auto& s : subs_) targets[s.Topic] = s.Target;
    spooler_ = std::make_unique<Spooler>(subs_, targets, persistent, components::cloudspooler::spool::NewInMemorySpool(maxSize, nullptr), client_,
                                         SpoolerOptions{.retryInterval = 100ms, .subscribeWait = 20ms, .refusalsToSettle = 3});
    callbacks_ = spooler_->ConnectionCallbacks();
  }
  Result<std::string> Send(const std::string& subject, const std::string& payload) {
    return spooler_->Handle(payload, TestContext({{"subject", subject}, {"source", "fn"}}));
  }
  void Start() { spooler_->SetCloudGateway(gateway_); }
  bool PublishedAre(const std::vector<std::string>& want) {
    return testing::WaitUntil([&] { return gateway_->Published() == want; });
  }

  testing::RecordingLumoClient client_;
  std::shared_ptr<ScriptedGateway> gateway_ = std::make_shared<ScriptedGateway>();
  std::vector<Subscription> subs_;
  std::unique_ptr<Spooler> spooler_;
  components::cloudspooler::connections::ConnectionCallbacks callbacks_;
};

TEST_F(SpoolerTest, MalformedItemsAndOversizeMessagesAreRefusedAndNothingIsSpooled) {
  Make({});
  const std::string self = kSelf;
  struct Case {
    std::map<std::string, std::string> custom;
    size_t payloadSize;
    std::string error;  // empty: accepted
  };
  const std::string subject = "dt/x";
  const Case cases[] = {
      {{}, 0, "Invalid request error: received a message with improper format."},
      {{{"source", "fn"}}, 0, "Invalid request error: " + self + " received a message with improper format. Subject is required."},
      {{{"subject", ""}}, 0, "Invalid request error: " + self + " received a message with improper format. Subject is required."},
      {{{"subject", std::string(kPresenceGetTopic)}}, 0,
       "Invalid request error: " + self + " received a message with improper format. Source is required."},
      {{{"subject", subject}}, 131329 - subject.size(),
       "The message could not be sent as the size of the message is too big. Max size: 131328 Message size: 131329"},
      {{{"subject", subject}}, 131328 - subject.size(), ""},
  };
  int64_t spooled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = spooler_->Handle(std::string(c.payloadSize, 'p'), TestContext(c.custom));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, "");
      ++spooled;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  EXPECT_TRUE(spooler_->checkAllSubscribed());  // no topics: nothing to wait for
  Start();
  EXPECT_TRUE(testing::WaitUntil([&] { return gateway_->Published().size() == static_cast<size_t>(spooled); }));
}

// Any function may publish at will: thousands of refused messages leave a few lines of each kind,
// not one each.
TEST_F(SpoolerTest, RefusalsRepeatedAtWillAreHeldBackInTheLog) {
  Make({});
  testing::LogCapture log(components::cloudspooler::spool::kDefaultLoggerName);
  const struct {
    std::map<std::string, std::string> custom;
    size_t payloadSize;
    std::string line;
  } cases[] = {
      {{}, 0, "received a message with improper format."},
      {{{"source", "fn"}}, 0, "Subject is required."},
      {{{"subject", std::string(kPresenceGetTopic)}}, 0, "Source is required."},
      {{{"subject", "dt/x"}}, 200000, "The message could not be sent as the size of the message is too big."},
  };
  const std::string payload(200000, 'p');
  for (const auto& c : cases) {
    testing::ExpectRepeatsHeldBack(log, c.line, 3000, [&] {
      EXPECT_FALSE(spooler_->Handle(std::string_view(payload).substr(0, c.payloadSize), TestContext(c.custom)));
    });
  }
}

// Each owner sees the statuses of its own topics only, as they follow the connection events;
// the query is answered, never spooled.
TEST_F(SpoolerTest, PresenceQueriesAnswerTheAskersTopicsWithTheirStatus) {
  Make({{"s/1", 1, kSync, false}, {"d/1", 1, kDcm, false}, {"r/1", 0, kRouter, false}});
  auto ask = [&](const std::string& source) {
    auto r = spooler_->Handle("", TestContext({{"subject", std::string(kPresenceGetTopic)}, {"source", source}}));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : "";
  };
  EXPECT_EQ(ask(kSync), R"({"s/1":0})");
  EXPECT_EQ(ask("nobody"), "{}");
  callbacks_.OnConnect(subs_);
  EXPECT_EQ(ask(kDcm), R"({"d/1":1})");
  callbacks_.OnSubscribe("d/1");
  callbacks_.OnSubscribeError("s/1", Error("refused"));
  EXPECT_EQ(ask(kDcm), R"({"d/1":2})");
  EXPECT_EQ(ask(kSync), R"({"s/1":1})");
  callbacks_.OnDisconnect(Error("lost"), subs_);
  auto back = componentruntime::FromJson(ask(kDcm));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("d/1"), TopicStatus::Disconnected);
}

// Owned topics go to their owner by request-response (retried until taken), everything else to
// the router as one event; persistent sessions add the all-or-error policy to events only.
TEST_F(SpoolerTest, CloudMessagesGoToTheTopicsOwnerOrToTheRouter) {
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent);
    Make({{"s/1", 1, kSync, false}, {"d/1", 1, kDcm, false}}, persistent);
    std::atomic<int> refusals{2};
    client_.SetAnswer([&](const RecordedInvoke&) -> Result<componentruntime::InvokeOutput> {
      if (refusals.fetch_sub(1) > 0) return componentruntime::InvokeOutput{.FunctionError = "Unhandled"};
      return componentruntime::InvokeOutput{};
    });
    const size_t before = client_.Calls().size();
    ASSERT_TRUE(spooler_->processCloudMessage("s/1", "doc"));
    ASSERT_TRUE(spooler_->processCloudMessage("d/1", "cert"));
    ASSERT_TRUE(spooler_->processCloudMessage("other/topic", "x"));
    auto calls = client_.Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(calls.size(), 5u);  // two refused attempts, then the three deliveries
    for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i].input.FunctionName, kSync);
    EXPECT_EQ(calls[2].input.InvocationType, "RequestResponse");
    EXPECT_EQ(calls[2].input.Payload, "doc");
    EXPECT_EQ(calls[2].custom, (ipcwire::CustomValues{{"source", "cloud"}, {"subject", "s/1"}}));
    EXPECT_EQ(calls[3].input.FunctionName, kDcm);
    EXPECT_EQ(calls[4].input.FunctionName, kRouter);
    EXPECT_EQ(calls[4].input.InvocationType, "Event");
    ipcwire::CustomValues event{{"source", "cloud"}, {"subject", "other/topic"}};
    if (persistent) event["queueFullPolicy"] = "AllOrError";
    EXPECT_EQ(calls[4].custom, event);
    client_.SetAnswer({});

    client_.SetAnswer([](const RecordedInvoke&) -> Result<componentruntime::InvokeOutput> { return Fail("no daemon"); });
    EXPECT_FALSE(spooler_->processCloudMessage("other/topic", "x"));
    client_.SetAnswer({});
  }
}

// A connect is announced to each owner of one of the connection's topics once; a completed
// subscription to the topic's owner with the topic; the router's topics announce nothing.
TEST_F(SpoolerTest, ConnectsAndSubscriptionsAreAnnouncedToTheTopicsOwners) {
  Make({{"s/1", 1, kSync, false}, {"s/2", 1, kSync, false}, {"d/1", 1, kDcm, false}, {"r/1", 0, kRouter, false}});
  callbacks_.OnConnect(subs_);
  callbacks_.OnSubscribe("s/2");
  callbacks_.OnSubscribe("r/1");
  std::vector<std::pair<std::string, ipcwire::CustomValues>> got;
  for (const auto& c : client_.Calls()) {
    EXPECT_EQ(c.input.InvocationType, "RequestResponse");
    EXPECT_EQ(c.input.Payload, "");
    got.emplace_back(c.input.FunctionName, c.custom);
  }
  const ipcwire::CustomValues connected{{"source", kSelf}, {"subject", std::string(kPresenceConnectedTopic)}};
  std::sort(got.begin(), got.begin() + 2);
  std::vector<std::pair<std::string, ipcwire::CustomValues>> want = {
      {kDcm, connected},
      {kSync, connected},
      {kSync, {{"source", kSelf}, {"subject", std::string(kSubscribeEventTopic)}, {"SubscribeTopic", "s/2"}}},
  };
  std::sort(want.begin(), want.begin() + 2);
  EXPECT_EQ(got, want);
}

// Nothing is published until every topic is subscribed; then the waiting messages go in the
// order they arrived.
TEST_F(SpoolerTest, MessagesWaitForTheSubscriptionsAndThenGoInOrder) {
  Make({{"s/1", 1, kSync, false}, {"r/1", 0, kRouter, false}});
  Start();
  for (const char* p : {"1", "2", "3"}) ASSERT_TRUE(Send("dt/a", p));
  callbacks_.OnConnect(subs_);
  callbacks_.OnSubscribe("s/1");
  EXPECT_FALSE(testing::WaitUntil([&] { return !gateway_->Attempts().empty(); }, 200ms));
  callbacks_.OnSubscribe("r/1");
  EXPECT_TRUE(PublishedAre({"1", "2", "3"}));
  ASSERT_TRUE(Send("dt/a", "4"));
  EXPECT_TRUE(PublishedAre({"1", "2", "3", "4"}));
}

// The publisher runs only while the spool holds messages: none before the first, none once the
// last has gone out, and a message that comes later starts it again.
TEST_F(SpoolerTest, ThePublisherRunsOnlyWhileMessagesAreSpooled) {
  Make({});
  const size_t before = testing::ThreadCount();
  Start();
  EXPECT_EQ(testing::ThreadCount(), before);
  ASSERT_TRUE(Send("dt/a", "1"));
  EXPECT_TRUE(PublishedAre({"1"}));
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ThreadCount() == before; }));
  ASSERT_TRUE(Send("dt/a", "2"));
  ASSERT_TRUE(Send("dt/a", "3"));
  EXPECT_TRUE(PublishedAre({"1", "2", "3"}));
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ThreadCount() == before; }));
}

// A failed publish keeps the message at the front; it goes again (after the retry interval)
// and is removed only then, before the next one.
TEST_F(SpoolerTest, AFailedPublishIsRetriedAndTheOrderKept) {
  Make({});
  gateway_->FailNext(2);
  Start();
  ASSERT_TRUE(Send("dt/a", "1"));
  ASSERT_TRUE(Send("dt/a", "2"));
  EXPECT_TRUE(PublishedAre({"1", "2"}));
  EXPECT_EQ(gateway_->Attempts(), (std::vector<std::string>{"1", "1", "1", "2"}));
}

// While message 0 is in flight the spool overflows twice, dropping 0 and then 1: the publisher
// must not pop afterwards, or message 2, never published, would be lost in 0's place.
TEST_F(SpoolerTest, AnOverflowWhileAMessageIsInFlightNeverRemovesAnUnpublishedOne) {
  Make({}, false, 1000);
  auto payload = [](char n) { return n + std::string(396, 'x'); };  // 400 with the topic "t/x"
  gateway_->OnPublish([&](const std::string& p) {
    if (p != payload('0')) return;
    gateway_->OnPublish({});
    for (char n : {'1', '2', '3'}) ASSERT_TRUE(Send("t/x", payload(n)));
  });
  ASSERT_TRUE(Send("t/x", payload('0')));
  Start();
  EXPECT_TRUE(PublishedAre({payload('0'), payload('2'), payload('3')}));
}

// A topic the broker keeps refusing is settled after the set number of refusals, with a WARN
// line, and publishing goes on; it is still reported as not subscribed.
TEST_F(SpoolerTest, ATopicRefusedAgainAndAgainNoLongerHoldsBackPublishing) {
  testing::LogCapture log(components::cloudspooler::spool::kDefaultLoggerName);
  Make({{"ok/1", 0, kRouter, false}, {"refused/1", 0, kRouter, false}});
  Start();
  ASSERT_TRUE(Send("dt/a", "1"));
  callbacks_.OnConnect(subs_);
  callbacks_.OnSubscribe("ok/1");
  for (int i = 0; i < 2; ++i) callbacks_.OnSubscribeError("refused/1", Error("refused"));
  EXPECT_FALSE(testing::WaitUntil([&] { return !gateway_->Attempts().empty(); }, 200ms));
  callbacks_.OnSubscribeError("refused/1", Error("refused"));
  EXPECT_TRUE(PublishedAre({"1"}));
  EXPECT_TRUE(log.Contains("The broker keeps refusing the topic"));
  auto statuses = spooler_->handleGetConnectionStatus(kRouter);
  ASSERT_TRUE(statuses);
  EXPECT_EQ(*statuses, R"({"ok/1":2,"refused/1":1})");
}

}  // namespace
}  // namespace fg::components::cloudspooler::handler
