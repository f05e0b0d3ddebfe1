/*
 * Exercises the path of a device's message through the translator: the check of payload and
 * subject, the match against the subscriptions, then delivery into a protocol's in-memory queue or
 * one invocation of the router function. The fixture joins a real device registry and protocol
 * table to one queue and to a router that records calls instead of making them. A test builds a
 * translator from a subscription list, connects the target devices, sends messages, and reads the
 * outcome from the queue, the recorded invocations and the captured log. The log has to be
 * captured before the calls whose lines are checked.
 */
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "components/connmanager/logger.h"
#include "components/connmanager/devicemanager.h"
#include "components/connmanager/msgtranslator.h"
#include "ipcwire/client_context.h"
#include "support/log_capture.h"

namespace fg::components::connmanager {
namespace {

constexpr const char* kRouter = "zrn:zanth:lumo:::function:FGRouter";

// Only the part after "thing/" is the device id: a subscription from thing("sensor") matches
// ProcessMessage("sensor", ...), and one to thing("lamp") needs connect("lamp") to be delivered.
std::string thing(std::string_view name) {
  return "zrn:zanth:ivrel:us-east-1:150987654321:thing/" + std::string(name);
}
// Targets of this form are served through the router, unlike thing targets, which end in the
// device queue.
std::string function(std::string_view name) {
  return "zrn:zanth:lumo:us-east-1:150987654321:function:" + std::string(name) + ":1";
}

class RecordingRouter final : public componentruntime::Client {
 public:
  Result<componentruntime::InvokeOutput> Invoke(const componentruntime::InvokeInput& in) override {
    // Tests read invocations without this lock once ProcessMessage has returned, so they rely on
    // Invoke having been called before that return.
    std::lock_guard lk(mu);
    invocations.push_back(in);
    // The call is recorded before it fails, so invocations counts attempts and a retry would show
    // up as an extra entry.
    if (fail) return Fail("connection refused");
    return componentruntime::InvokeOutput{};
  }
  std::mutex mu;
  std::vector<componentruntime::InvokeInput> invocations;
  bool fail = false;
};

// A connected device's terminate queue; nothing here ends a connection.
class IdleConnection final : public components::connmanager::deviceserver::TerminateQueue {
 public:
  // Closing R is the acknowledgement the registry waits for when an id is added a second time;
  // without it that wait would run into its timeout.
  void Send(components::connmanager::deviceserver::TerminateMessage m) override { m.R->Close(); }
};

class TranslatorTest : public testing::LoggingTest {
 protected:
  // The test and the protocol table share this one queue, so whatever the translator enqueues for
  // a device can be read straight from the fixture.
  void SetUp() override {
    queue = std::make_shared<components::connmanager::deviceserver::DeviceMessageQueue>(components::connmanager::deviceserver::kDeviceMessageQueueCapacity);
    ASSERT_TRUE(protocols.RegisterProtocol(components::connmanager::deviceserver::kProtocol, queue));
  }

  // The translator gets plain addresses of fixture members, so it must not outlive the fixture; as
  // a local of the test body it does not. A failed build records the error and returns null, so
  // callers assert the result before using it.
  std::unique_ptr<MsgTranslator> translator(std::vector<group::model::SubscriptionDefinition> subs) {
    TranslatorDeps deps{&devices, &protocols, &router, kRouter, std::move(subs)};
    auto t = NewMessageTranslator(std::move(deps));
    EXPECT_TRUE(t) << (t ? "" : t.error().Message());
    return t ? std::move(*t) : nullptr;
  }
  // The protocol given here is what leads from a device to its queue, so it has to be the one
  // registered in SetUp.
  void connect(std::string_view id) {
    devices.AddDevice(id, components::connmanager::deviceserver::kProtocol, std::make_shared<IdleConnection>());
  }

