// The daemon's system shadows against the stand-in cloud's broker, over the core's certificate
// as the daemon's key server presents it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/systemshadows/systemshadows.h"
#include "fakes/cloud.h"
#include "httpclient/httpclient.h"
#include "keyserver/tls.h"
#include "keyserver/loader.h"
#include "support/log_capture.h"
#include "support/waiting.h"

namespace fg::daemon::systemshadows {
namespace {

using namespace std::chrono_literals;
using fg::testing::WaitUntil;

constexpr const char* kCoreZrn = "zrn:zanth:ivrel:us-east-1:150987654321:thing/fg-core-1";
constexpr const char* kAcl = "user fg-core-1\ntopic readwrite $zanth/#\n";

// What the handlers got: "<topic> <payload>" per message.
class Received {
 public:
  cloudmqtt::MessageCallback Handler() {
    return [this](std::string_view topic, std::string_view payload) -> Status {
      std::lock_guard l(mu_);
      got_.push_back(std::string(topic) + " " + std::string(payload));
      return Ok();
    };
  }
  std::vector<std::string> Got() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
};

// The broker's log lines that contain every one of the needles.
std::vector<std::string> brokerLines(const fakes::MosquittoBroker& broker, const std::vector<std::string>& needles) {
  std::vector<std::string> out;
  std::istringstream in(broker.Output());
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& n : needles) all = all && line.find(n) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

class SystemShadows : public fg::testing::LoggingTest {
 protected:
  void SetUp() override {
    log_ = &CaptureLogger("runtime");
    auto doc = keyserver::ConfigureFromNewSchema(cloud_.CryptoConfigJson());
    ASSERT_TRUE(doc) << doc.error().Message();
    ASSERT_TRUE(loader_->SetConfiguration(cloud_.Dir(), *doc));
  }

  ShadowManagerDeps Deps(const std::string& endpoint) {
    return {.ThingZrn = kCoreZrn,
            .IvrelMQTTEndpoint = endpoint,
            .MaxConnectionRetryInterval = 1,
            .GenerateTlsConfig = [this] { return keyserver::GenerateIvrelMqttTLSConfig(*loader_); },
            .SharedClient = shared_};
  }

