// The cloud MQTT client over a fake MQTT library: defaults, endpoint, the status machine with
// its out-of-order events, the acknowledgement checks and their texts. The library's events
// arrive on threads of their own, as the real one sends them.
#include "cloudmqtt/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "httpclient/httpclient.h"
#include "support/log_capture.h"
#include "support/waiting.h"

namespace fg::cloudmqtt {
namespace {

using namespace std::chrono_literals;
using fg::testing::WaitUntil;
using cloudmqtt::connection::Token;
using cloudmqtt::connection::TokenKind;
using cloudmqtt::connection::TokenPtr;

// A connect token that has already succeeded, so waiting on it ends at once. The result is set
// before Complete, as whoever waits may read it as soon as the token completes.
TokenPtr accepted() {
  auto t = std::make_shared<Token>(TokenKind::Connect);
  t->SetConnack(0, false);
  t->Complete();
  return t;
}

// A token of the given kind that is already complete: no error means success. It carries no
// acknowledgement details, so it suits failures, wrong-kind cases and plain publishes.
TokenPtr done(TokenKind kind, std::optional<Error> err = std::nullopt) {
  auto t = std::make_shared<Token>(kind);
  t->Complete(std::move(err));
  return t;
}

// Stands in for the MQTT library without modelling a connection: it counts calls, returns whatever
// token the test scripted and raises events only when told to. Connect changes neither flag, so a
// test sets open and connected itself to describe the state it wants the client to find.
class FakeLibrary : public cloudmqtt::connection::Client {
 public:
  explicit FakeLibrary(cloudmqtt::connection::ClientOptions o) : options(std::move(o)) {}
  ~FakeLibrary() override {
    // Joining here ends the event threads while the callbacks in options still exist. The lock is
    // held meanwhile, so an event callback must not fire a further event.
    std::lock_guard l(mu);
    events.clear();  // joins them
  }

  // The two answers are independent: a library that is reconnecting can report connected while its
  // connection is not open.
  bool IsConnected() const override { return connected; }
  bool IsConnectionOpen() const override { return open; }
  TokenPtr Connect() override {
    ++connects;
    return nextConnect();
  }
  Status Disconnect(uint32_t) override {
    ++disconnects;
    return disconnectResult;
  }
  // Counts only and raises no lost event, so a test sees exactly what the client does by itself.
  void ForceConnectionLost() override { ++forced; }
  TokenPtr Publish(std::string_view, uint8_t, bool, std::string_view) override { return nextOperation(); }
  TokenPtr Subscribe(std::string_view, uint8_t, cloudmqtt::connection::MessageHandler h) override {
    // Kept so that a test can deliver a message as the library would.
    handler = std::move(h);
    return nextOperation();
  }
  TokenPtr Unsubscribe(std::string_view) override { return nextOperation(); }

  // The library's connect and connection-lost events, each on a thread of its own.
  void FireConnect() { fire([this] { options.onConnect(); }); }
  void FireLost() { fire([this] { options.onConnectionLost(Error("EOF")); }); }

  cloudmqtt::connection::ClientOptions options;
  // Atomic because the test's thread changes and reads these while event threads may be running
  // client code.
  std::atomic<bool> open{false}, connected{false};
  std::atomic<int> connects{0}, disconnects{0}, forced{0};
  std::function<TokenPtr()> nextConnect = accepted;
  // Returns a publish token for every operation, which Subscribe rejects as the wrong kind; tests
  // that subscribe must script their own.
  std::function<TokenPtr()> nextOperation = [] { return done(TokenKind::Publish); };
  Status disconnectResult = Ok();
  cloudmqtt::connection::MessageHandler handler;
  // Guards the list of event threads only, not the scripted functions, which a test sets before
  // the call that uses them.
  std::mutex mu;
  std::vector<std::jthread> events;