  connmanager::Registry devices;
  ProtocolRegistry protocols;
  RecordingRouter router;
  DeviceMessageQueue queue;
};

TEST(Validation, BoundsOfPayloadAndSubject) {
  struct Case {
    std::string subject;
    size_t payloadBytes;
    std::string error;  // empty: passes
  };
  const std::string sevenSlashes = "a/b/c/d/e/f/g/h";
  // Both size limits are inclusive: 131072 bytes and 256 characters pass, one more fails. The
  // $zanth/ subject passes with ten slashes, so the limit of seven does not apply to it, but the
  // length limit does: the 7 characters of the prefix plus 250 make 257.
  const Case cases[] = {
      {"t", 131072, ""},
      {"t", 131073, "The message size exceeded the max allowed size of 131072 bytes."},
      {sevenSlashes, 0, ""},
      {sevenSlashes + "/i", 0, "The message subject contains more than 7 slashes."},
      {"$zanth/a/b/c/d/e/f/g/h/i/j", 0, ""},
      {std::string(256, 'x'), 0, ""},
      {std::string(257, 'x'), 0, "The message subject exceeded max allowed size of 256 bytes."},
      {"$zanth/" + std::string(250, 'x'), 0, "The message subject exceeded max allowed size of 256 bytes."},
      // The payload is checked first.
      {sevenSlashes + "/i", 131073, "The message size exceeded the max allowed size of 131072 bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject.substr(0, 40));
    auto st = ValidatePayloadAndSubject(c.subject, std::string(c.payloadBytes, 'p'));
    if (c.error.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

TEST_F(TranslatorTest, OneMessageReachesTheDeviceRouteOnceAndTheRouterOnceForAllOtherTargets) {
  CaptureLogger(connmanager::kDefaultLoggerName);
  // Subscriptions 1, 2 and 3 match t/1 literally, by + and by #, and together cause one router
  // invocation. Subscription 4 takes the device route. Subscription 5 has the same target but
  // another source, so if it matched, lamp would receive a second message.
  auto t = translator({
      {"1", thing("sensor"), "t/1", function("f1")},
      {"2", thing("sensor"), "t/+", function("f2")},
      {"3", thing("sensor"), "t/#", "cloud"},
      {"4", thing("sensor"), "t/1", thing("lamp")},
      {"5", thing("other"), "t/1", thing("lamp")},
  });
  ASSERT_TRUE(t);
  connect("lamp");
  ASSERT_TRUE(t->ProcessMessage("sensor", "t/1", "{\"on\":1}"));

  auto delivered = queue->TryRecv();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->TargetDeviceId, "lamp");
  EXPECT_EQ(delivered->Subject, "t/1");
  EXPECT_EQ(delivered->Payload, "{\"on\":1}");
  EXPECT_FALSE(queue->TryRecv());

  ASSERT_EQ(router.invocations.size(), 1u);
  const auto& in = router.invocations[0];
  EXPECT_EQ(in.FunctionName, kRouter);
  EXPECT_EQ(in.InvocationType, "Event");
  EXPECT_EQ(in.Payload, "{\"on\":1}");
  auto ctx = ipcwire::ParseClientContext(in.ClientContext);
  ASSERT_TRUE(ctx);
  // The source carries the "client/" prefix although ProcessMessage was given the bare id.
  EXPECT_EQ(ctx->Custom(), (ipcwire::CustomValues{{"source", "client/sensor"}, {"subject", "t/1"}}));
}

TEST_F(TranslatorTest, MessagesWithoutRouteOrForAnAbsentDeviceGoNowhereWithoutError) {
  CaptureLogger(connmanager::kDefaultLoggerName);
  auto t = translator({{"1", thing("sensor"), "t/1", thing("lamp")}});
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->ProcessMessage("sensor", "t/1", "x"));     // lamp is not connected
  EXPECT_TRUE(t->ProcessMessage("sensor", "other", "x"));   // no route for the subject
  EXPECT_TRUE(t->ProcessMessage("stranger", "t/1", "x"));   // no route for the source
  EXPECT_TRUE(t->ProcessMessage("", "t/1", "x"));           // no CONNECT yet
  // Checked once after all four calls, since none of them may leave anything behind.
  EXPECT_FALSE(queue->TryRecv());
  EXPECT_TRUE(router.invocations.empty());
}

TEST_F(TranslatorTest, AnInvalidMessageIsReportedAndDropped) {
  auto& log = CaptureLogger(connmanager::kDefaultLoggerName);
  // The # subscription would route the subject, so only the validation can keep this message from
  // the router.
  auto t = translator({{"1", thing("sensor"), "#", function("f1")}});
  ASSERT_TRUE(t);
  auto st = t->ProcessMessage("sensor", "t", std::string(kMaxPayloadBytes + 1, 'p'));
  ASSERT_FALSE(st);
  EXPECT_TRUE(log.Contains("Message validation failed."));
  EXPECT_TRUE(router.invocations.empty());
}

TEST_F(TranslatorTest, AFullDeviceQueueDropsTheNextMessageWithItsTarget) {
  auto& log = CaptureLogger(connmanager::kDefaultLoggerName);
  auto t = translator({{"1", thing("sensor"), "t/1", thing("lamp")}});
  ASSERT_TRUE(t);
  connect("lamp");
  // Nothing reads the queue during the test, so these sends fill it exactly to capacity and the
  // next one has to fail.
  for (size_t i = 0; i < components::connmanager::deviceserver::kDeviceMessageQueueCapacity; ++i) ASSERT_TRUE(t->SendToFGAD("lamp", "t/1", "x"));
  // The prefixed form still finds lamp, and the error text repeats the destination as the caller
  // wrote it.
  auto st = t->SendToFGAD("client/lamp", "t/1", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Outbound channel full. Discarding message, destination: client/lamp, subject: t/1.");
  EXPECT_TRUE(t->ProcessMessage("sensor", "t/1", "y"));  // routing failures are only logged
  EXPECT_TRUE(log.Contains("Failed to send the message to the target device."));
  EXPECT_EQ(queue->Size(), components::connmanager::deviceserver::kDeviceMessageQueueCapacity);
}

// While the queue stays full every delivery fails: each is counted by the queue, and its line is
// limited (ten a window, the next carrying how many were held back).
TEST_F(TranslatorTest, AFullDeviceQueueCountsEveryDropAndLimitsItsLine) {
  auto& log = CaptureLogger(connmanager::kDefaultLoggerName);
  auto t = translator({{"1", thing("sensor"), "t/1", thing("lamp")}});
  ASSERT_TRUE(t);
  connect("lamp");
  for (size_t i = 0; i < components::connmanager::deviceserver::kDeviceMessageQueueCapacity; ++i)
    ASSERT_TRUE(t->SendToFGAD("lamp", "t/1", "x"));
  constexpr int kFlood = 200;
  for (int i = 0; i < kFlood; ++i) EXPECT_TRUE(t->ProcessMessage("sensor", "t/1", "y"));
  // The sends that filled the queue all succeeded, so the counter holds the flood alone, including
  // the drops whose line was held back.
  EXPECT_EQ(queue->Dropped(), static_cast<uint64_t>(kFlood));
  size_t lines = 0;
  for (const auto& m : log.Messages())
    if (m.find("Failed to send the message to the target device.") != std::string::npos) ++lines;
  EXPECT_GE(lines, 1u);
  // Twenty rather than ten, because the flood may straddle two windows and log ten lines in each.
  EXPECT_LE(lines, 20u);  // ten a window of ten seconds; the test takes less than two
}

// A device publishes at will: a flood of messages, refused (a subject too long, too many levels)
// or routed (to a device whose queue fills, to a function through a failing router), adds a few
// lines of each kind, not a line per message.
TEST_F(TranslatorTest, AFloodOfADevicesMessagesAddsAFewLinesOfEachKind) {
  auto& log = CaptureLogger(connmanager::kDefaultLoggerName);
  auto t = translator({{"1", thing("sensor"), "to/lamp", thing("lamp")}, {"2", thing("sensor"), "to/fn", function("f1")}});
  ASSERT_TRUE(t);
  connect("lamp");
  router.fail = true;
  // Must stay above the queue's capacity: only the 300 messages to lamp can fill it, and the
  // delivery failure line expected below appears only once it is full.
  constexpr int kFlood = 300;
  // The first subject is over 256 characters and the second has eight slashes, so both are
  // refused; the other two pass and take the device route and the router route.
  for (const std::string& subject : {std::string(300, 'a'), std::string("a/b/c/d/e/f/g/h/i"), std::string("to/lamp"),
                                    std::string("to/fn")}) {
    for (int i = 0; i < kFlood; ++i) (void)t->ProcessMessage("sensor", subject, "x");
  }
  // Only the to/fn messages get as far as the router, each with a single attempt.
  EXPECT_EQ(router.invocations.size(), static_cast<size_t>(kFlood));
  for (const char* line : {"Message validation failed.", "Sending message from device to device.",
                           "Failed to send the message to the target device.", "Sending message from device to lumo.",
                           "Failed to send the message to the target lumo."})
    EXPECT_GE(log.Count(line), 1u) << line;
  // Ten a window of ten seconds; the test takes less than two.
  const auto [line, n] = log.appender().MostRepeated();
  EXPECT_LE(n, 20u) << line;
}

TEST_F(TranslatorTest, ARouterFailureIsLoggedAndNotRetried) {
  auto& log = CaptureLogger(connmanager::kDefaultLoggerName);
  auto t = translator({{"1", thing("sensor"), "t/1", function("f1")}});
  ASSERT_TRUE(t);
  router.fail = true;
  // The source of the message sees success: the router's failure shows only in the log.
  EXPECT_TRUE(t->ProcessMessage("sensor", "t/1", "x"));
  EXPECT_EQ(router.invocations.size(), 1u);
  EXPECT_TRUE(log.Contains("Failed to send the message to the target lumo."));
}

TEST_F(TranslatorTest, SendToFGADFindsTheDeviceWithOrWithoutThePrefix) {
  CaptureLogger(connmanager::kDefaultLoggerName);
  auto t = translator({});
  ASSERT_TRUE(t);
  connect("lamp");
  // Either form reaches the same device, and the queued message names it without the prefix.
  for (const char* target : {"lamp", "client/lamp"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(t->SendToFGAD(target, "s", "p"));
    auto m = queue->TryRecv();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->TargetDeviceId, "lamp");
  }
}

TEST_F(TranslatorTest, ADeviceOfAnUnregisteredProtocolCannotBeServed) {
  CaptureLogger(connmanager::kDefaultLoggerName);
  devices.AddDevice("lamp", "coap", std::make_shared<IdleConnection>());
  // The free function needs no translator. The device itself is found; the send fails because
  // SetUp registered no queue for "coap".
  auto st = SendToFGAD(devices, protocols, "lamp", "s", "p");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Protocol coap is not supported in the Ferngate.");
}

TEST_F(TranslatorTest, ASecondRegistrationOfAProtocolKeepsTheFirstQueue) {
  auto& log = CaptureLogger(connmanager::kDefaultLoggerName);
  auto other = std::make_shared<components::connmanager::deviceserver::DeviceMessageQueue>(1);
  EXPECT_FALSE(protocols.RegisterProtocol(components::connmanager::deviceserver::kProtocol, other));
  // Compares pointers, so it proves that devices keep using the queue from SetUp and not the
  // rejected one.
  EXPECT_EQ(protocols.GetProtocol(components::connmanager::deviceserver::kProtocol)->MessageChan, queue);
  EXPECT_TRUE(log.Contains("Protocol is already registered in the system."));
}

TEST_F(TranslatorTest, ARouteTableThatCannotBeBuiltFailsTheTranslator) {
  CaptureLogger(connmanager::kDefaultLoggerName);
  // Built by hand because translator() would record the expected failure as a test failure. The
  // source "not a zrn" is what the route table cannot accept.
  TranslatorDeps deps{&devices, &protocols, &router, kRouter, {{"1", "not a zrn", "t", function("f1")}}};
  auto t = NewMessageTranslator(std::move(deps));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Message().starts_with("Error in initalizing CM Router: ")) << t.error().Message();
}

}  // namespace
}  // namespace fg::components::connmanager
