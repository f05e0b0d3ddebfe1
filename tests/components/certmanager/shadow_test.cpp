// The certificate shadow client against the stand-in cloud's shadow service, with the cloud
// spooler played by a recording invoke client.
#include "components/certmanager/cert_shadow.h"

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "components/certmanager/logger.h"
#include "fakes/cloud.h"
#include "keyserver/tls.h"
#include "keyserver/loader.h"
#include "support/log_capture.h"
#include "support/peer_text.h"
#include "support/recording_lumo_client.h"

namespace fg::components::certmanager {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSpoolerZrn = "zrn:zanth:lumo:::function:FGCloudSpooler:1";
constexpr const char* kFci = "core-1-fci";
constexpr const char* kCertwell = "core-1-certwell";
const std::string kFciDelta = "$zanth/things/core-1-fci/shadow/update/delta";
const std::string kCertwellDelta = "$zanth/things/core-1-certwell/shadow/update/delta";

class ShadowClientTest : public testing::LoggingTest {
 protected:
  void SetUp() override {
    log = &CaptureLogger(certmanager::kDefaultLoggerName);
    auto loader = keyserver::NewSecurityObjectLoader();
    auto doc = keyserver::ConfigureFromNewSchema(cloud.CryptoConfigJson());
    ASSERT_TRUE(doc && loader->SetConfiguration(cloud.Dir(), *doc));
    auto tls = keyserver::GenerateIvrelHttpTLSConfig(*loader);
    ASSERT_TRUE(tls);
    ShadowClientConfig c;
    c.ThingName = "core-1";
    c.Endpoint = cloud.HttpEndpoint();
    c.FunctionZrn = "zrn:zanth:lumo:::function:FGDeviceCertificateManager";
    c.CloudSpoolerZrn = kSpoolerZrn;
    c.OnNetworkReconnect = [this] {
      ++connects;
      return Ok();
    };
    c.OnReachbookVersionUpdate = [this]() -> Status {
      ++reachbookRenewals;
      if (renewalFails) return Fail("no certificate");
      return Ok();
    };
    c.OnCertwellVersionUpdate = [this]() -> Status {
      ++certwellRenewals;
      if (renewalFails) return Fail("no certificate");
      return Ok();
    };
    c.HttpClient = httpclient::GenerateHttpClient(*tls, 10s);
    c.LumoClient = &spooler;
    c.CheckRetryUnit = 1ms;
    client = std::make_unique<ShadowClient>(std::move(c));
  }

  // The spooler's reply to the status query; none: unreachable.
  void statuses(std::optional<std::string> reply) {
    spooler.SetAnswer([reply](const testing::RecordedInvoke& call) -> Result<componentruntime::InvokeOutput> {
      if (call.custom.at("subject") != kPresenceGetSubject) return componentruntime::InvokeOutput{};
      if (!reply) return Fail("dial unix ferngate_ipc.sock: connection refused");
      return componentruntime::InvokeOutput{"", *reply};
    });
  }
  std::vector<std::string> fetched() {
    std::vector<std::string> out;
    for (const auto& c : cloud.Shadow().Calls()) out.push_back(c.method + " " + c.thing);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> reports() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : spooler.Calls()) {
      if (c.custom.at("subject") == kPresenceGetSubject) continue;
      EXPECT_EQ(c.input.FunctionName, kSpoolerZrn);
      EXPECT_EQ(c.custom.at("source"), "zrn:zanth:lumo:::function:FGDeviceCertificateManager");
      out.emplace_back(c.custom.at("subject"), c.input.Payload);
    }
    return out;
  }

  size_t count(std::string_view text) const {
    size_t n = 0;
    for (const auto& m : log->Messages()) n += m.find(text) != std::string::npos;
    return n;
  }

  fakes::StandInCloud cloud;
  testing::RecordingLumoClient spooler;
  testing::LogCapture* log = nullptr;
  int connects = 0, reachbookRenewals = 0, certwellRenewals = 0;
  bool renewalFails = false;
  std::unique_ptr<ShadowClient> client;
};

