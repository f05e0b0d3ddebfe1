#include "ferngated/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(ProcessHandle, FollowsOneProcessFromRunningToZombieToGone) {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto h = ProcessHandle::Open(child, "/nowhere");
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
  auto gone = ProcessHandle::Open(child, "/nowhere");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Errno(), ESRCH);
}

class LinkSettings : public ::testing::Test {
 protected:
  LinkSettings() {
    char tmpl[] = "/tmp/fg-launcher-links-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~LinkSettings() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& text) {
    testing::WriteFile(dir_ + "/" + name, text);
    return dir_ + "/" + name;
  }
  std::string dir_;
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
            "invalid value in " + bad + ": parsing \"x\": invalid syntax");
}

}  // namespace
}  // namespace fg::ferngated
