// The pool over the cloud MQTT client against the stand-in cloud's broker, with the core's TLS
// configuration made by the key server as the daemon makes it: an ACL that refuses one of two
// topics and later grants it, and a broker killed and started again on its port. Retries are
// short (MaxRetryInterval 1 s makes every subscribe pause zero and the ticker 1 s), on the real
// clock.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloudmqtt/pool/pool.h"
#include "fakes/cloud.h"
#include "keyserver/tls.h"
#include "keyserver/loader.h"
#include "logging/logging.h"
#include "support/log_capture.h"
#include "support/waiting.h"

namespace fg::cloudmqtt::pool {
namespace {

using namespace std::chrono_literals;
using fg::testing::WaitUntil;

constexpr std::string_view kLogger = "smqtt-pool-broker-test";
constexpr const char* kClientId = "fg-pool-broker";
const std::string kGranted = "fg/granted/t";
const std::string kRefused = "fg/refused/t";
// The core (CN fg-core-1) may use fg/granted/# only; widened, everyone may use everything
// besides (a change the broker makes without disconnecting anyone); or all of fg/#.
constexpr const char* kNarrowAcl = "user fg-core-1\ntopic readwrite fg/granted/#\n";
constexpr const char* kWidenedAcl = "user fg-core-1\ntopic readwrite fg/granted/#\npattern readwrite #\n";
constexpr const char* kWideAcl = "user fg-core-1\ntopic readwrite fg/#\n";
constexpr const char* kRefusal = "subscription acknowledgement contains MQTT failure code";

// What the pool's callbacks saw, in order ("connect", "disconnect", "subscribed <topic>",
// "error <topic>: <message>"), and the messages per topic.
class Seen {
 public:
  void Add(std::string event) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(event));
  }
  void Message(const std::string& topic, std::string_view payload) {
    std::lock_guard l(mu_);
    messages_[topic].emplace_back(payload);
  }
  std::vector<std::string> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  std::vector<std::string> Messages(const std::string& topic) {
    std::lock_guard l(mu_);
    return messages_[topic];
  }
  size_t Count(const std::string& event) {
    auto e = Events();
    return std::count(e.begin(), e.end(), event);
  }
  // The connection events alone.
  std::vector<std::string> Connections() {
    std::vector<std::string> out;
    for (auto& e : Events()) {
      if (e == "connect" || e == "disconnect") out.push_back(std::move(e));
    }
    return out;
  }
  // Whether the current connection (after the last "connect", with no "disconnect" since) has
  // every topic subscribed.
  bool AllSubscribed(const std::vector<std::string>& topics) {
    auto e = Events();
    auto last = std::find(e.rbegin(), e.rend(), "connect");
    if (last == e.rend()) return false;
    std::vector<std::string> since(last.base(), e.end());
    if (std::find(since.begin(), since.end(), "disconnect") != since.end()) return false;
    return std::all_of(topics.begin(), topics.end(), [&](const std::string& t) {
      return std::find(since.begin(), since.end(), "subscribed " + t) != since.end();
    });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
  std::map<std::string, std::vector<std::string>> messages_;
};

// "connect", "disconnect", "connect", ... : the connection events strictly alternate.
void ExpectAlternating(const std::vector<std::string>& connections) {
  for (size_t i = 0; i < connections.size(); ++i) {
    EXPECT_EQ(connections[i], i % 2 == 0 ? "connect" : "disconnect") << "at " << i;
  }
}

class PoolOnBroker : public fg::testing::LoggingTest {
 protected:
  void SetUp() override { capture_ = &CaptureLogger(kLogger); }
  void TearDown() override {
    if (pool_) pool_->Close();
    pool_.reset();
    LoggingTest::TearDown();
  }

  // The pool over both topics, started.
  void StartPool() {
    auto config = keyserver::ConfigureFromNewSchema(cloud_.CryptoConfigJson());
    ASSERT_TRUE(config) << config.error().Message();
    auto loader = keyserver::NewSecurityObjectLoader();
    auto set = loader->SetConfiguration(cloud_.Dir(), *config);
    ASSERT_TRUE(set) << set.error().Message();
    auto tls = keyserver::GenerateIvrelMqttTLSConfig(*loader);
    ASSERT_TRUE(tls) << tls.error().Message();

    auto adapter = std::make_shared<PerTopicSubscriptionCallbackAdapter>();
    for (const auto& topic : {kGranted, kRefused}) {
      adapter->PerTopicCallback[topic] = [this, topic](std::string_view, std::string_view payload) -> Status {
        seen_.Message(topic, payload);
        return Ok();
      };
      adapter->PerTopicQos[topic] = 1;
    }
    SubscriptionPoolBuilder b(broker_->Address(), *tls, adapter, logging::GetLogger(kLogger));
    b.WithConfigOverrides(MQTTConfigOverrides{.ConnectDisconnectTimeout = 5,
                                              .MQTTOperationTimeout = 5,
                                              .MaxRetryInterval = 1,
                                              .ClientId = kClientId})
        .WithConnectionCallback(MQTTConnectionCallBacks{
            .OnConnect = [this] { seen_.Add("connect"); },
            .OnDisconnect = [this](const Error&) { seen_.Add("disconnect"); },
            .OnSubscribe = [this](const std::string& t) { seen_.Add("subscribed " + t); },
            .OnSubscribeError = [this](const std::string& t,
                                       const Error& e) { seen_.Add("error " + t + ": " + e.Message()); },
        });
    auto built = b.Build();
    ASSERT_TRUE(built) << built.error().Message();
    pool_ = std::move(*built);
    auto st = pool_->ConnectAndSubscribe();
    ASSERT_TRUE(st) << st.error().Message();
  }