TEST_F(ShadowClientTest, AtStartTheSpoolersStatusesDecideWhatIsChecked) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    int connects;
    std::vector<std::string> fetched;
    bool warned;
  };
  const Case cases[] = {
      {"spooler unreachable", std::nullopt, 1, {"GET core-1-certwell", "GET core-1-fci"}, true},
      {"a reply of null", "null", 1, {"GET core-1-certwell", "GET core-1-fci"}, true},
      {"a reply that is no table", "\x01garbage", 1, {"GET core-1-certwell", "GET core-1-fci"}, true},
      {"one topic down, one connected", R"({"a":0,"b":1})", 1, {}, false},
      {"the connectivity delta subscribed", "{\"" + kFciDelta + "\":2,\"other\":2}", 1, {"GET core-1-fci"}, false},
      {"all down", R"({"a":0})", 0, {}, false},
      {"an empty table", "{}", 0, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connects = 0;
    const size_t warnings = count("Unable to get connection state, assuming connected and subscribed");
    const size_t before = cloud.Shadow().Calls().size();
    statuses(c.reply);
    client->SyncConnectionStatusOnStart();
    EXPECT_EQ(connects, c.connects);
    auto all = fetched();
    std::vector<std::string> got(all.begin() + static_cast<long>(before), all.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.fetched);
    EXPECT_EQ(count("Unable to get connection state, assuming connected and subscribed") - warnings, c.warned ? 1u : 0u);
  }
}

TEST_F(ShadowClientTest, ANewVersionRenewsOnceAndIsReportedEveryTime) {
  statuses("{}");
  cloud.Shadow().Put(kCertwell, R"({"desired":{"version":"7"},"delta":{"version":"7"}})");
  client->onSubscribe(kCertwellDelta);
  EXPECT_EQ(certwellRenewals, 1);
  EXPECT_EQ(client->ProcessedVersion(kCertwellService), "7");
  // The same version again, from a delta: no renewal, reported again.
  client->onMessage(kCertwellDelta, R"({"state":{"version":"7"},"version":3})");
  EXPECT_EQ(certwellRenewals, 1);
  EXPECT_TRUE(log->Contains("Already processed version 7. Skipping cert re-generation flow"));
  const auto want = std::pair<std::string, std::string>{"$zanth/things/core-1-certwell/shadow/update",
                                                        R"({"state": {"reported" : {"version": "7"}}})"};
  EXPECT_EQ(reports(), (std::vector<std::pair<std::string, std::string>>{want, want}));

  // A failed renewal records and reports nothing; the next delta tries again.
  renewalFails = true;
  client->onMessage(kFciDelta, R"({"state":{"version":"2"}})");
  EXPECT_EQ(reachbookRenewals, 1);
  EXPECT_EQ(client->ProcessedVersion(kReachbookService), "");
  EXPECT_EQ(reports().size(), 2u);
  renewalFails = false;
  client->onMessage(kFciDelta, R"({"state":{"version":"2"}})");
  EXPECT_EQ(reachbookRenewals, 2);
  EXPECT_EQ(client->ProcessedVersion(kReachbookService), "2");
  EXPECT_EQ(reports().back().first, "$zanth/things/core-1-fci/shadow/update");
}

TEST_F(ShadowClientTest, HostileDeltasAndDocumentsNeverRenewNorCrash) {
  statuses("{}");
  std::mt19937 gen(5);
  std::string random(4096, '\0');
  for (auto& ch : random) ch = static_cast<char>(gen());
  // Deltas without a usable version: only "didn't change".
  for (const std::string& payload : {std::string("not json"), std::string(R"({"state":{}})"), random,
                                     std::string(R"({"state":{"version":7}})"), std::string(R"({"state":"x"})"),
                                     std::string(R"({"state":{"version":"1")"), std::string(kMaxShadowBody + 1, ' ')}) {
    client->onMessage(kFciDelta, payload);
  }
  client->onMessage("$zanth/things/other/shadow/update/delta", R"({"state":{"version":"9"}})");
  EXPECT_EQ(reachbookRenewals, 0);
  EXPECT_TRUE(log->Contains("ReachbookService version didn't change"));
  EXPECT_TRUE(reports().empty());

  // Documents: a 404 with its JSON body is a document without delta, fetched once, and so is a
  // null version; a body that is not JSON (random, truncated, huge) or not the document's shape
  // (a version that is no text, a level that is no object) is retried up to five attempts and
  // then logged.
  struct Case {
    const char* name;
    fakes::HttpsReply reply;
    size_t attempts;
  };
  const Case cases[] = {
      {"404 with a JSON body", {404, R"({"code":404,"message":"No shadow"})"}, 1},
      {"a null version", {200, R"({"state":{"delta":{"version":null}}})"}, 1},
      {"random bytes", {200, random}, 5},
      {"truncated", {200, R"({"state":{"delta":{"vers)"}, 5},
      {"huge", {200, std::string(4 * kMaxShadowBody, '[')}, 5},
      {"a version that is a number", {200, R"({"state":{"delta":{"version":8}}})"}, 5},
      {"a version that is an object", {200, R"({"state":{"delta":{"version":{"v":"8"}}}})"}, 5},
      {"a delta that is a text", {200, R"({"state":{"delta":"8"}})"}, 5},
      {"a document that is a list", {200, R"([{"state":{"delta":{"version":"8"}}}])"}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 5; ++i) cloud.Shadow().Replies().Push(c.reply);
    const size_t before = cloud.Shadow().Calls().size();
    client->checkForNewVersion(kReachbookService);
    EXPECT_EQ(cloud.Shadow().Calls().size() - before, c.attempts);
    // Drop what was not used.
    for (size_t i = c.attempts; i < 5; ++i) (void)client->GetLatestVersion(kCertwellService);
  }
  EXPECT_TRUE(log->Contains("couldn't parse shadowGet response: "));
  EXPECT_TRUE(log->Contains(
      R"(couldn't parse shadowGet response: {"state":{"delta":{"version":8}}}: state.delta.version is number, not a text)"));
  EXPECT_EQ(reachbookRenewals, 0);

  // A version that tries to change the report's shape is quoted as a JSON string.
  const std::string sly = R"(1"}},"desired":{"x":"1)";
  client->onMessage(kFciDelta, nlohmann::json{{"state", {{"version", sly}}}}.dump());
  ASSERT_EQ(reports().size(), 1u);
  auto report = nlohmann::json::parse(reports()[0].second);
  EXPECT_EQ(report, (nlohmann::json{{"state", {{"reported", {{"version", sly}}}}}}));
}

