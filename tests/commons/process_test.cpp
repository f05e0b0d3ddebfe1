/*
 * Sends signals to a real child process and checks that zero and negative ids are refused.
 */
#include "commons/signal_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

extern char** environ;

namespace fg::commons {
namespace {

TEST(SignalPid, DeliversTheSignalToARealProcess) {
  pid_t pid = 0;
  char arg0[] = "sleep", arg1[] = "60";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(SignalPid(pid, SIGTERM).has_value());
  int status = 0;
  // Waiting also reaps the child; until then its pid would still exist and the later probe would
  // succeed.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  // Reaped: the process is gone, and sending fails with the system's reason.
  auto gone = SignalPid(pid, 0);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Errno(), ESRCH);
}

TEST(SignalPid, RefusesIdsThatWouldReachProcessGroups) {
  EXPECT_TRUE(SignalPid(getpid(), 0).has_value());
  // To kill, 0 means the caller's group, -1 every process it may signal, and -n group n. Signal 0
  // only probes, so nothing is hit if a check fails.
  for (pid_t bad : {0, -1, -getpid()}) {
    auto r = SignalPid(bad, 0);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "invalid pid " + std::to_string(bad));
  }
}

}  // namespace
}  // namespace fg::commons
