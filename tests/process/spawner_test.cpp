// The process spawner with real programs: descriptors, environment, credentials, session,
// signal state, and the errors of a child that fails before its program runs.
#include "process/spawner.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "process/environment.h"
#include "support/in_child.h"

namespace fg::process {
namespace {

using namespace std::chrono_literals;

// A reaper ticking fast on the real clock: these tests wait for real exits.
class SpawnerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Reaper> reaper = NewReaper({.tick = 2ms});

  // Runs the program with its standard output on a pipe; gives the output and the exit.
  std::pair<std::string, ProcessState> run(SpawnOptions o) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    if (o.Files.size() < 2) o.Files.resize(2, -1);
    o.Files[1] = p[1];
    auto c = Spawn(*reaper, o);
    ::close(p[1]);
    if (!c) {
      ::close(p[0]);
      ADD_FAILURE() << c.error().Message();
      return {};
    }
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    auto s = c->Watch->Channel()->RecvFor(10s);
    EXPECT_TRUE(s) << "no exit";
    return {out, s.value_or(ProcessState{})};
  }

  static SpawnOptions program(std::string path, std::vector<std::string> args) {
    SpawnOptions o;
    o.Path = std::move(path);
    o.Args = std::move(args);
    o.Env = {"PATH=/usr/bin:/bin"};
    return o;
  }
};

TEST_F(SpawnerTest, EnvironmentArgumentsAndWorkingDirectoryAreExactlyTheGivenOnes) {
  auto o = program("/usr/bin/env", {"env"});
  o.Env = {"A=1", "B=two words"};
  EXPECT_EQ(run(o).first, "A=1\nB=two words\n");

  const auto dir = std::filesystem::temp_directory_path() / "spawner-dir";
  std::filesystem::create_directories(dir);
  o = program("/bin/sh", {"sh", "-c", "echo \"$0|$1\"; pwd", "zero", "one"});
  o.Dir = dir;
  auto [out, state] = run(o);
  EXPECT_EQ(out, "zero|one\n" + dir.string() + "\n");
  EXPECT_TRUE(state.Success());
  std::filesystem::remove_all(dir);
}

TEST_F(SpawnerTest, DescriptorsArePlacedEvenWhenSourcesSitInTheTargetRange) {
  // Two pipes whose write ends are parked on descriptors 41 and 40, then handed to the child as
  // 3 and 4 with a list that reaches past 41: placing 3 and 4 must not destroy 40 and 41 before
  // they are copied, and 40 and 41 must not stay open in the child.
  constexpr int kA = 41, kB = 40;
  ASSERT_EQ(::fcntl(kA, F_GETFD), -1) << "descriptor in use";
  ASSERT_EQ(::fcntl(kB, F_GETFD), -1) << "descriptor in use";
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  ASSERT_EQ(::dup3(a[1], kA, O_CLOEXEC), kA);
  ASSERT_EQ(::dup3(b[1], kB, O_CLOEXEC), kB);
  ::close(a[1]);
  ::close(b[1]);

  auto o = program("/bin/sh", {"sh", "-c",
                               "echo x >&3; echo y >&4; for f in 40 41; do [ -e /proc/self/fd/$f ] && echo leak$f; done; "
                               "exit 0"});
  o.Files.assign(kA + 1, -1);
  o.Files[3] = kA;
  o.Files[4] = kB;
  auto [out, state] = run(o);
  ::close(kA);
  ::close(kB);
  EXPECT_EQ(out, "");  // nothing leaked
  EXPECT_TRUE(state.Success());
  char buf[16] = {};
  ASSERT_EQ(::read(a[0], buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "x\n");
  ASSERT_EQ(::read(b[0], buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "y\n");
  ::close(a[0]);
  ::close(b[0]);
}

TEST_F(SpawnerTest, DescriptorsLeakedWithoutCloseOnExecStayOutOfTheChild) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  auto o = program("/bin/sh", {"sh", "-c", "[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && echo leaked || echo clean"});
  EXPECT_EQ(run(o).first, "clean\n");
  ::close(leaked);
}

TEST_F(SpawnerTest, SignalMaskAndIgnoredSignalsAreResetInTheChild) {
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ign, &old), 0);
  sigset_t block, prev;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &prev), 0);

  auto [out, state] = run(program("/bin/cat", {"cat", "/proc/self/status"}));

  ::pthread_sigmask(SIG_SETMASK, &prev, nullptr);
  ::sigaction(SIGUSR2, &old, nullptr);
  EXPECT_NE(out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << out;
}

