#include "ferngated/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clonebinary/clonebinary.h"
#include "ferngated/host_check.h"
#include "harness.h"

namespace fg::ferngated {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(ParseDecimal, AsThePidAndSettingFilesHoldIt) {
  const std::pair<const char*, int64_t> good[] = {{"42", 42}, {"42\n", 42}, {"+7", 7}, {"-3", -3}, {"007", 7}};
  for (auto [text, v] : good) EXPECT_EQ(ParseDecimal(text), v) << text;
  for (const char* text : {"", "\n", "42\n\n", " 42", "4 2", "0x10", "1.0", "99999999999999999999"}) {
    EXPECT_FALSE(ParseDecimal(text)) << text;
  }
}

TEST(CmdlineNamesCoreDir, FlagFormsAndPaths) {
  const std::string core = "/opt/fg/packages/1.11.6";
  struct Case {
    std::vector<std::string> args;
    bool names;
  };
  const Case cases[] = {
      {{"/x/bin/daemon", "-core-dir", core, "-ferngatedPid", "9"}, true},
      {{"/x/bin/daemon", "--core-dir", core + "/"}, true},
      {{"daemon", "-port", "8000", "-core-dir=" + core}, true},
      {{"daemon", "--core-dir=/opt/fg/packages/./1.11.6"}, true},
      {{"daemon", "-core-dir", "/opt/fg/packages/1.11.5"}, false},
      {{"daemon", "-core-dir"}, false},
      {{core, "x", "-core-dir-x", core}, false},
      {{"sleep", "30"}, false},
      {{}, false},  // a zombie's empty command line
  };
  for (const auto& c : cases) EXPECT_EQ(CmdlineNamesCoreDir(c.args, core), c.names) << ::testing::PrintToString(c.args);
}

TEST(CmdlineCoreDirs, EveryValueCleaned) {
  using V = std::vector<std::string>;
  EXPECT_EQ(CmdlineCoreDirs({"daemon", "-core-dir", "/a/./b/", "--core-dir=/c", "-core-dir="}), (V{"/a/b", "/c"}));
  EXPECT_EQ(CmdlineCoreDirs({"daemon", "-core-dir"}), V{});
  EXPECT_EQ(CmdlineCoreDirs({"-core-dir", "/program-name-is-not-a-flag"}), V{});
}

// A child that does nothing until killed, after setting its user ids.
pid_t childWithUids(uid_t real, uid_t effective, uid_t saved) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresuid(real, effective, saved) != 0) ::_exit(126);
    for (;;) ::pause();
  }
  return pid;
}

void endChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(RunsAsRoot, EveryUserIdMustBeRoot) {
  struct Case {
    uid_t real, effective, saved;
    bool root;
  };
  const Case cases[] = {
      {0, 0, 0, true},
      {65534, 65534, 65534, false},
      {65534, 0, 0, false},  // a set-user-id program started by someone else
      {0, 65534, 0, false},
      {0, 0, 65534, false},
  };
  for (const auto& c : cases) {
    const pid_t pid = childWithUids(c.real, c.effective, c.saved);
    // The ids are set once the child's status says so; until then it is still all root.
    const std::string want = fmt::format("Uid:\t{}\t{}\t{}\t", c.real, c.effective, c.saved);
    EXPECT_TRUE(testing::WaitFor([&] { return testing::ReadFile(fmt::format("/proc/{}/status", pid)).find(want) != std::string::npos; }));
    EXPECT_EQ(RunsAsRoot(pid), c.root) << c.real << "/" << c.effective << "/" << c.saved;
    endChild(pid);
  }
  pid_t vanished = ::fork();
  if (vanished == 0) ::_exit(0);
  ::waitpid(vanished, nullptr, 0);
  EXPECT_FALSE(RunsAsRoot(vanished));
}

TEST(DaemonMode, TheFirstArgumentAfterTheDaemonsFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string mode;
  };
  const Case cases[] = {
      {{"/c/bin/daemon", "-core-dir", "/c", "-ferngatedPid", "9"}, ""},
      {{"/c/bin/daemon", "-core-dir=/c", "-port=8000", "-fda=true"}, ""},
      {{"/c/bin/daemon", "--port", "8000", "-core-dir", "/c", "removeLeftovers"}, "removeLeftovers"},
      {{"/proc/self/exe", "plainProcessInit", "0", "/bin/f", "-core-dir", "/c"}, "plainProcessInit"},
      {{"/proc/self/exe", "containerInit"}, "containerInit"},
      // A switch never takes the next word: that word is the mode.
      {{"daemon", "-version", "containerInit"}, "containerInit"},
      // The value of a flag is no mode, whatever it reads.
      {{"daemon", "-core-dir", "removeLeftovers"}, ""},
      {{"daemon", "--", "-port"}, "-port"},
      {{"daemon", "-", "x"}, "-"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DaemonMode(c.args), c.mode) << ::testing::PrintToString(c.args);
  for (const char* helper : {"plainProcessInit", "containerInit", "removeLeftovers"}) {
    EXPECT_TRUE(IsDaemonHelperMode(helper)) << helper;
  }
  for (const char* daemon : {"", "start", "plainprocessinit"}) EXPECT_FALSE(IsDaemonHelperMode(daemon)) << daemon;
}

// Which programs count as the daemon's: the file itself, or a sealed in-memory copy under the
// daemon's clone name, whatever its bytes (the file may have been replaced by an upgrade since
// the copy was made), and nothing else.
class DaemonProgram : public ::testing::Test {
 protected:
  DaemonProgram() {
    daemon_ = dir_ + "/daemon";
    std::filesystem::copy_file(FG_STANDIN_DAEMON, daemon_);
  }
  ~DaemonProgram() override {
    for (pid_t p : children_) endChild(p);
  }