// A version is the cloud's: log lines show it escaped and cut, however hostile, whether it came
// in a delta or in the shadow document, while the report still carries it as it came.
TEST_F(ShadowClientTest, AHostileVersionReachesTheLogEscapedAndCut) {
  statuses("{}");
  for (const auto& h : fg::testing::HostileTexts()) {
    SCOPED_TRACE(h.name);
    const size_t logged = log->Messages().size();
    // Within the bound on a document once written as a JSON string.
    const std::string version = "v" + h.text.substr(0, std::size_t{4} << 10);
    const std::string asJson = fg::testing::JsonStringOf(version);
    client->onMessage(kFciDelta, R"({"state":{"version":)" + asJson + "}}");
    client->onMessage(kFciDelta, R"({"state":{"version":)" + asJson + "}}");  // already processed
    cloud.Shadow().Replies().Push({200, R"({"state":{"delta":{"version":)" + asJson + "}}}"});
    client->checkForNewVersion(kCertwellService);
    // Each line holds the version as the cutter shows it.
    const std::string shown = fg::testing::ShownHead(fg::testing::Decoded(version));
    const std::string saying[] = {"New ReachbookService version: ", "Already processed version ",
                                  "New CertwellService version: "};
    for (const auto& line : saying) EXPECT_GE(count(line + shown), 1u) << line;
    // Every line that says the version shows it, and no line holds anything unfit.
    const auto messages = log->Messages();
    for (size_t i = logged; i < messages.size(); ++i) {
      const bool says = std::any_of(std::begin(saying), std::end(saying),
                                    [&](const std::string& line) { return messages[i].find(line) != std::string::npos; });
      EXPECT_EQ(fg::testing::PeerTextFault(messages[i], 1024, says ? fg::testing::Decoded(version) : ""), "");
    }
  }
  // The last report carries the version as the document held it.
  auto last = nlohmann::json::parse(reports().back().second);
  EXPECT_EQ(last["state"]["reported"]["version"].get<std::string>().substr(0, 1), "v");
}

TEST_F(ShadowClientTest, TheLoopTakesConnectNoticesTopicsAndMessagesUntilStopped) {
  statuses("{}");
  UpdateChannels channels;
  EXPECT_TRUE(channels.OfferConnect());
  EXPECT_FALSE(channels.OfferConnect());  // one pending notice is enough
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(channels.OfferSubscribe("other/topic"));
  EXPECT_FALSE(channels.OfferSubscribe("other/topic"));
  EXPECT_TRUE(channels.OfferMessage({kCertwellDelta, R"({"state":{"version":"4"}})"}));
  std::stop_source stop;
  std::jthread loop([&] { client->ListenToUpdates(&channels, stop.get_token()); });
  ASSERT_TRUE(spooler.WaitFor([](const auto& calls) { return !calls.empty(); }, 10s));
  stop.request_stop();
  loop.join();
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(certwellRenewals, 1);
  EXPECT_EQ(reports().size(), 1u);
  // No channels: an error line and back at once.
  client->ListenToUpdates(nullptr, {});
  EXPECT_TRUE(log->Contains("Invalid configuraion error: nil channels provided"));
}

}  // namespace
}  // namespace fg::components::certmanager
