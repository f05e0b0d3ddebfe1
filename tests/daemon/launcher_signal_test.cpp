#include "daemon/launcher_signal.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace fg::daemon {
namespace {

// A real process standing in for the launcher; it waits until a signal ends it.
pid_t startStandIn() {
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

// True when the process ended by that signal within a bound; false when it is still alive.
bool endedBy(pid_t pid, int sig) {
  for (int i = 0; i < 500; i++) {
    int ws = 0;
    pid_t r = waitpid(pid, &ws, WNOHANG);
    if (r == pid) return WIFSIGNALED(ws) && WTERMSIG(ws) == sig;
    usleep(2000);
  }
  return false;
}

class LauncherSignalTest : public fg::testing::LoggingTest {};

TEST_F(LauncherSignalTest, SignalsOnlyItsOwnLauncher) {
  auto& capture = CaptureLogger("runtime");
  const pid_t launcher = startStandIn();
  ASSERT_GT(launcher, 0);

  // The launcher has gone and its pid now names another process: nothing is sent.
  sendSignalToFerngated(launcher, SIGUSR2, 1);
  EXPECT_FALSE(endedBy(launcher, SIGUSR2));
  EXPECT_TRUE(capture.appender().Contains("no longer the daemon's parent"));

  // No launcher at all.
  sendSignalToFerngated(0, SIGUSR2, launcher);
  sendSignalToFerngated(-1, SIGUSR2, launcher);
  EXPECT_FALSE(endedBy(launcher, SIGUSR2));

  // The parent is still the launcher: it gets the signal.
  sendSignalToFerngated(launcher, SIGUSR1, launcher);
  EXPECT_TRUE(endedBy(launcher, SIGUSR1));
}

TEST_F(LauncherSignalTest, AFailedSignalIsLogged) {
  auto& capture = CaptureLogger("runtime");
  const pid_t gone = startStandIn();
  kill(gone, SIGKILL);
  waitpid(gone, nullptr, 0);
  sendSignalToFerngated(gone, SIGUSR1, gone);
  EXPECT_TRUE(capture.appender().Contains("Failed to signal ferngated."));
}

}  // namespace
}  // namespace fg::daemon