 private:
  void fire(std::function<void()> fn) {
    std::lock_guard l(mu);
    // The thread starts at once and the caller does not wait for it. Two events fired back to back
    // may therefore arrive in either order, and tests have to wait for an effect.
    events.emplace_back(std::move(fn));
  }
};

// What reached the caller's handlers, in order: "C" for OnConnect, "D" for OnDisconnect.
struct Calls {
  // Handlers run on threads other than the test's, so both adding and reading take the lock, and
  // Get hands out a copy.
  std::mutex mu;
  std::string seq;
  void Add(char c) {
    std::lock_guard l(mu);
    seq.push_back(c);
  }
  std::string Get() {
    std::lock_guard l(mu);
    return seq;
  }
};

// The client refuses settings without TLS, so something must be set; with the fake library no
// handshake ever uses it.
std::shared_ptr<const httpclient::TlsConfig> anyTls() { return *httpclient::NewTlsConfig({}); }

// lib does not own the fake. The client keeps it alive, so the pointer is good only as long as
// client is, and it stays null if no library was made.
struct Made {
  std::shared_ptr<ConnectionInput> input;
  std::shared_ptr<IDevice> client;
  FakeLibrary* lib = nullptr;
};

// Builds a client over a fake library, with other seams and settings open to the test. Without
// calls, no handlers are installed.
Made make(Calls* calls = nullptr, ClientSeams seams = {}, std::function<void(ConnectionInput&)> adjust = {}) {
  Made m;
  m.input = std::make_shared<ConnectionInput>();
  m.input->TlsConfig = anyTls();
  m.input->ClientId = "fg-core";
  m.input->Endpoint = "broker.test:8883";
  if (calls) {
    m.input->OnConnect = [calls] { calls->Add('C'); };
    m.input->OnDisconnect = [calls](const Error&) { calls->Add('D'); };
  }
  // Runs after the standard settings and before the client is made, so a test can override any of
  // them.
  if (adjust) adjust(*m.input);
  // Replaces any factory the caller passed. It captures the local m by reference, so it has to run
  // inside NewClientWithSeams and not later.
  seams.newLibrary = [&m](cloudmqtt::connection::ClientOptions o) -> Result<std::shared_ptr<cloudmqtt::connection::Client>> {
    auto f = std::make_shared<FakeLibrary>(std::move(o));
    m.lib = f.get();
    return std::shared_ptr<cloudmqtt::connection::Client>(f);
  };
  auto c = NewClientWithSeams(m.input, std::move(seams));
  EXPECT_TRUE(c) << c.error().Message();
  if (c) m.client = *c;
  return m;
}

TEST(IvrelClient, FillsTheDefaultsIntoTheCallersSettings) {
  auto m = make();
  const ConnectionInput& c = m.client->Config();
  // The same address, not just equal values: the client works on the caller's object and writes
  // its defaults there, so the caller sees them.
  EXPECT_EQ(&c, m.input.get());
  // The default port is filled in even though the endpoint already carries its own and the port
  // goes unused.
  EXPECT_EQ(c.Port, "8883");
  EXPECT_EQ(c.Region, kDefaultRegion);
  EXPECT_EQ(c.ConnectDisconnectTimeout, 30u);
  EXPECT_EQ(c.MQTTOperationTimeout, 5u);
  EXPECT_EQ(c.MaxReconnectInterval, 60u);
  EXPECT_EQ(c.KeepAlive, 600u);
  EXPECT_EQ(c.PingTimeout, 0u);
  EXPECT_EQ(m.client->ClientId(), "fg-core");
  // And what the library is made with.
  const auto& o = m.lib->options;
  EXPECT_EQ(o.broker, "tcps://broker.test:8883");
  EXPECT_EQ(o.clientId, "fg-core");
  EXPECT_EQ(o.connectTimeout, 30s);
  EXPECT_EQ(o.keepAlive, 600s);
  EXPECT_EQ(o.pingTimeout, 0s);
  EXPECT_EQ(o.maxReconnectInterval, 60s);
  // Left unset by make, so it stays off. With cleanSession off, the broker may keep the session's
  // subscriptions between connections.
  EXPECT_FALSE(o.autoReconnect);
  EXPECT_FALSE(o.cleanSession);
  EXPECT_EQ(ConnectStatusOf(*m.client), kStatusDisconnected);
  EXPECT_EQ(m.client->Disconnect().error().Message(), "Disconnect not supported, consider using Reconnect");
}

TEST(IvrelClient, BuildsTheBrokerEndpointOrRefusesTheSettings) {
  // A case expects either a broker address or an error; an empty error means the client must be
  // created.
  struct Case {
    std::string name;
    std::function<void(ConnectionInput&)> adjust;
    std::string broker, error;
  };
  const std::vector<Case> cases = {
      {"endpoint used unchanged", [](ConnectionInput& i) { i.HostPrefix = "p"; i.Endpoint = "h:1"; }, "tcps://h:1", ""},
      {"default host", [](ConnectionInput& i) { i.HostPrefix = "a1b2"; i.Endpoint.clear(); },
       "tcps://a1b2.ivrel.central-1.zanthcloud.net:8883", ""},
      {"region and port", [](ConnectionInput& i) { i.HostPrefix = "a1b2"; i.Region = "north-2"; i.Port = "443"; i.Endpoint.clear(); },
       "tcps://a1b2.ivrel.north-2.zanthcloud.net:443", ""},
      {"no prefix, no endpoint", [](ConnectionInput& i) { i.Endpoint.clear(); }, "",
       "host Prefix is not provided and no custom host url is provided."},
      {"no TLS", [](ConnectionInput& i) { i.TlsConfig = nullptr; i.HostPrefix = "p"; }, "", "TLS configuration not provided"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto input = std::make_shared<ConnectionInput>();
    input->TlsConfig = anyTls();
    // Every case starts from a usable endpoint, so those that want the host built from prefix,
    // region and port must clear it. With "a1b2", "north-2" and "443" all three show up in the
    // address.
    input->Endpoint = "broker.test:8883";
    tc.adjust(*input);
    std::string broker;
    ClientSeams seams;
    seams.newLibrary = [&](cloudmqtt::connection::ClientOptions o) -> Result<std::shared_ptr<cloudmqtt::connection::Client>> {
      // Noted before the options are moved into the fake, which would leave nothing to read.
      broker = o.broker;
      return std::shared_ptr<cloudmqtt::connection::Client>(std::make_shared<FakeLibrary>(std::move(o)));
    };
    auto c = NewClientWithSeams(input, seams);
    if (tc.error.empty()) {
      ASSERT_TRUE(c) << c.error().Message();
      EXPECT_EQ(broker, tc.broker);
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().Message(), tc.error);
    }
  }
}

TEST(IvrelClient, ConnectWaitsForTheLibrarysConnectEventToBeConnected) {
  Calls calls;
  auto m = make(&calls);
  ASSERT_TRUE(m.client->Connect());
  EXPECT_EQ(m.lib->connects, 1);
  // The accepted token alone is not enough: Connect succeeds, but the status moves on only with
  // the library's event.
  EXPECT_EQ(ConnectStatusOf(*m.client), kStatusConnecting);
  m.lib->FireConnect();
  // The event runs on its own thread, so the status is read only after the handler was seen to
  // run.
  ASSERT_TRUE(WaitUntil([&] { return calls.Get() == "C"; }));
  EXPECT_EQ(ConnectStatusOf(*m.client), kStatusConnected);
}

// With the library's connection open and the status connecting or connected, Connect sends
// nothing and says connected.
TEST(IvrelClient, ConnectOnAnOpenConnectionSendsNothing) {
  Calls calls;
  auto m = make(&calls);
  ASSERT_TRUE(m.client->Connect());  // status connecting
  // Set by hand, as no connect event is fired: the client has to learn from the library's flags
  // that the connection is up.
  m.lib->open = true;
  m.lib->connected = true;
  ASSERT_TRUE(m.client->Connect());
  EXPECT_EQ(m.lib->connects, 1);
  // The library also reports connected here, which would otherwise lead to a disconnect first; the
  // open connection must be noticed before that step.
  EXPECT_EQ(m.lib->disconnects, 0);
  EXPECT_EQ(ConnectStatusOf(*m.client), kStatusConnected);
  // The second round starts from status connected, where the first started from connecting.
  ASSERT_TRUE(m.client->Connect());
  EXPECT_EQ(m.lib->connects, 1);
}

// Events out of order: a second connect event waits for the lost event of the connection
// before it; a lost event while disconnected waits for the connect event. The caller's
// handlers are started alternating whatever the order of arrival (two started at once may run
// in either order, each on its own task, so what they record is compared as counts).
TEST(IvrelClient, OutOfOrderEventsReachTheHandlersStrictlyAlternating) {
  Calls calls;
  auto m = make(&calls);
  // Sorting turns the record into counts: "CDC" and "CCD" both become "CCD", two connects and one
  // loss.
  auto counts = [&] {
    auto s = calls.Get();
    std::sort(s.begin(), s.end());
    return s;
  };
  ASSERT_TRUE(m.client->Connect());
  m.lib->FireConnect();
  ASSERT_TRUE(WaitUntil([&] { return calls.Get() == "C"; }));

  m.lib->FireConnect();  // ahead of the lost event of the first connection
  // Waiting in vain is the success here. The pause also lets this event arrive before the next one
  // is fired, which separate threads would not guarantee.
  EXPECT_FALSE(WaitUntil([&] { return calls.Get() != "C"; }, 300ms));
  EXPECT_EQ(ConnectStatusOf(*m.client), kStatusConnected);
  m.lib->FireLost();
  // The one lost event releases two handlers: the loss of the first connection, then the connect
  // that was held back. The status therefore ends as connected.
  ASSERT_TRUE(WaitUntil([&] { return counts() == "CCD"; }));
  EXPECT_EQ(ConnectStatusOf(*m.client), kStatusConnected);

  m.lib->FireLost();
  ASSERT_TRUE(WaitUntil([&] { return counts() == "CCDD"; }));
  // The status is already disconnected, so this loss belongs to a connection whose connect event
  // has not come yet.
  m.lib->FireLost();  // ahead of its connect event
  EXPECT_FALSE(WaitUntil([&] { return counts() != "CCDD"; }, 300ms));
  EXPECT_EQ(ConnectStatusOf(*m.client), kStatusDisconnected);
  m.lib->FireConnect();
  // The mirror image of the step above: the connect is delivered and the held loss follows it,
  // taking CCDD to CCCDDD and leaving the status disconnected.
  ASSERT_TRUE(WaitUntil([&] { return counts() == "CCCDDD"; }));
  EXPECT_EQ(ConnectStatusOf(*m.client), kStatusDisconnected);
}

// A failed Connect marks the attempt invalid: its late events reach no handler until the next
// Connect. A time-out forces the library's disconnect even when it says it is not connected.
TEST(IvrelClient, EventsOfAFailedConnectAreIgnored) {
  struct Case {
    std::string name;
    std::function<TokenPtr()> token;
    ClientSeams seams;
    std::string error;
    // How often the library's Disconnect must have been called by the time Connect fails.
    int disconnects;
  };
  ClientSeams timesOut;  // the first wait only
  // Shared through a pointer because the seams are copied on their way to the client, and all
  // copies must count the same waits.
  auto waits = std::make_shared<int>(0);
  timesOut.processToken = [waits](const Token&, std::chrono::nanoseconds) -> Status {
    // The connect token in this case is already complete, so the time-out comes from here alone.
    // Later waits succeed, which lets the second Connect of the test go through.
    if ((*waits)++ == 0) return Fail(ErrTimeout());
    return Ok();
  };
  const std::vector<Case> cases = {
      {"token error", [] { return done(TokenKind::Connect, Error("connection refused")); }, {},
       "connection refused", 0},
      {"time-out", [] { return done(TokenKind::Connect); }, timesOut, "operation timed out", 1},
      {"not a connect token", [] { return done(TokenKind::Publish); }, {},
       "could not parse connect token: *client.PublishToken", 0},
      {"refused", [] {
         auto t = std::make_shared<Token>(TokenKind::Connect);
         t->SetConnack(0x8A, false);
         t->Complete();
         return t;
       }, {}, "connection acknowledgement received with undefined return code: 0x8A", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Calls calls;
    auto m = make(&calls, tc.seams);
    m.lib->nextConnect = tc.token;
    auto st = m.client->Connect();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), tc.error);
    if (tc.name == "time-out") {
      EXPECT_TRUE(st.error().SameAs(ErrTimeout()));
    }
    // The fake never reports connected in this test, so the single disconnect of the time-out case
    // is the forced one.
    EXPECT_EQ(m.lib->disconnects, tc.disconnects);
    EXPECT_EQ(ConnectStatusOf(*m.client), kStatusDisconnected);
    // Both events are fired together and may arrive in either order; neither may reach a handler.
    m.lib->FireConnect();
    m.lib->FireLost();
    EXPECT_FALSE(WaitUntil([&] { return !calls.Get().empty(); }, 200ms));

    // The next attempt lifts the mark. Exactly one C then shows that the ignored events were
    // dropped and not stored for later.
    m.lib->nextConnect = accepted;
    ASSERT_TRUE(m.client->Connect());
    m.lib->FireConnect();
    ASSERT_TRUE(WaitUntil([&] { return calls.Get() == "C"; }));
  }
}

TEST(IvrelClient, ReconnectForcesTheLibrarysConnectionLossAndNothingElse) {
  auto m = make();
  m.client->Reconnect();
  EXPECT_EQ(m.lib->forced, 1);
  // Nothing was connected and the fake raises no event, so the status shows that Reconnect itself
  // does not touch it.
  EXPECT_EQ(ConnectStatusOf(*m.client), kStatusDisconnected);
}

TEST(IvrelClient, DisconnectErrorsDuringConnectAreLoggedAndIgnored) {
  // Started before the client is made and under the name of the logger given to it, so that no
  // record is missed.
  fg::testing::LogCapture logs("fg-ivrel-test");
  auto m = make(nullptr, {}, [](ConnectionInput& i) { i.Logger = &logging::GetLogger("fg-ivrel-test"); });
  // The connection is not open, so Connect does not stop early; it tries to disconnect first, gets
  // the error and carries on.
  m.lib->connected = true;  // reconnecting: the library refuses to disconnect
  m.lib->disconnectResult = Fail("disconnect: a connection change is under way");
  ASSERT_TRUE(m.client->Connect());
  EXPECT_EQ(m.lib->disconnects, 1);
  EXPECT_TRUE(logs.Contains(
      R"(Received error while disconnecting	{"errorString": "disconnect: a connection change is under way"})"))
      << ::testing::PrintToString(logs.Messages());
  // Debug records stay behind the trace switch.
  for (const auto& line : logs.Messages()) EXPECT_EQ(line.find("New MQTT connection attempt"), std::string::npos);
}

TEST(IvrelClient, ChecksTheSubscribeAcknowledgement) {
  struct Case {
    std::string name;
    std::function<TokenPtr()> token;
    std::string error;  // empty: success
  };
  // Returns a factory and not a token, so the token is built when the client subscribes. The
  // results are captured by value and outlive the call that listed them.
  auto suback = [](std::map<std::string, uint8_t> r) {
    return [r] {
      auto t = std::make_shared<Token>(TokenKind::Subscribe);
      t->SetResults(r);
      t->Complete();
      return t;
    };
  };
  const std::vector<Case> cases = {
      {"QoS 0", suback({{"t/1", 0}}), ""},
      {"QoS 1 for QoS 0", suback({{"t/1", 1}}), ""},
      {"QoS 2", suback({{"t/1", 2}}), "subscription acknowledgement contains unsupported QoS 2 mode"},
      {"failure", suback({{"t/1", 0x80}}), "subscription acknowledgement contains MQTT failure code"},
      {"undefined", suback({{"t/1", 0x3c}}), "subscription acknowledgement contains undefined result: 0x3C"},
      {"no result", suback({}), "subscription acknowledgement does not contain any result"},
      {"other topic", suback({{"t/2", 0}}), "subscription acknowledgement does not contain topic result"},
      {"not a subscribe token", [] { return done(TokenKind::Publish); },
       "could not parse subscribe token: *client.PublishToken"},
      {"token error", [] { return done(TokenKind::Subscribe, Error("subscribe: not connected")); },
       "subscribe: not connected"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto m = make();
    m.lib->nextOperation = tc.token;
    // Asks for QoS 0 on "t/1" each time. A grant of 1 is accepted although it is higher, 2 is not
    // supported, and a result for "t/2" does not count as an answer.
    auto st = m.client->Subscribe("t/1", 0, nullptr);
    // Should a case succeed against expectation, the empty text is compared with the expected
    // error and the check fails without reading an error that is not there.
    if (tc.error.empty()) EXPECT_TRUE(st) << st.error().Message();
    else EXPECT_EQ(st ? "" : st.error().Message(), tc.error);
  }
}

// Acknowledgements that never come: every operation gives up after MQTTOperationTimeout.
TEST(IvrelClient, OperationsTimeOutWithErrTimeout) {
  auto m = make(nullptr, {}, [](ConnectionInput& i) { i.MQTTOperationTimeout = 1; });
  // Never completed, so each wait runs its full time. One kind serves all three operations because
  // the time-out comes before the kind is looked at.
  m.lib->nextOperation = [] { return std::make_shared<Token>(TokenKind::Subscribe); };
  std::vector<std::pair<std::string, std::function<Status()>>> ops = {
      {"subscribe", [&] { return m.client->Subscribe("t", 1, nullptr); }},
      {"publish", [&] { return m.client->Publish("t", "x", 1); }},
      {"unsubscribe", [&] { return m.client->Unsubscribe("t"); }},
  };
  for (auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    auto start = std::chrono::steady_clock::now();
    auto st = op();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "operation timed out");
    EXPECT_TRUE(st.error().SameAs(ErrTimeout()));
    EXPECT_TRUE(st.error().Is(kErrTimeout));
    // Slightly under the configured second, to allow for timer inaccuracy while still proving that
    // the client really waited.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  }
}

TEST(IvrelClient, DeliversMessagesToTheCallback) {
  auto m = make();
  m.lib->nextOperation = [] {
    auto t = std::make_shared<Token>(TokenKind::Subscribe);
    // The result is keyed by the subscribed filter with its wildcard, not by the topic of a later
    // message.
    t->SetResults({{"t/#", 1}});
    t->Complete();
    return t;
  };
  std::string seen;
  ASSERT_TRUE(m.client->Subscribe("t/#", 1, [&](std::string_view topic, std::string_view payload) -> Status {
    seen = std::string(topic) + "=" + std::string(payload);
    // A failing callback must not disturb the delivery; the handler call below simply returns.
    return Fail("ignored");
  }));
  ASSERT_TRUE(m.lib->handler);
  // The explicit length keeps the zero byte: without it the string would end after p. The expected
  // text has 7 bytes, 4 for "t/a=" and 3 for the payload.
  m.lib->handler(cloudmqtt::connection::Message{"t/a", std::string("p\0q", 3)});
  EXPECT_EQ(seen, std::string("t/a=p\0q", 7));
}

}  // namespace
}  // namespace fg::cloudmqtt
