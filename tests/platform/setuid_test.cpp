/*
 * Checks that changing the user, group or supplementary groups affects the calling thread alone,
 * and that ExecAs starts a program under a given identity. The changes are made on short-lived
 * threads or in a forked child, because a thread that has given up root cannot take it back. The
 * ids are then read from the kernel's status files under /proc or from the output of the started
 * program. The tests expect to start as root.
 */
#include "platform/setuid.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace fg::platform {
namespace {

constexpr uint32_t kNobody = 65534;

// The "Uid:", "Gid:" or "Groups:" line of a task's status, without its key.
std::string statusLine(const std::string& statusPath, const std::string& key) {
  std::ifstream in(statusPath);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      std::string v = line.substr(key.size() + 1);
      std::string out;
      std::istringstream words(v);
      // Splitting into words turns the tabs into single spaces, so a Uid line reads "0 0 0 0" for
      // the real, effective, saved and filesystem ids.
      for (std::string w; words >> w;) out += (out.empty() ? "" : " ") + w;
      return out;
    }
  }
  return "<missing>";
}

// This entry exists only while the thread lives, which is why onSwitchedThread holds its thread
// until the check has run.
std::string taskStatus(pid_t tid) { return "/proc/self/task/" + std::to_string(tid) + "/status"; }
pid_t gettidNow() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Runs fn on a thread of its own, keeps that thread alive until `check` ran on the calling thread,
// then lets it end.
void onSwitchedThread(const std::function<Status()>& fn, const std::function<void(pid_t tid)>& check) {
  std::mutex mu;
  std::condition_variable cv;
  bool switched = false, checked = false;
  pid_t tid = 0;
  Status result = Ok();
  std::thread th([&] {
    result = fn();
    // result is written before the lock is taken, but the caller reads it only after seeing
    // switched, which is set under the lock.
    std::unique_lock l(mu);
    tid = gettidNow();
    switched = true;
    cv.notify_all();
    // The thread ends after 10 seconds even without the signal, so a check must finish within that
    // time.
    cv.wait_for(l, std::chrono::seconds(10), [&] { return checked; });
  });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return switched; }));
  }
  // A failed change skips the check, but the thread is still released and joined before the
  // failure is reported.
  if (result) check(tid);
  {
    std::lock_guard l(mu);
    checked = true;
  }
  cv.notify_all();
  th.join();
  ASSERT_TRUE(result) << result.error().Message();
}

// Looks from three sides: the calling thread, the main thread through /proc/self, and a new
// thread, which inherits its ids from the caller.
void expectProcessStillRoot() {
  EXPECT_EQ(statusLine("/proc/thread-self/status", "Uid"), "0 0 0 0");
  EXPECT_EQ(statusLine("/proc/self/status", "Uid"), "0 0 0 0");
  EXPECT_EQ(statusLine("/proc/thread-self/status", "Gid"), "0 0 0 0");
  std::string other;
  std::thread([&] { other = statusLine("/proc/thread-self/status", "Uid"); }).join();
  EXPECT_EQ(other, "0 0 0 0");
}

TEST(SetuidTest, ChangesTheCallingThreadOnly) {
  const std::pair<const char*, std::function<Status()>> setters[] = {
      {"platform::Setuid", [] { return Setuid(kNobody); }},
      {"IPlatSyscall::Setuid", [] { return GetPlatSyscallModule().Setuid(kNobody); }},
  };
  for (const auto& [name, set] : setters) {
    SCOPED_TRACE(name);
    onSwitchedThread(set, [](pid_t tid) {
      EXPECT_EQ(statusLine(taskStatus(tid), "Uid"), "65534 65534 65534 65534");
      expectProcessStillRoot();
    });
    expectProcessStillRoot();
  }
}