TEST_F(SpawnerTest, CredentialsAndSessionApply) {
  auto o = program("/usr/bin/id", {"id"});
  o.Groups = std::vector<uint32_t>{65534, 100};
  o.Gid = 65534;
  o.Uid = 65534;
  auto [out, state] = run(o);
  EXPECT_NE(out.find("uid=65534"), std::string::npos) << out;
  EXPECT_NE(out.find("gid=65534"), std::string::npos) << out;
  EXPECT_NE(out.find("100("), std::string::npos) << out;

  // Field 6 of /proc/<pid>/stat is the session: a new session is led by the child itself.
  o = program("/bin/cat", {"cat", "/proc/self/stat"});
  o.Setsid = true;
  auto [stat, s2] = run(o);
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string stateChar;
  long ppid = 0, pgrp = 0, session = 0;
  in >> stateChar >> ppid >> pgrp >> session;
  const long pid = std::stol(stat);
  EXPECT_EQ(session, pid);
  EXPECT_EQ(pgrp, pid);
}

TEST_F(SpawnerTest, FailuresBeforeTheProgramRunsNameTheirStep) {
  const struct {
    const char* name;
    SpawnOptions opts;
    const char* want;
  } cases[] = {
      {"missing program", program("/nonexistent/prog", {"prog"}),
       "start /nonexistent/prog: No such file or directory"},
      {"bad directory",
       [] {
         auto o = program("/bin/true", {"true"});
         o.Dir = "/nonexistent/dir";
         return o;
       }(),
       "start /bin/true: chdir /nonexistent/dir: No such file or directory"},
      {"bad descriptor",
       [] {
         auto o = program("/bin/true", {"true"});
         o.Files = {-1, -1, -1, 999};
         return o;
       }(),
       "start /bin/true: dup2: Bad file descriptor"},
      {"no arguments", program("/bin/true", {}), "start /bin/true: no argument list given"},
  };
  for (const auto& c : cases) {
    auto r = Spawn(*reaper, c.opts);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

// A starter's own exec step and what it needs, made before the start: a program to execute, or
// without one a status to end the child with.
struct OwnExec {
  OwnExec(std::string path, std::vector<std::string> args, std::vector<std::string> env, int status = 0)
      : path(std::move(path)), args(std::move(args)), env(std::move(env)), status(status) {}
  std::string path;
  std::vector<std::string> args, env;
  CStrings argv{args}, envp{env};
  int status;

  static void Run(const void* arg) {
    const auto* e = static_cast<const OwnExec*>(arg);
    if (e->path.empty()) ::_exit(e->status);
    ::execve(e->path.c_str(), e->argv.Get(), e->envp.Get());
  }
};

TEST_F(SpawnerTest, AnExecStepRunsInPlaceOfTheExecAfterEveryOtherStep) {
  const auto dir = std::filesystem::temp_directory_path() / "spawner-exec-step";
  std::filesystem::create_directories(dir);
  const struct {
    const char* name;
    OwnExec step;
    std::string out;  // what the child wrote on descriptor 1
    int status;       // its exit status
  } cases[] = {
      {"executes its own program", OwnExec("/bin/sh", {"sh", "-c", "echo \"$0 $X\"; pwd", "own"}, {"X=1"}),
       "own 1\n" + dir.string() + "\n", 0},
      {"ends the child itself", OwnExec("", {}, {}, 3), "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = program("/bin/false", {"false"});
    o.Dir = dir;
    o.Exec = &OwnExec::Run;
    o.ExecArg = &c.step;
    auto [out, state] = run(o);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(state.ExitCode(), c.status);
  }
  std::filesystem::remove_all(dir);

  // A step that returns has failed as an exec would.
  const OwnExec missing("/nonexistent/prog", {"prog"}, {});
  auto o = program("/bin/true", {"true"});
  o.Exec = &OwnExec::Run;
  o.ExecArg = &missing;
  auto r = Spawn(*reaper, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "start /bin/true: No such file or directory");
}

// A step with a memory of its own runs on after the start has been reported, holding only the
// descriptors it was given: it answers on descriptor 3 whether a descriptor of this process
// left without close-on-exec reached it, waits for the starter to close its end, then ends.
struct Lingering {
  int leaked;
  static void Run(const void* arg) {
    const auto* l = static_cast<const Lingering*>(arg);
    const char open = ::fcntl(l->leaked, F_GETFD) >= 0 ? 'y' : 'n';
    (void)!::write(3, &open, 1);
    char c;
    while (::read(3, &c, 1) > 0) {
    }
    ::_exit(5);
  }
};

TEST_F(SpawnerTest, AnExecStepWithAMemoryOfItsOwnRunsOnAfterTheStart) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 0);
  const Lingering step{leaked};
  auto o = program("/bin/false", {"false"});
  o.Files = {-1, -1, -1, sv[1]};
  o.Exec = &Lingering::Run;
  o.ExecArg = &step;
  o.OwnMemory = true;
  auto c = Spawn(*reaper, o);  // returns while the step runs
  ::close(sv[1]);
  ::close(leaked);
  ASSERT_TRUE(c) << c.error().Message();
  char open = 0;
  ASSERT_EQ(::read(sv[0], &open, 1), 1);
  EXPECT_EQ(open, 'n');
  EXPECT_FALSE(c->Watch->Exited());
  ::close(sv[0]);
  auto state = c->Watch->Channel()->RecvFor(10s);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->ExitCode(), 5);
}

