// The stand-in cloud itself, checked with the mosquitto and curl command-line clients.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "fakes/cloud.h"
#include "support/child_program.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::fakes {
namespace {

using namespace std::chrono_literals;
using testing::ChildProgram;
using testing::RunProgram;

std::vector<std::string> mqttTls(const StandInCloud& cloud, const MosquittoBroker& broker, const CertFiles* device) {
  std::vector<std::string> a{"-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "--cafile", cloud.Ca().CaFile(),
                             "-i", "fg-selftest-" + std::to_string(::getpid())};
  if (device) a.insert(a.end(), {"--cert", device->cert, "--key", device->key});
  return a;
}

// Subscribes, waits for the subscription, publishes one message and gives what the subscriber got.
std::string roundTrip(const StandInCloud& cloud, const MosquittoBroker& broker, const std::string& topic) {
  auto sub = mqttTls(cloud, broker, &cloud.Core());
  sub.insert(sub.begin(), {"stdbuf", "-oL", "mosquitto_sub"});
  sub.insert(sub.end(), {"-t", topic, "-C", "1", "-W", "5", "-d"});
  ChildProgram s(sub);
  if (!s.WaitForOutput("SUBACK", 10s)) return "no SUBACK: " + s.Output();
  auto pub = mqttTls(cloud, broker, &cloud.Core());
  pub[7] += "-pub";
  pub.insert(pub.begin(), "mosquitto_pub");
  pub.insert(pub.end(), {"-t", topic, "-m", "hello"});
  auto p = RunProgram(pub, {}, 20s);
  if (p.status != 0) return "publish failed: " + p.out;
  s.Wait(15s);
  return s.Output();
}

TEST(StandInBroker, CarriesMessagesForACertifiedDeviceWithinItsAcl) {
  StandInCloud cloud;
  auto& broker = cloud.StartBroker("user fg-core-1\ntopic readwrite allowed/#\n");
  EXPECT_NE(roundTrip(cloud, broker, "allowed/x").find("hello"), std::string::npos);

  // A topic the ACL does not grant: the subscription is acknowledged with 0x80 (128), nothing
  // is delivered.
  auto refused = roundTrip(cloud, broker, "refused/x");
  EXPECT_NE(refused.find("SUBACK"), std::string::npos) << refused;
  EXPECT_NE(refused.find("): 128"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("hello"), std::string::npos) << refused;

  // The ACL can be widened while the broker runs.
  broker.SetAcl("user fg-core-1\ntopic readwrite #\n");
  EXPECT_NE(roundTrip(cloud, broker, "refused/x").find("hello"), std::string::npos);
}

TEST(StandInBroker, RefusesAClientWithoutACertificate) {
  StandInCloud cloud;
  auto& broker = cloud.StartBroker();
  auto pub = mqttTls(cloud, broker, nullptr);
  pub.insert(pub.begin(), "mosquitto_pub");
  pub.insert(pub.end(), {"-t", "a", "-m", "x"});
  EXPECT_NE(RunProgram(pub, {}, 20s).status, 0);
}

TEST(StandInBroker, RestartsOnTheSamePortAndPausesAndResumes) {
  StandInCloud cloud;
  auto& broker = cloud.StartBroker();
  const auto port = broker.Port();
  const auto pid = broker.Pid();
  broker.Kill();
  EXPECT_FALSE(broker.Running());
  EXPECT_TRUE(testing::WaitUntil([&] { return !testing::Listening(port); }));
  broker.Restart();
  EXPECT_EQ(broker.Port(), port);
  EXPECT_NE(broker.Pid(), pid);
  auto again = roundTrip(cloud, broker, "t");
  EXPECT_NE(again.find("hello"), std::string::npos) << again << broker.Output();

  broker.Pause();
  auto pub = mqttTls(cloud, broker, &cloud.Core());
  pub.insert(pub.begin(), "mosquitto_pub");
  pub.insert(pub.end(), {"-t", "t", "-m", "x"});
  auto stalled = RunProgram(pub, {}, 2s);  // the TLS handshake gets no answer
  EXPECT_TRUE(stalled.timedOut);
  broker.Resume();
  EXPECT_EQ(RunProgram(pub, {}, 20s).status, 0);
}

TEST(StandInHttps, AnswersOnlyClientsWithACertificateOfItsCa) {
  StandInCloud cloud;
  const std::string url = "https://" + cloud.HttpEndpoint() + "/nowhere";
  auto curl = [&](std::vector<std::string> extra) {
    std::vector<std::string> a{"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                               "--cacert", cloud.Ca().CaFile()};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(url);
    return RunProgram(a, {.mergeErr = false}, 20s);
  };
  EXPECT_EQ(curl({"--cert", cloud.Core().cert, "--key", cloud.Core().key}).out, "404");
  EXPECT_NE(curl({}).status, 0);
  testing::TempDir elsewhere("fg-other-ca");
  auto outsider = TestCa(elsewhere.path()).Client("outsider", "fg-core-1");
  EXPECT_NE(curl({"--cert", outsider.cert, "--key", outsider.key}).status, 0);
  EXPECT_TRUE(testing::WaitUntil([&] { return cloud.Https().HandshakeFailures() == 2; }));
}

// The stand-in as the demo runs it anew at each of its starts: given a file for its shadows, a
// new one answers with the documents (state and version) the last one had, a deleted one
// included, as the cloud would; the shadow sync takes a shadow missing there for one deleted in
// the cloud and deletes the local one too.
TEST(StandInProgram, KeepsItsShadowsInTheFileItIsGivenForTheNextOne) {
  testing::TempDir dir("fg-fake-cloud-shadows");
  const std::string kept = dir.path() + "/cloud-shadows.json";
  struct Call {
    std::string method, thing, body;
    std::string want;  // "<status> <the reply's members that must match, as JSON>"
  };
  // One stand-in after another, each with the same file: the calls on each, in order.
  const std::vector<std::vector<Call>> runs = {
      {
          {"POST", "lamp", R"({"state":{"desired":{"color":"green"}}})", R"(200 {"version":1})"},
          {"POST", "lamp", R"({"state":{"reported":{"counter":3}}})", R"(200 {"version":2})"},
          {"POST", "gone", R"({"state":{"reported":{"on":true}}})", R"(200 {"version":1})"},
          {"DELETE", "gone", "", R"(200 {"version":1})"},
      },
      {
          {"GET", "lamp", "", R"(200 {"version":2,"state":{"desired":{"color":"green"},"reported":{"counter":3}}})"},
          {"GET", "gone", "", R"(404 {"code":404})"},
          {"POST", "lamp", R"({"state":{"desired":null},"version":2})", R"(200 {"version":3})"},
      },
      {
          {"GET", "lamp", "", R"(200 {"version":3,"state":{"reported":{"counter":3}}})"},
      },
  };
  for (size_t run = 0; run < runs.size(); ++run) {
    ChildProgram cloud({FG_BIN_DIR "/fg-fake-cloud", dir.path() + "/logs", kept},
                       {.ownProcessGroup = true, .mergeErr = false});
    ASSERT_TRUE(cloud.WaitForOutput("\n", 30s)) << cloud.Stderr();
    const auto line = nlohmann::json::parse(cloud.Output());
    for (const auto& c : runs[run]) {
      std::vector<std::string> a{"curl", "-sS", "--max-time", "10", "-w", "\n%{http_code}", "-X", c.method,
                                 "--cacert", line["caFile"].get<std::string>(), "--cert", line["coreCert"].get<std::string>(),
                                 "--key", line["coreKey"].get<std::string>()};
      if (!c.body.empty()) a.insert(a.end(), {"--data-binary", c.body});
      a.push_back(fmt::format("https://127.0.0.1:{}/things/{}/shadow", line["httpsPort"].get<int>(), c.thing));
      auto r = RunProgram(a, {.mergeErr = false}, 20s);
      const std::string what = fmt::format("stand-in {}: {} {} {}", run + 1, c.method, c.thing, c.body);
      ASSERT_EQ(r.status, 0) << what << ": " << r.err;
      const size_t nl = r.out.rfind('\n');
      const auto want = nlohmann::json::parse(c.want.substr(4));
      const auto got = nlohmann::json::parse(r.out.substr(0, nl), nullptr, false);
      EXPECT_EQ(r.out.substr(nl + 1), c.want.substr(0, 3)) << what << ": " << r.out;
      for (const auto& [member, value] : want.items()) {
        EXPECT_EQ(got.value(member, nlohmann::json()), value) << what << ": " << member << " of " << r.out;
      }
    }
    EXPECT_EQ(cloud.Stop(10s), 0) << cloud.Stderr();
  }
}

// A file that holds no documents stops the stand-in at its start, naming the file: a shadow it
// could not read is no shadow deleted in the cloud.
TEST(StandInProgram, RefusesAShadowFileItCannotRead) {
  testing::TempDir dir("fg-fake-cloud-shadows");
  const std::string kept = dir.path() + "/cloud-shadows.json";
  for (const std::string text : {"not JSON", "[]", R"({"lamp":{"state":{}}})"}) {
    std::ofstream(kept) << text;
    auto r = RunProgram({FG_BIN_DIR "/fg-fake-cloud", dir.path() + "/logs", kept}, {.mergeErr = false}, 30s);
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_NE(r.err.find("fg-fake-cloud: " + kept), std::string::npos) << text << ": " << r.err;
    EXPECT_EQ(r.out, "") << text;
  }
}

}  // namespace
}  // namespace fg::fakes
