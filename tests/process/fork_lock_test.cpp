// The guards around process creation: the pseudo-terminal pair made under the fork lock and the
// exec of the whole process under the exec lock.
#include "process/fork_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace fg::process {
namespace {

TEST(SafeOpenPty, PairIsConnectedAndNeverInherited) {
  auto pair = SafeOpenPty();
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_TRUE(fcntl(pair->master, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(pair->slave, F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(write(pair->master, "hi\n", 3), 3);
  char buf[8] = {};
  pollfd pfd{pair->slave, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 5000), 1);
  ASSERT_GT(read(pair->slave, buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf, 2), "hi");
  close(pair->master);
  close(pair->slave);
  // The locks were released: a fork-side reader can take the fork lock at once.
  EXPECT_TRUE(ForkLock().try_lock_shared());
  ForkLock().unlock_shared();
}

TEST(SafeExec, ReturnsTheExecErrorAndReleasesTheLock) {
  for (int i = 0; i < 2; ++i) {  // a second call would hang if the lock were kept
    auto s = SafeExec("/nonexistent/program", {"program"}, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Errno(), ENOENT);
    EXPECT_EQ(s.error().Message(), "No such file or directory");
  }
  auto pair = SafeOpenPty();  // takes the same exec lock
  ASSERT_TRUE(pair);
  close(pair->master);
  close(pair->slave);
}

}  // namespace
}  // namespace fg::process