TEST(SetuidTest, GroupsChangeForTheCallingThreadOnly) {
  const std::string groupsBefore = statusLine("/proc/thread-self/status", "Groups");
  onSwitchedThread(
      [] {
        // Groups and gid are set while the thread is still root, since both calls need a privilege
        // that a switch to another user takes away.
        const uint32_t groups[] = {kNobody};
        if (auto s = Setgroups(groups); !s) return s;
        return Setgid(kNobody);
      },
      [&](pid_t tid) {
        EXPECT_EQ(statusLine(taskStatus(tid), "Gid"), "65534 65534 65534 65534");
        EXPECT_EQ(statusLine(taskStatus(tid), "Groups"), "65534");
        EXPECT_EQ(statusLine(taskStatus(tid), "Uid"), "0 0 0 0");
        EXPECT_EQ(statusLine("/proc/thread-self/status", "Groups"), groupsBefore);
        expectProcessStillRoot();
      });
}

TEST(SetuidTest, AThreadThatDroppedRootCannotTakeItBack) {
  onSwitchedThread([] { return Setuid(kNobody); },
                   [](pid_t) {});
  Status back = Ok();
  // As root, Setuid replaces the real, effective and saved ids together, so no 0 is left to return
  // to and the second call fails with EPERM.
  std::thread([&] {
    if (auto s = Setuid(kNobody); !s) back = s;
    else back = Setuid(0);
  }).join();
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Errno(), EPERM);
  expectProcessStillRoot();
}

// Runs the program from a non-main thread of a forked child through ExecAs and returns what it
// printed, or "<timeout>".
std::string execAsFromThread(const ThreadUser& user, std::vector<std::string> argv) {
  // The pointers refer to the strings in argv, which must not change until the exec.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  char* env[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  int p[2];
  // Both ends close at exec and only the copy on descriptor 1 survives, so the reader sees the end
  // of the output once the program exits.
  if (::pipe2(p, O_CLOEXEC) != 0) return "<pipe>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    // The image is replaced from a thread that is not the main one; the main thread stays root.
    std::thread th([&] {
      // ExecAs returns here only when it failed. Its message takes the same pipe as program
      // output, so callers compare both alike.
      auto s = ExecAs(user, args[0], args.data(), env);
      const std::string msg = s ? std::string("returned") : s.error().Message();
      (void)::write(1, msg.data(), msg.size());
      ::_exit(3);
    });
    th.join();
    ::_exit(4);
  }
  ::close(p[1]);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Recomputed in each round, so partial output or an interrupted poll does not extend the 10
    // seconds.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      out = "<timeout>";
      break;
    }
    pollfd pfd{p[0], POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
  }
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(ExecAsTest, TheNewImageRunsWithTheThreadsUserAndGroupOnly) {
  // id -G lists all groups, so a single 65534 shows that the supplementary groups were replaced as
  // well.
  EXPECT_EQ(execAsFromThread({kNobody, kNobody}, {"/bin/sh", "-c", "id -u; id -g; id -G"}), "65534\n65534\n65534\n");
  // Without a group only the user changes.
  EXPECT_EQ(execAsFromThread({kNobody, std::nullopt}, {"/bin/sh", "-c", "id -u; id -g"}), "65534\n0\n");
}

TEST(ExecAsTest, FailuresSayWhichStepFailed) {
  EXPECT_EQ(execAsFromThread({kNobody, kNobody}, {"/nonexistent/prog"}),
            "execve /nonexistent/prog: No such file or directory");
  Status s = Ok();
  std::thread([&] {
    s = ExecAs({0, std::nullopt}, std::string("/nonexistent/prog"), {"prog"}, {});
  }).join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "execve /nonexistent/prog: No such file or directory");
  // If this first Setuid failed, s would keep the execve error from above and the message check
  // would notice.
  std::thread([&] {
    if (Setuid(kNobody)) s = ExecAs({0, std::nullopt}, std::string("/bin/true"), {"true"}, {});
  }).join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "setuid: Operation not permitted");
  expectProcessStillRoot();
}

}  // namespace
}  // namespace fg::platform
