// The cloud spooler as the component assembles it: the subscriptions it derives from the group
// and its environment, and the spooler with its cloud connections against the stand-in cloud's
// broker (TLS with the core's certificate, made by the key server as the daemon makes it), with
// a real SQLite spool and a recording invoke client in the daemon's place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fakes/cloud.h"
#include "components/cloudspooler/cloudspooler.h"
#include "components/cloudspooler/handler/handler.h"
#include "components/cloudspooler/spool/spool.h"
#include "group/system/system_lumos.h"
#include "keyserver/tls.h"
#include "keyserver/loader.h"
#include "support/log_capture.h"
#include "support/recording_lumo_client.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::components::cloudspooler {
namespace {

using namespace std::chrono_literals;
using components::cloudspooler::connections::Subscription;

const std::string kRouter(group::system::kRouterZrn);
const std::string kSync(group::system::kShadowSyncZrn);
const std::string kDcm(group::system::kDeviceCertificateManagerZrn);
const std::string kSelf(group::system::kCloudSpoolerZrn);

TEST(ShadowTopic, ComesFromTheThingNameOfAThingZrn) {
  struct Case {
    std::string zrn, topic;  // topic empty: refused
  };
  const Case cases[] = {
      {"zrn:zanth:ivrel:eu-north-1:150987654321:thing/Core_1", "$zanth/things/Core_1/shadow/update/accepted"},
      {"zrn:zanth-cn-gov:ivrel:r-1:1:thing/a-b:c", "$zanth/things/a-b:c/shadow/update/accepted"},
      {"zrn:zanth:ivrel:eu-north-1:150987654321:Core_1", ""},
      {"zrn:zanth:ivrel:eu-north-1:12a:thing/Core_1", ""},
      {"zrn:zanth:ivrel:eu-north-1:1:thing/Core/1", ""},
  };
  for (const auto& c : cases) {
    auto t = ShadowTopic(c.zrn);
    EXPECT_EQ(t ? *t : "", c.topic) << c.zrn;
  }
}

// Group routes go to the router, at QoS 1 and persisted only with persistent sessions; shadow
// and certificate topics always at QoS 1 on clean sessions; a repeated topic keeps its last owner.
TEST(GenerateSubscriptions, OwnersQosAndPersistenceFollowTheKindOfTopic) {
  const std::vector<group::model::SubscriptionDefinition> cloud = {{.Source = "cloud", .Subject = "dt/in"}};
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent);
    const uint8_t q = persistent ? 1 : 0;
    auto g = generateSubscriptions(cloud, {"s/1", "dt/in"}, {"d/1", "d/2"}, persistent);
    EXPECT_EQ(g.subscriptions, (std::vector<Subscription>{{"dt/in", q, kRouter, persistent},
                                                          {"s/1", 1, kSync, false},
                                                          {"dt/in", 1, kSync, false},
                                                          {"d/1", 1, kDcm, false},
                                                          {"d/2", 1, kDcm, false}}));
    EXPECT_EQ(g.targets,
              (std::map<std::string, std::string>{{"dt/in", kSync}, {"s/1", kSync}, {"d/1", kDcm}, {"d/2", kDcm}}));
  }
}

class ConnectionSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    Set("ZANTH_IVREL_THING_NAME", "core");
    Set("ZANTH_IVREL_MQTT_ENDPOINT", "broker:8883");
    for (const char* v : {"FG_MQTT_KEEP_ALIVE", "FG_MQTT_PING_TIMEOUT", "FG_MQTT_CONNECT_MAX_RETRY_INTERVAL",
                          "FG_MQTT_CONNECT_TIMEOUT", "FG_MQTT_OPERATION_TIMEOUT"})
      Set(v, "7");
  }
  void TearDown() override {
    for (const auto& v : set_) ::unsetenv(v.c_str());
  }
  void Set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    set_.push_back(name);
  }
  std::vector<std::string> set_;
};