  // A memory file holding the bytes of path (plus extra), named and sealed as asked.
  int memoryCopy(const std::string& path, const std::string& name, bool seal, const std::string& extra = "") {
    auto fd = clonebinary::memfdCreate(name);
    EXPECT_TRUE(fd) << fd.error().Message();
    const std::string bytes = testing::ReadFile(path) + extra;
    EXPECT_EQ(::write(*fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::fchmod(*fd, 0755);
    if (seal) {
      EXPECT_TRUE(clonebinary::memfdSeal(*fd));
    }
    return *fd;
  }

  // Runs the program (a path, or a memory file by descriptor) as a child that waits to be ended.
  pid_t run(const std::string& program, std::vector<std::string> args = {"daemon", "-core-dir", "/nowhere"}) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    children_.push_back(pid);
    // Running the new program once /proc/<pid>/exe is no longer the test's own.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_TRUE(testing::WaitFor([&] {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
      return !ec && exe != self;
    }));
    return pid;
  }
  pid_t runFd(int fd, std::vector<std::string> args = {"daemon", "-core-dir", "/nowhere"}) {
    pid_t pid = run(fmt::format("/proc/self/fd/{}", fd), std::move(args));
    ::close(fd);
    return pid;
  }

  const fg::testing::TempDir tmp_{"fg-launcher-program"};
  const std::string dir_ = tmp_.path();
  std::string daemon_;
  std::vector<pid_t> children_;
};

TEST_F(DaemonProgram, TheFileOrASealedCloneOnly) {
  const std::string other = dir_ + "/other";
  std::filesystem::copy_file("/bin/sleep", other);
  const std::string cloneName = clonebinary::CloneName();
  struct Case {
    const char* what;
    pid_t pid;
    bool daemon;
  };
  const Case cases[] = {
      {"the file", run(daemon_), true},
      {"its clone", runFd(*clonebinary::cloneBinary(daemon_)), true},
      {"its bytes under the clone name, sealed", runFd(memoryCopy(daemon_, cloneName, true)), true},
      // What a daemon started before the file was replaced runs.
      {"other bytes under the clone name, sealed", runFd(memoryCopy(daemon_, cloneName, true, "x")), true},
      {"its bytes under the clone name, unsealed", runFd(memoryCopy(daemon_, cloneName, false)), false},
      {"its bytes under another name", runFd(memoryCopy(daemon_, "fgc_other", true)), false},
      {"another program", run(other, {"sleep", "60"}), false},
  };
  for (const auto& c : cases) {
    auto r = RunsDaemonImage(c.pid, daemon_);
    ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
    EXPECT_EQ(*r, c.daemon) << c.what;
  }
  // With the file gone, only a clone can still be the daemon's.
  EXPECT_EQ(RunsDaemonImage(cases[0].pid, dir_ + "/missing"), false);
  EXPECT_EQ(RunsDaemonImage(cases[1].pid, dir_ + "/missing"), true);
}

TEST(ProcessHandle, FollowsOneProcessFromRunningToZombieToGone) {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto h = ProcessHandle::Open(child);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(ExamineProc(child), ProcState::Running);
  EXPECT_FALSE(h->WaitExit(20ms));

  ASSERT_TRUE(h->Signal(SIGTERM));
  EXPECT_TRUE(h->WaitExit(10s));
  EXPECT_EQ(ExamineProc(child), ProcState::Zombie);
  EXPECT_EQ(ReadCmdline(child).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});

  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(ExamineProc(child), ProcState::Absent);
  if (h->HasPidfd()) {
    // Held by its descriptor, the ended process can never be confused with a later one.
    auto s = h->Signal(SIGTERM);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Errno(), ESRCH);
  }
  auto gone = ProcessHandle::Open(child);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Errno(), ESRCH);
}

class LinkSettings : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& text) {
    testing::WriteFile(dir_ + "/" + name, text);
    return dir_ + "/" + name;
  }
  const fg::testing::TempDir tmp_{"fg-launcher-links"};
  const std::string dir_ = tmp_.path();
};

TEST_F(LinkSettings, OnlyOneIsOn) {
  const std::pair<const char*, bool> cases[] = {{"1", false}, {"1\n", false}, {"0\n", true}, {"2", true}, {"-1", true}};
  for (auto [text, notSet] : cases) EXPECT_EQ(isLinkValueNotSet(file("s", text)), notSet) << text;
  EXPECT_FALSE(isLinkValueNotSet(file("s", "1\n\n")));
  EXPECT_FALSE(isLinkValueNotSet(file("s", "")));
}

TEST_F(LinkSettings, FailuresOfBothFilesAreJoined) {
  const std::string on = file("on", "1\n");
  const std::string off = file("off", "0\n");
  const std::string bad = file("bad", "x\n");
  const std::string none = dir_ + "/none";
  EXPECT_TRUE(validatePlatformSecurity(on, on));
  EXPECT_EQ(validatePlatformSecurity(on, off).error().Message(), kInsecureOSMessage);
  EXPECT_EQ(validatePlatformSecurity(none, on).error().Message(), "stat " + none + ": No such file or directory");
  EXPECT_EQ(validatePlatformSecurity(none, none).error().Message(),
            "stat " + none + ": No such file or directory.stat " + none + ": No such file or directory");
  EXPECT_EQ(validatePlatformSecurity(bad, off).error().Message(),
            "invalid value in " + bad + ": \"x\" is not an integer");
}

}  // namespace
}  // namespace fg::ferngated