  // A message from mosquitto_pub (with the core's certificate) reaches the topic's callback.
  void ExpectDelivered(const std::string& topic, const std::string& payload) {
    broker_->Publish(cloud_.Core(), topic, payload, 1);
    EXPECT_TRUE(WaitUntil(
        [&] {
          auto got = seen_.Messages(topic);
          return std::find(got.begin(), got.end(), payload) != got.end();
        },
        10s))
        << topic << " did not get " << payload;
  }

  fakes::StandInCloud cloud_;
  fakes::MosquittoBroker* broker_ = nullptr;
  fg::testing::LogCapture* capture_ = nullptr;
  Seen seen_;
  std::unique_ptr<IvrelMQTTSubscriptionPool> pool_;
};

// The broker refuses one topic with 0x80: the granted one is subscribed, the refused one fails
// five times in each of two passes, then the pool makes the client reconnect and starts over.
// Once the ACL grants the topic, the pool's own retries subscribe it (the broker keeps the
// connection over the change): a connection ends up with both subscribed.
TEST_F(PoolOnBroker, ARefusedTopicIsRetriedAcrossReconnectionsUntilTheAclGrantsIt) {
  broker_ = &cloud_.StartBroker(kNarrowAcl);
  StartPool();
  ASSERT_TRUE(WaitUntil([&] { return seen_.Count("connect") >= 2; }, 30s)) << fmt::format("{}", seen_.Events());

  const std::string refusal = "error " + kRefused + ": " + kRefusal;
  std::vector<std::string> firstConnection{"connect", "subscribed " + kGranted};
  firstConnection.insert(firstConnection.end(), 10, refusal);
  firstConnection.push_back("disconnect");
  auto events = seen_.Events();
  ASSERT_GE(events.size(), firstConnection.size());
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + firstConnection.size()), firstConnection);
  EXPECT_TRUE(capture_->appender().WaitFor("Client will disconnect, reconnect, and resubscribe", 10s));
  // The forced reconnection is a new connection at the broker, under the same client id.
  EXPECT_TRUE(WaitUntil([&] {
    const auto log = broker_->Output();
    size_t n = 0;
    for (size_t at = 0; (at = log.find(std::string("as ") + kClientId + " (", at)) != std::string::npos; ++at) ++n;
    return n >= 2;
  }));
  ExpectDelivered(kGranted, "granted while the other is refused");

  const auto logFrom = broker_->Output().size();
  broker_->SetAcl(kWidenedAcl);
  ASSERT_TRUE(WaitUntil([&] { return seen_.AllSubscribed({kGranted, kRefused}); }, 30s))
      << fmt::format("{}", seen_.Events());
  EXPECT_EQ(broker_->Output().find("disconnected by administrative action", logFrom), std::string::npos);
  ExpectDelivered(kRefused, "granted at last");
  ExpectAlternating(seen_.Connections());
}

// The broker is killed and started again on its port, twice: the disconnect and connect
// callbacks alternate, and after each start the pool has subscribed both topics again, so a
// message published then reaches the topic's callback.
TEST_F(PoolOnBroker, AfterABrokerRestartThePoolResubscribesAndMessagesArriveAgain) {
  broker_ = &cloud_.StartBroker(kWideAcl);
  StartPool();
  ASSERT_TRUE(WaitUntil([&] { return seen_.AllSubscribed({kGranted, kRefused}); }, 20s))
      << fmt::format("{}", seen_.Events());
  ExpectDelivered(kGranted, "before");

  const auto port = broker_->Port();
  for (size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const auto pid = broker_->Pid();
    broker_->Kill();
    ASSERT_TRUE(WaitUntil([&] { return seen_.Count("disconnect") == round; }, 10s));
    broker_->Restart();
    EXPECT_EQ(broker_->Port(), port);
    EXPECT_NE(broker_->Pid(), pid);
    ASSERT_TRUE(WaitUntil([&] { return seen_.Count("connect") == round + 1 && seen_.AllSubscribed({kGranted, kRefused}); },
                          20s))
        << fmt::format("{}", seen_.Events());
    ExpectDelivered(kGranted, fmt::format("after restart {}", round));
  }
  EXPECT_EQ(seen_.Connections(), (std::vector<std::string>{"connect", "disconnect", "connect", "disconnect", "connect"}));
  EXPECT_EQ(seen_.Messages(kGranted), (std::vector<std::string>{"before", "after restart 1", "after restart 2"}));
}

}  // namespace
}  // namespace fg::cloudmqtt::pool
