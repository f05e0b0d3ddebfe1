// The device certificate manager under the real daemon, beside the connection manager, against
// the stand-in cloud's connectivity-information and certificate services: a core started
// without a server certificate gets one, and a device then verifies the device server with the
// test CA alone.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/cloud_core.h"
#include "e2e/daemon_harness.h"
#include "fakes/cloud.h"
#include "support/child_program.h"

namespace fg::e2e {
namespace {

std::string lowerFingerprint(const std::string& certFile) {
  std::string fp = fakes::CertFingerprint(certFile);
  std::transform(fp.begin(), fp.end(), fp.begin(), [](unsigned char c) { return std::tolower(c); });
  return fp;
}

class CertManagerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    inst.InstallSysparts(kSysparts);
    // No broker: the cloud spooler does not run here.
    launcher = UseStandInCloud(inst, cloud, 1, kDaemonBinary);
    device = cloud.Ca().Client("lamp", "lamp");
    inst.Group({});
    std::string group = ReadFile(inst.GroupFile());
    const std::string at = R"("Subscriptions":{)";
    group.replace(group.find(at), 0,
                  R"("ClientCertFingerprints":{"Content":[{"Fingerprint":")" + lowerFingerprint(device.cert) +
                      R"(","ThingZrn":"zrn:zanth:ivrel:)" + kRegion + ":" + kAccount + R"(:thing/lamp"}]},)");
    inst.RawGroup(group);
    cloud.ConnectivityInfo().Set("e2e-core", {{"127.0.0.1", inst.devicePort}, {"localhost", inst.devicePort}});
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cout << "--- daemon stderr:\n" << daemon.Stderr();
      for (const char* name : {"FGDeviceCertificateManager.log", "FGConnManager.log"}) {
        const std::string log = ReadFile(inst.write + "/var/log/system/" + name);
        std::cout << "--- " << name << ":\n" << log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
      }
    }
  }

  std::string dcmLog() const { return inst.write + "/var/log/system/FGDeviceCertificateManager.log"; }

  fakes::StandInCloud cloud;
  Installation inst;
  std::string launcher;
  Daemon daemon;
  fakes::CertFiles device;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(CertManagerE2E, ACoreWithoutAServerCertificateGetsOneThatDevicesVerify) {
  auto flags = SystemFunctionsOffBut("connectionManager");
  for (auto& f : flags) {
    if (f == "-deviceCertificateManager=false") f = "-deviceCertificateManager=true";
  }
  ASSERT_TRUE(daemon.Launch(launcher, inst, flags));
  ASSERT_EQ(daemon.WaitForStart(60s), Daemon::Start::Ready) << daemon.Stderr() << inst.FatalLogLines();

  // Without a cloud spooler the manager assumes a connection, finds no certificate and renews.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(dcmLog()).find("New certificate generated.") != std::string::npos; }, 60s));
  const std::string serverDir = inst.write + "/var/state/server";
  EXPECT_EQ(modeOf(serverDir + "/server.crt"), 0600u);
  EXPECT_EQ(modeOf(serverDir + "/server.key"), 0600u);
  EXPECT_EQ(cloud.ConnectivityInfo().Calls(), std::vector<std::string>{"e2e-core"});
  EXPECT_EQ(cloud.Certwell().Calls(), 1u);
  // Both certificate shadows were looked at.
  ASSERT_TRUE(WaitFor([&] { return cloud.Shadow().Calls().size() >= 2; }, 30s));

  // The connection manager reloaded: a device verifies the server against the test CA.
  std::vector<std::string> args = {"stdbuf", "-oL", "mosquitto_sub", "-d", "-i", "lamp", "-t", "lamp/#",
                                   "-h", "127.0.0.1", "-p", std::to_string(inst.devicePort),
                                   "--cafile", cloud.Ca().CaFile(), "--cert", device.cert, "--key", device.key,
                                   "-V", "mqttv311"};
  std::unique_ptr<fg::testing::ChildProgram> sub;
  ASSERT_TRUE(WaitFor([&] {
    sub = std::make_unique<fg::testing::ChildProgram>(args);
    return sub->WaitForOutput("SUBACK", 5s).has_value();
  }, 60s)) << sub->Output() << inst.FatalLogLines();
}

}  // namespace
}  // namespace fg::e2e