  fakes::StandInCloud cloud_;
  std::shared_ptr<keyserver::KeysteadSecurityObjectLoader> loader_ = keyserver::NewSecurityObjectLoader();
  std::shared_ptr<cloudmqtt::SharedCloudClient> shared_ = std::make_shared<cloudmqtt::SharedCloudClient>();
  testing::LogCapture* log_ = nullptr;
};

TEST(SystemShadowTopics, OnlyTopicsWithAHandlerAndTheLaterShadowOfANameWins) {
  auto h = [](std::string_view, std::string_view) -> Status { return Ok(); };
  auto table = constructSubscriptions({{.ShadowName = "core-fda", .GetAcceptedHandler = h, .DeltaHandler = h},
                                       {.ShadowName = "core-fcf", .GetRejectedHandler = h}});
  EXPECT_EQ(table->TopicNames().size(), 3u);
  EXPECT_TRUE(table->CallbackFuncByTopic("$zanth/things/core-fda/shadow/get/accepted"));
  EXPECT_TRUE(table->CallbackFuncByTopic("$zanth/things/core-fda/shadow/update/delta"));
  EXPECT_FALSE(table->CallbackFuncByTopic("$zanth/things/core-fda/shadow/get/rejected"));
  EXPECT_EQ(table->CallbackFuncByTopic("$zanth/things/core-fcf/shadow/get/rejected")->Qos, 0);

  int second = 0;
  auto counted = [&](std::string_view, std::string_view) -> Status { ++second; return Ok(); };
  auto same = constructSubscriptions({{.ShadowName = "x", .DeltaHandler = h}, {.ShadowName = "x", .DeltaHandler = counted}});
  ASSERT_EQ(same->TopicNames().size(), 1u);
  (void)same->CallbackFuncByTopic(DeltaTopic("x"))->Callback("t", "p");
  EXPECT_EQ(second, 1);
}

// Each subscribed get-accepted topic asks once for its document (an empty QoS 1 publish on the
// get topic), on every connection; documents on the subscribed topics reach their handlers; the
// shared client is the connection's.
TEST_F(SystemShadows, SubscribeAskForTheDocumentsAndDeliverThemAfterEveryConnection) {
  auto& broker = cloud_.StartBroker(kAcl);
  Received fda, fcf;
  auto made = New(std::vector<TrackedShadowConfig>{
                      {.ShadowName = "fg-core-1-fda", .GetAcceptedHandler = fda.Handler(), .DeltaHandler = fda.Handler()},
                      {.ShadowName = "fg-core-1-fcf",
                       .GetAcceptedHandler = fcf.Handler(),
                       .DeltaHandler = fcf.Handler(),
                       .GetRejectedHandler = fcf.Handler()}},
                  Deps(broker.Address()));
  ASSERT_TRUE(made) << made.error().Message();
  auto& manager = **made;
  EXPECT_EQ(manager.ClientId(), "fg-core-1");
  EXPECT_EQ(shared_->Get(), manager.Pool().Connection());
  ASSERT_TRUE(log_->appender().WaitFor("All topics subscribed.", 20s));
  EXPECT_TRUE(log_->Contains("Daemon connected to cloud."));

  const std::vector<std::string> asked{"Received PUBLISH from fg-core-1 ", "q1", "/shadow/get'", "(0 bytes)"};
  ASSERT_TRUE(WaitUntil([&] { return brokerLines(broker, asked).size() == 2; }, 10s)) << broker.Output();
  EXPECT_EQ(brokerLines(broker, {"fg-core-1-fda/shadow/get'"}).size(), 1u);
  EXPECT_EQ(brokerLines(broker, {"fg-core-1-fcf/shadow/get'"}).size(), 1u);
  // Five topics with a handler, each at QoS 0. The broker's log is read as it comes: its last
  // subscription line may follow the subscription's acknowledgement here.
  const std::vector<std::string> subscribed{"$zanth/things/fg-core-1-f", "(QoS 0)"};
  (void)WaitUntil([&] { return brokerLines(broker, subscribed).size() >= 5; }, 10s);
  EXPECT_EQ(brokerLines(broker, subscribed).size(), 5u) << broker.Output();

  for (const std::string topic : {"get/accepted", "update/delta", "get/rejected"}) {
    broker.Publish(cloud_.Core(), "$zanth/things/fg-core-1-fda/shadow/" + topic, "fda " + topic, 1);
    broker.Publish(cloud_.Core(), "$zanth/things/fg-core-1-fcf/shadow/" + topic, "fcf " + topic, 1);
  }
  ASSERT_TRUE(WaitUntil([&] { return fcf.Got().size() == 3 && fda.Got().size() == 2; }, 10s));
  EXPECT_EQ(fda.Got(), (std::vector<std::string>{"$zanth/things/fg-core-1-fda/shadow/get/accepted fda get/accepted",
                                                 "$zanth/things/fg-core-1-fda/shadow/update/delta fda update/delta"}));
  EXPECT_EQ(fcf.Got().back(), "$zanth/things/fg-core-1-fcf/shadow/get/rejected fcf get/rejected");

  // A new connection asks again; the lost one is logged.
  broker.Restart();
  ASSERT_TRUE(WaitUntil([&] { return brokerLines(broker, asked).size() == 2; }, 30s)) << broker.Output();
  EXPECT_TRUE(log_->appender().WaitFor("Daemon disconnected from the cloud.", 10s));
  EXPECT_FALSE(log_->appender().Messages(logging::LogLevel::Warn).empty());
}

TEST_F(SystemShadows, TheClientIdIsTheConfiguredOneWhenValidElseTheThingName) {
  struct Case {
    std::string configured, want;
    bool warned;
  };
  const std::vector<Case> cases{{"", "fg-core-1", false},
                                {"my-client", "my-client", false},
                                {std::string(124, 'c'), std::string(124, 'c'), false},
                                {std::string(125, 'c'), "fg-core-1", true},
                                {"a\nb", "fg-core-1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.size());
    log_->appender().Clear();
    auto deps = Deps("127.0.0.1:1");
    deps.CoreClientId = c.configured;
    deps.ConnectPool = [](cloudmqtt::pool::SubscriptionPoolI&) { return Ok(); };
    auto made = New(std::vector<TrackedShadowConfig>{}, deps);
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_EQ((*made)->ClientId(), c.want);
    EXPECT_EQ((*made)->CoreName(), "fg-core-1");
    EXPECT_EQ(log_->Contains("Cannot use invalid coreClientId, so defaulting to coreName."), c.warned);
  }
}

TEST_F(SystemShadows, NewReportsWhatKeepsItFromConnecting) {
  const std::string zrn125 = "zrn:zanth:ivrel:us-east-1:150987654321:thing/" + std::string(125, 'n');
  struct Case {
    std::string name;
    std::function<void(ShadowManagerDeps&)> change;
    std::string want;
  };
  const std::vector<Case> cases{
      {"tls", [](auto& d) { d.GenerateTlsConfig = [] { return Result<std::shared_ptr<const httpclient::TlsConfig>>(Fail("no key")); }; },
       "Error occured while generating TLS config: no key"},
      {"zrn", [](auto& d) { d.ThingZrn = "thing/fg-core-1"; }, "invalid core thing zrn provided: thing/fg-core-1"},
      {"length", [&](auto& d) { d.ThingZrn = zrn125; }, "core name length has exceeded the limit length 124"},
      {"endpoint", [](auto& d) { d.IvrelMQTTEndpoint = ""; }, "Missing MQTT endpoint for ivrel subscription pool"},
      {"connect", [](auto& d) { d.ConnectPool = [](auto&) { return Status(Fail("no client")); }; }, "no client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto deps = Deps("127.0.0.1:1");
    deps.ConnectPool = [](cloudmqtt::pool::SubscriptionPoolI&) { return Ok(); };
    c.change(deps);
    auto made = New(std::vector<TrackedShadowConfig>{}, deps);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(), c.want);
  }
  auto none = New(std::nullopt, Deps("127.0.0.1:1"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "nil config passed to shadow manager");
  EXPECT_EQ(shared_->Get(), nullptr);
}

// The proxy the connection dials (all_proxy, else ALL_PROXY) is logged without its password; one
// that cannot be used gets an ERROR line saying why.
TEST_F(SystemShadows, TheProxyIsLoggedWithoutItsPassword) {
  struct Case {
    const char* lower;
    const char* upper;
    const char* line;
    const char* problem;  // null: no ERROR line
  } cases[] = {
      {"http://user:pr0xy-pw@127.0.0.1:3128", "http://other:1",
       R"(Using proxy.	{"proxyURL": "http://user:xxxxx@127.0.0.1:3128"})", nullptr},
      {nullptr, "http://user:pr0xy-pw@127.0.0.1:3128", R"(Using proxy.	{"proxyURL": "http://user:xxxxx@127.0.0.1:3128"})",
       nullptr},
      {nullptr, nullptr, "No proxy URL found.", nullptr},
      {"https://user:pr0xy-pw@127.0.0.1:3128", nullptr,
       R"(Using proxy.	{"proxyURL": "https://user:xxxxx@127.0.0.1:3128"})",
       "proxy URL in all_proxy cannot be used: proxy: unknown scheme: https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto& log = CaptureLogger("runtime");
    for (auto [name, value] : {std::pair{"all_proxy", c.lower}, std::pair{"ALL_PROXY", c.upper}}) {
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    auto deps = Deps("127.0.0.1:1");
    deps.ConnectPool = [](cloudmqtt::pool::SubscriptionPoolI&) { return Ok(); };
    auto made = New(std::vector<TrackedShadowConfig>{}, deps);
    ::unsetenv("all_proxy");
    ::unsetenv("ALL_PROXY");
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_TRUE(log.Contains(c.line)) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Contains("The proxy cannot be used"), c.problem != nullptr);
    if (c.problem) {
      EXPECT_TRUE(log.Contains(c.problem)) << ::testing::PrintToString(log.Lines());
    }
    EXPECT_FALSE(log.Contains("pr0xy-pw"));
  }
}

}  // namespace
}  // namespace fg::daemon::systemshadows