TEST_F(SpawnerTest, OnlyTheNamedSignalsAreResetWhenTheStarterNamesThem) {
  struct sigaction ign {}, oldUsr2 {}, oldPipe {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ign, &oldUsr2), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &oldPipe), 0);

  auto o = program("/bin/cat", {"cat", "/proc/self/status"});
  o.DefaultSignals = std::vector<int>{SIGUSR1, SIGUSR2, SIGCHLD};
  auto [out, state] = run(o);

  ::sigaction(SIGUSR2, &oldUsr2, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  // SIGPIPE (13) stays ignored, SIGUSR2 is back to its default.
  EXPECT_NE(out.find("SigIgn:\t0000000000001000\n"), std::string::npos) << out;
}

// Each child shares the memory of the thread that starts it until its exec: starts from many
// threads at once, failing ones among them, must each get their own output or failure.
TEST_F(SpawnerTest, StartsFromManyThreadsAtOnceEachGetTheirOwnOutcome) {
  constexpr int kThreads = 6, kStarts = 15;
  std::mutex mu;
  std::vector<std::string> wrong;
  auto note = [&](std::string what) {
    std::lock_guard lk(mu);
    wrong.push_back(std::move(what));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kStarts; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        switch (i % 3) {
          case 0: {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) return note("pipe");
            auto o = program("/bin/sh", {"sh", "-c", "echo " + tag});
            o.Files = {-1, p[1]};
            auto c = Spawn(*reaper, o);
            ::close(p[1]);
            std::string out;
            char buf[64];
            for (ssize_t n; c && (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
            ::close(p[0]);
            if (!c) {
              note(tag + ": " + c.error().Message());
              break;
            }
            auto s = c->Watch->Channel()->RecvFor(10s);
            if (out != tag + "\n" || !s || !s->Success()) note(tag + ": output \"" + out + "\"");
            break;
          }
          case 1: {
            const std::string path = "/nonexistent/" + tag;
            auto c = Spawn(*reaper, program(path, {"prog"}));
            const std::string want = "start " + path + ": No such file or directory";
            if (c || c.error().Message() != want) note(tag + ": " + (c ? "started" : c.error().Message()));
            break;
          }
          default: {
            auto o = program("/bin/true", {"true"});
            o.Dir = "/nonexistent/dir-" + tag;
            auto c = Spawn(*reaper, o);
            const std::string want = "start /bin/true: chdir " + o.Dir + ": No such file or directory";
            if (c || c.error().Message() != want) note(tag + ": " + (c ? "started" : c.error().Message()));
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

TEST(Start, WithoutAReaperGivesThePidAndCollectsAChildThatNeverRanItsProgram) {
  SpawnOptions o;
  o.Path = "/bin/sh";
  o.Args = {"sh", "-c", "exit 7"};
  auto pid = Start(o);
  ASSERT_TRUE(pid) << pid.error().Message();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);

  // In a child of its own, so that no other test's children are counted.
  EXPECT_EQ(fg::testing::InChild([] {
              SpawnOptions o;
              o.Path = "/nonexistent/prog";
              o.Args = {"prog"};
              auto failed = Start(o);
              if (failed) return std::string("started\n");
              std::string r;
              if (failed.error().Message() != "start /nonexistent/prog: No such file or directory")
                r += failed.error().Message() + "\n";
              // Already collected: no child is left over.
              int status = 0;
              if (::waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD) r += "a child is left\n";
              return r;
            }),
            "");
}

}  // namespace
}  // namespace fg::process