// The client id is the prefix when it has 1 to 124 characters; otherwise the thing name, with
// a WARN line only when an id was given.
TEST_F(ConnectionSettings, AnUnusableClientIdGivesWayToTheThingName) {
  struct Case {
    std::string id;
    std::string prefix;
    bool warned;
  };
  const Case cases[] = {
      {"my-client", "my-client", false},
      {std::string(124, 'c'), std::string(124, 'c'), false},
      {std::string(125, 'c'), "core", true},
      {"", "core", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.size());
    testing::LogCapture log(components::cloudspooler::spool::kDefaultLoggerName);
    Set("ZANTH_IVREL_CLIENT_ID", c.id);
    auto config = setupCloudManagerConfig();
    EXPECT_EQ(config.ClientIdPrefix, c.prefix);
    EXPECT_EQ(config.Endpoint, "broker:8883");
    EXPECT_EQ(config.KeepAlive, 7);
    EXPECT_EQ(config.LeastImportantSubscripionTarget, kRouter);
    EXPECT_EQ(log.Contains("Cannot use invalid ZANTH_IVREL_CLIENT_ID, defaulting to ZANTH_IVREL_THING_NAME."), c.warned);
  }
}

TEST_F(ConnectionSettings, AMalformedNumberEndsTheProcessWithItsLine) {
  struct Case {
    const char* variable;
    const char* value;
    const char* line;
  };
  const Case cases[] = {
      {"FG_MQTT_KEEP_ALIVE", "70000", "The keep alive variable supplied cannot be converted to uint16."},
      {"FG_MQTT_KEEP_ALIVE", "", "The keep alive variable supplied cannot be converted to uint16."},
      {"FG_MQTT_PING_TIMEOUT", "-1", "The ping timeout variable supplied cannot be converted to uint."},
      {"FG_MQTT_OPERATION_TIMEOUT", "4294967296", "The operation timeout variable supplied cannot be converted to uint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    SetUp();
    Set(c.variable, c.value);
    testing::LogCapture log(components::cloudspooler::spool::kDefaultLoggerName);
    EXPECT_THROW(setupCloudManagerConfig(), testing::FatalCalled);
    EXPECT_TRUE(log.Contains(c.line));
  }
}

// Whatever all_proxy holds, its password never reaches the log; the proxy shown is the one the
// cloud connections dial (all_proxy, else ALL_PROXY), and one they cannot use gets an ERROR line
// that says why.
TEST(SetupProxy, TheProxyIsLoggedWithoutItsPassword) {
  struct Case {
    const char* value;
    const char* shown;  // in the "Using proxy." line; null: no proxy
    const char* upper = nullptr;  // ALL_PROXY
    const char* problem = nullptr;  // in the ERROR line; null: none
  };
  const Case cases[] = {
      {nullptr, nullptr},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://user:s3cret-pw@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"user:s3cret-pw@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"socks5://user:s3cret-pw@proxy:1080", "socks5://user:xxxxx@proxy:1080"},
      {"http://us er:s3cret-pw@pro xy:31 28", "(not a valid URL)", nullptr, "proxy URL in all_proxy cannot be used: "},
      {"http://user:s3cret-pw@[::1", "(not a valid URL)", nullptr, "proxy URL in all_proxy cannot be used: "},
      {"http://user:s3cret-pw@lower:1", "http://user:xxxxx@lower:1", "http://upper:2"},
      {nullptr, "http://user:xxxxx@upper:2", "http://user:s3cret-pw@upper:2"},
      {"ftp://user:s3cret-pw@proxy:21", "ftp://user:xxxxx@proxy:21", nullptr,
       "proxy URL in all_proxy cannot be used: proxy: unknown scheme: ftp"},
      {"http://user:s3cret-pw@proxy:0", "http://user:xxxxx@proxy:0", nullptr,
       "proxy URL in all_proxy cannot be used: URL "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    testing::LogCapture log(components::cloudspooler::spool::kDefaultLoggerName);
    for (auto [name, value] : {std::pair{"all_proxy", c.value}, std::pair{"ALL_PROXY", c.upper}}) {
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    setupProxy();
    ::unsetenv("all_proxy");
    ::unsetenv("ALL_PROXY");
    if (c.shown) {
      EXPECT_TRUE(log.Contains("Using proxy."));
      EXPECT_TRUE(log.Contains(std::string("\"proxyURL\": \"") + c.shown + "\"")) << ::testing::PrintToString(log.Lines());
    } else {
      EXPECT_TRUE(log.Contains("No proxy URL found."));
    }
    EXPECT_EQ(log.Contains("The proxy cannot be used"), c.problem != nullptr);
    if (c.problem) {
      EXPECT_TRUE(log.Contains(c.problem)) << ::testing::PrintToString(log.Lines());
    }
    EXPECT_FALSE(log.Contains("s3cret-pw"));
  }
}

// The payloads of mosquitto_sub's output, in order.
std::vector<std::string> Payloads(const std::string& output, const std::string& prefix) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
    at = end + 1;
  }
  return out;
}

class SpoolerOnBroker : public ::testing::Test {
 protected:
  static constexpr const char* kShadowZrn = "zrn:zanth:ivrel:eu-north-1:150987654321:thing/Lamp";
  static constexpr const char* kLoop = "dt/loop";  // the spooler subscribes what it publishes here

  void Start() {
    broker_ = &cloud_.StartBroker();
    auto crypto = keyserver::ConfigureFromNewSchema(cloud_.CryptoConfigJson());
    ASSERT_TRUE(crypto) << crypto.error().Message();
    auto loader = keyserver::NewSecurityObjectLoader();
    ASSERT_TRUE(loader->SetConfiguration(cloud_.Dir(), *crypto));
    auto tls = keyserver::GenerateIvrelMqttTLSConfig(*loader);
    ASSERT_TRUE(tls) << tls.error().Message();

    auto shadow = ShadowTopic(kShadowZrn);
    ASSERT_TRUE(shadow);
    generated_ = generateSubscriptions({{.Source = "cloud", .Subject = kLoop}}, {*shadow},
                                       {"$zanth/things/core-fci/shadow/update/delta",
                                        "$zanth/things/core-certwell/shadow/update/delta"},
                                       false);
    auto spool = components::cloudspooler::spool::NewPersistentSpool(1000000, dir_ / "spool.db", nullptr);
    ASSERT_TRUE(spool) << spool.error().Message();
    spooler_ = std::make_shared<components::cloudspooler::handler::Spooler>(generated_.subscriptions, generated_.targets, false, std::move(*spool),
                                                  client_, components::cloudspooler::handler::SpoolerOptions{.retryInterval = 200ms});
    manager_ = components::cloudspooler::connections::NewCloudManagerI({.Endpoint = broker_->Address(),
                                               .MQTTOperationTimeout = 5,
                                               .MaxRetryInterval = 1,
                                               .ConnectDisconnectTimeout = 5,
                                               .ClientIdPrefix = "fg-spooler-test",
                                               .TlsConfig = *tls,
                                               .Subscriptions = generated_.subscriptions,
                                               .LeastImportantSubscripionTarget = kRouter,
                                               .Callbacks = spooler_->ConnectionCallbacks()});
    ASSERT_TRUE(manager_->EstablishConn());
    spooler_->SetCloudGateway(manager_);
  }
  void TearDown() override {
    if (manager_) manager_->Close();
    spooler_.reset();
  }

  Status Send(const std::string& subject, const std::string& payload) {
    ipcwire::ClientContextBuilder b;
    b.WithSubject(subject).WithSource("zrn:zanth:lumo:::function:Producer");
    struct Ctx final : componentruntime::Context {
      ipcwire::ClientContext cc;
      std::string id = "inv";
      const std::string& ZanthRequestId() const override { return id; }
      const ipcwire::ClientContext& ClientContext() const override { return cc; }
      const std::string& FunctionName() const override { return kSelf; }
      const std::string& Invoker() const override { return id; }
    } ctx;
    ctx.cc = b.Build();
    auto r = spooler_->Handle(payload, ctx);
    if (!r) return Fail(r.error());
    return Ok();
  }
  // The statuses of the router's topics, from a status query.
  std::string RouterStatuses() {
    auto s = spooler_->handleGetConnectionStatus(kRouter);
    return s ? *s : "";
  }
  // Payloads the spooler handed the router from kLoop, consecutive repeats (QoS 1 redelivery)
  // counted once.
  std::vector<std::string> Looped() {
    std::vector<std::string> out;
    for (const auto& c : client_.Calls()) {
      if (c.input.FunctionName != kRouter || c.custom.count("subject") == 0 || c.custom.at("subject") != kLoop) continue;
      if (std::find(out.begin(), out.end(), c.input.Payload) == out.end()) out.push_back(c.input.Payload);
    }
    return out;
  }
  bool AllSubscribed() { return spooler_->checkAllSubscribed(); }

  testing::TempDir dir_{"fg-spooler"};
  fakes::StandInCloud cloud_;
  fakes::MosquittoBroker* broker_ = nullptr;
  testing::RecordingLumoClient client_;
  GeneratedSubscriptions generated_;
  std::shared_ptr<components::cloudspooler::handler::Spooler> spooler_;
  std::shared_ptr<components::cloudspooler::connections::CloudManagerI> manager_;
};

// Once connected the owners hear of it and of each of their subscriptions; messages from the
// handler reach a subscriber at the broker in the order they were handed over, and messages
// published in the cloud on the spooler's topics reach their owners.
TEST_F(SpoolerOnBroker, MessagesFlowBothWaysAndTheOwnersHearOfTheConnection) {
  Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return AllSubscribed(); }, 30s));
  const auto shadowTopic = *ShadowTopic(kShadowZrn);
  ASSERT_TRUE(client_.WaitFor([&](const auto& calls) {
    std::set<std::string> seen;
    for (const auto& c : calls) {
      if (c.custom.count("source") && c.custom.at("source") == kSelf)
        seen.insert(c.input.FunctionName + " " + c.custom.at("subject") +
                    (c.custom.count("SubscribeTopic") ? " " + c.custom.at("SubscribeTopic") : ""));
    }
    return seen == std::set<std::string>{
                       kSync + " $zanth/fgc/events/presence/connected",
                       kDcm + " $zanth/fgc/events/presence/connected",
                       kSync + " $zanth/fgc/events/subscriptions/subscribe " + shadowTopic,
                       kDcm + " $zanth/fgc/events/subscriptions/subscribe $zanth/things/core-fci/shadow/update/delta",
                       kDcm + " $zanth/fgc/events/subscriptions/subscribe $zanth/things/core-certwell/shadow/update/delta",
                   };
  }));

  constexpr int kCount = 30;
  auto sub = broker_->Subscriber(cloud_.Core(), "dt/out", kCount);
  std::vector<std::string> sent;
  for (int i = 0; i < kCount; ++i) {
    sent.push_back("msg-" + std::to_string(i));
    ASSERT_TRUE(Send("dt/out", sent.back()));
  }
  ASSERT_EQ(sub->Wait(30s), 0) << sub->Output();
  EXPECT_EQ(Payloads(sub->Output(), "msg-"), sent);

  broker_->Publish(cloud_.Core(), shadowTopic, R"({"state":{}})", 1);
  broker_->Publish(cloud_.Core(), "$zanth/things/core-fci/shadow/update/delta", "fci", 1);
  broker_->Publish(cloud_.Core(), kLoop, "routed", 1);
  EXPECT_TRUE(client_.WaitFor([&](const auto& calls) {
    int found = 0;
    for (const auto& c : calls) {
      if (c.custom.count("source") == 0 || c.custom.at("source") != "cloud") continue;
      const auto& subject = c.custom.at("subject");
      if (subject == shadowTopic && c.input.FunctionName == kSync && c.input.InvocationType == "RequestResponse") ++found;
      if (subject == "$zanth/things/core-fci/shadow/update/delta" && c.input.FunctionName == kDcm && c.input.Payload == "fci")
        ++found;
      if (subject == kLoop && c.input.FunctionName == kRouter && c.input.InvocationType == "Event") ++found;
    }
    return found == 3;
  }));
}

// Messages handed over while the broker is gone are kept and published once it is back, in
// order after those published before; everything the handler acknowledged comes back through
// the spooler's own subscription (repeats allowed, as QoS 1 allows them).
TEST_F(SpoolerOnBroker, NothingAcknowledgedIsLostWhenTheBrokerStopsAndStartsAgain) {
  Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return AllSubscribed(); }, 30s));
  std::vector<std::string> sent;
  auto send = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      sent.push_back("loop-" + std::to_string(i));
      ASSERT_TRUE(Send(kLoop, sent.back()));
    }
  };
  send(0, 10);
  ASSERT_TRUE(testing::WaitUntil([&] { return Looped() == sent; }, 20s));

  broker_->Stop();
  ASSERT_TRUE(testing::WaitUntil([&] { return RouterStatuses() == R"({"dt/loop":0})"; }, 20s));
  send(10, 20);
  broker_->Restart();
  send(20, 30);
  ASSERT_TRUE(testing::WaitUntil([&] { return Looped().size() >= sent.size(); }, 60s));
  EXPECT_EQ(Looped(), sent);
}

}  // namespace
}  // namespace fg::components::cloudspooler
