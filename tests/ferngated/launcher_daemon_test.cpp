// The launcher with the real daemon: the start-up signal and the stop between the two programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "harness.h"

namespace fg::ferngated::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(LauncherWithTheDaemon, StartsAFreshCoreAndStopsIt) {
  Installation inst(FG_LAUNCHER);
  // The real daemon instead of the stand-in, with what it needs of a core: a configuration and
  // a certificate (the core is identified by it).
  fs::remove(inst.core + "/bin/daemon");
  fs::create_symlink(std::string(FG_BIN_DIR) + "/daemon", inst.core + "/bin/daemon");
  const std::string certs = inst.root + "/certs";
  fs::create_directories(certs);
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=core "
                         "-days 1 -keyout " + certs + "/core.key -out " + certs + "/core.crt 2>/dev/null && cp " +
                         certs + "/core.crt " + certs + "/root.ca.pem")
                            .c_str()),
            0);
  // The daemon's local port is a setting of the core thing; a free one, never a fixed one.
  const uint16_t port = FreePort();
  inst.Config(R"({"coreThing":{"caPath":"root.ca.pem","certPath":"core.crt","keyPath":"core.key",)"
              R"("thingZrn":"zrn:zanth:ivrel:eu-north-1:150987654321:thing/launched-core",)"
              R"("ivrelHost":"x.ivrel.eu-north-1.zanthcloud.com","fgHost":"fg.eu-north-1.zanthcloud.com",)"
              R"("fgDaemonPort":)" + std::to_string(port) + R"(},)"
              R"("runtime":{"cgroup":{"useSystemd":"no"}},)"
              R"("writeDirectory":")" + inst.write + R"(","pidFileDirectory":")" + inst.run + R"("})");

  // A fresh core runs the fallback group: nothing to start, so the daemon reports a full start.
  auto started = inst.RunSecure({"start"});
  SCOPED_TRACE(Describe(started));
  ASSERT_EQ(started.status, 0);
  const auto pid = inst.PidInFile();
  ASSERT_TRUE(pid.has_value());
  EXPECT_THAT(started.out, HasSubstr("\nFerngate successfully started with PID: " + std::to_string(*pid) + "\n"));
  // A start without anything to report leaves nothing on the daemon's standard error.
  EXPECT_THAT(started.out, Not(HasSubstr("The daemon reported")));
  EXPECT_TRUE(Running(*pid));
  // The daemon's log writer may still hold the line for a moment.
  EXPECT_TRUE(WaitFor(
      [&] { return ReadFile(inst.write + "/var/log/system/runtime.log").find("Ferngate Version: ") != std::string::npos; },
      10s));
  EXPECT_THAT(ReadFile(inst.write + "/var/log/system/runtime.log"), HasSubstr("Ferngate Version: "));
  EXPECT_TRUE(WaitFor([&] { return Listening(port); }, 10s)) << "nothing listens on the configured port " << port;

  auto stopped = inst.Run({"stop"});
  SCOPED_TRACE(Describe(stopped));
  EXPECT_EQ(stopped.status, 0);
  EXPECT_TRUE(WaitFor([&] { return !Running(*pid); }, 10s));
  EXPECT_THAT(ReadFile(inst.write + "/var/log/system/runtime.log"), HasSubstr("Shutting down daemon."));

  // A group file the daemon refuses: it starts on the default group, and the launcher says so
  // after its start line, with where the reason is (not the reason: the crash log is readable
  // by everyone, the group file is not).
  const std::string groupFile = inst.write + "/deployment/group/group.json";
  WriteFile(groupFile, "{\"Version\": \"secret-looking\", not json");
  auto refused = inst.RunSecure({"start"});
  SCOPED_TRACE(Describe(refused));
  ASSERT_EQ(refused.status, 0);
  const auto pid2 = inst.PidInFile();
  ASSERT_TRUE(pid2.has_value());
  EXPECT_THAT(refused.out, HasSubstr("\nFerngate successfully started with PID: " + std::to_string(*pid2) +
                                     "\nThe daemon reported while starting (also in " + inst.crashLog + "):\n"
                                     "The group file " + groupFile + " was refused: the daemon runs the default "
                                     "group, without functions, until a deployment brings a valid one. The reason "
                                     "is in " + inst.write + "/var/log/system/runtime.log"));
  EXPECT_THAT(refused.out, Not(HasSubstr("secret-looking")));
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(inst.write + "/var/log/system/runtime.log").find("Falling back to default group configuration") !=
           std::string::npos;
  }, 10s));
  auto stoppedAgain = inst.Run({"stop"});
  EXPECT_EQ(stoppedAgain.status, 0) << Describe(stoppedAgain);
}

}  // namespace
}  // namespace fg::ferngated::testing
