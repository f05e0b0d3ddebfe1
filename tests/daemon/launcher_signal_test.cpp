#include "daemon/launcher_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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

// A launcher that waits for SIGUSR2 and reads the cause queued with it as the launcher does:
// through /proc/<sender>/fd/<value>. What it read comes back on the returned descriptor.
struct CauseReader {
  pid_t pid = -1;
  int out = -1;
};
CauseReader startCauseReader() {
  int ready[2], text[2];
  if (::pipe(ready) != 0 || ::pipe(text) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    (void)!::write(ready[1], "r", 1);
    siginfo_t info{};
    if (::sigwaitinfo(&set, &info) != SIGUSR2) ::_exit(1);
    if (info.si_code != SI_QUEUE) {
      (void)!::write(text[1], "(plain)", 7);
      ::_exit(0);
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", info.si_pid, info.si_value.sival_int);
    const int fd = ::open(path, O_RDONLY);
    char buf[256];
    const ssize_t n = fd < 0 ? -1 : ::read(fd, buf, sizeof buf);
    if (n > 0) (void)!::write(text[1], buf, static_cast<size_t>(n));
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(text[1]);
  char b;
  (void)!::read(ready[0], &b, 1);
  ::close(ready[0]);
  return {pid, text[0]};
}

std::string readAll(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Why the start failed reaches the launcher with the signal, not through a file: on a full
// disk no file could hold it.
TEST_F(LauncherSignalTest, TheCauseOfAFailedStartGoesWithTheSignal) {
  const std::pair<std::string, std::string> cases[] = {
      {"write /w/var/state/containers/c1/cgroups: No space left on device",
       "write /w/var/state/containers/c1/cgroups: No space left on device"},
      {"", "(plain)"},
  };
  for (const auto& [cause, read] : cases) {
    const auto reader = startCauseReader();
    ASSERT_GT(reader.pid, 0);
    sendSignalToFerngated(reader.pid, SIGUSR2, reader.pid, cause);
    EXPECT_EQ(readAll(reader.out), read);
    int ws = 0;
    ASSERT_EQ(::waitpid(reader.pid, &ws, 0), reader.pid);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
  }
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
