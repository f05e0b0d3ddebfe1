// The stand-in cloud itself, checked with the mosquitto and curl command-line clients.
#include <gtest/gtest.h>

#include <signal.h>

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

}  // namespace
}  // namespace fg::fakes
