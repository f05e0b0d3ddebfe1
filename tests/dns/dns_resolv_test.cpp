/*
 * Tests a module that copies the host's resolv.conf into a tree under a lower directory and keeps
 * the copy current. InitializeDnsResolv makes the mirror's directories and picks the source,
 * StartDnsResolv copies and follows it, and StopDnsResolv ends the sync and any waiting task. When
 * resolv.conf is a link to a missing target, an empty temporary file stands in as the source until
 * the target appears. The fixture works on a small host root in a temporary directory; the last
 * test uses the real /etc/resolv.conf inside a private mount namespace. Changes arrive in the
 * background, so the checks on them poll.
 */
#include "dns/dns_resolv.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "commons/clock.h"
#include "support/child_program.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::dns {
namespace {

using fg::testing::FinishesWithin;
using fg::testing::ReadFileIfPresent;
using fg::testing::RenameOver;
using fg::testing::ThreadCount;
using fg::testing::TempDir;
using fg::testing::WaitUntil;
using fg::testing::WriteFile;

using namespace std::chrono_literals;
using logging::LogLevel;

constexpr auto kDeadline = 5s;

// Uses lstat, so a dangling link counts as existing; stat would follow it and report nothing
// there.
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

::testing::AssertionResult mirrors(const std::string& mirror, const std::string& want) {
  // A missing mirror yields no value, which differs from an empty string. Waiting for "" therefore
  // succeeds only once an empty file is really there.
  if (WaitUntil([&] { return ReadFileIfPresent(mirror) == want; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << mirror << " holds \"" << ReadFileIfPresent(mirror).value_or("<missing>")
                                       << "\", want \"" << want << "\"";
}

struct Access {
  uint32_t uid, gid, perm;
  bool operator==(const Access&) const = default;
};
// Prints the mode in octal, so a mismatch reads 0751 and not 489.
std::ostream& operator<<(std::ostream& os, const Access& a) {
  return os << fmt::format("{}:{} {:04o}", a.uid, a.gid, a.perm);
}
Access accessOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
  // directory's 040751 becomes 0751.
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// A host root in miniature: <root>/etc/resolv.conf, the lower directory and the write directory.
class DnsResolvTest : public fg::testing::LoggingTest {
 protected:
  void SetUp() override {
    // Capture begins before a test makes its module, so messages from the first set-up are
    // recorded too.
    log = &CaptureLogger("runtime");
    for (const char* d : {"etc", "lower", "write", "run"}) ASSERT_EQ(::mkdir((root / d).c_str(), 0755), 0);
    resolv = root / "etc/resolv.conf";
    paths = {root / "lower", root / "write", resolv};
  }
  // Where the host path lies in the mirror.
  std::string inMirror(const std::string& hostPath) const { return root / "lower" + hostPath; }

  TempDir root;
  std::string resolv;
  DnsResolvPaths paths;
  fg::testing::LogCapture* log = nullptr;
};

TEST_F(DnsResolvTest, MirrorsTheHostFileAndFollowsEditsAndReplacements) {
  // An unusual mode and group, so that directories made with default access could not pass the
  // comparison below. Changing the owner needs root.
  ASSERT_EQ(::chmod((root / "etc").c_str(), 0751), 0);
  ASSERT_EQ(::chown((root / "etc").c_str(), 0, 7), 0);
  WriteFile(resolv, "nameserver 192.0.2.1\n");

  auto made = NewDnsResolvModule(paths);
  DnsResolvModule& m = *made;
  ASSERT_TRUE(m.InitializeDnsResolv());
  const std::string mirror = inMirror(resolv);
  EXPECT_EQ(m.MirrorFile(), mirror);
  EXPECT_EQ(m.CurrentSource(), resolv);
  EXPECT_FALSE(exists(mirror)) << "nothing is copied before the start";
  EXPECT_FALSE(m.Waiting());
  // Every directory on the way carries the host's owner, group and mode.
  for (auto host = std::filesystem::path(resolv).parent_path(); host != "/"; host = host.parent_path()) {
    EXPECT_EQ(accessOf(inMirror(host)), accessOf(host)) << host;
  }

  ASSERT_TRUE(m.StartDnsResolv());
  // Read without polling: the first copy must be complete when StartDnsResolv returns.
  EXPECT_EQ(ReadFileIfPresent(mirror), "nameserver 192.0.2.1\n");
  WriteFile(resolv, "nameserver 192.0.2.2\n");
  ASSERT_TRUE(mirrors(mirror, "nameserver 192.0.2.2\n"));
  // A rename puts a new inode at the path. The write after it shows that following did not stay
  // with the old inode.
  RenameOver(resolv, "nameserver 192.0.2.3\n");
  ASSERT_TRUE(mirrors(mirror, "nameserver 192.0.2.3\n"));
  WriteFile(resolv, "nameserver 192.0.2.4\n");
  ASSERT_TRUE(mirrors(mirror, "nameserver 192.0.2.4\n")) << "the replaced file is watched in turn";

  m.StopDnsResolv();
  EXPECT_FALSE(m.SyncRunning());
  EXPECT_TRUE(log->Contains("Stop syncing file."));
}

TEST_F(DnsResolvTest, EtcAsALinkMirrorsTheDirectoryItResolvesTo) {
  ASSERT_EQ(::mkdir((root / "private").c_str(), 0710), 0);
  ASSERT_EQ(::mkdir((root / "private/etc").c_str(), 0750), 0);
  // SetUp made etc a real directory; it has to go before a link can take its name.
  ASSERT_EQ(::rmdir((root / "etc").c_str()), 0);
  ASSERT_EQ(::symlink("private/etc", (root / "etc").c_str()), 0);
  WriteFile(resolv, "nameserver 192.0.2.9\n");

  auto made = NewDnsResolvModule(paths);
  DnsResolvModule& m = *made;
  ASSERT_TRUE(m.InitializeDnsResolv());
  // The directory part is resolved, so the mirror lies under private/etc and no etc entry is made
  // beside it.
  EXPECT_EQ(m.MirrorFile(), inMirror(root / "private/etc/resolv.conf"));
  EXPECT_EQ(accessOf(inMirror(root / "private")).perm, 0710u);
  EXPECT_EQ(accessOf(inMirror(root / "private/etc")).perm, 0750u);
  EXPECT_FALSE(exists(inMirror(root / "etc")));
  ASSERT_TRUE(m.StartDnsResolv());
  EXPECT_EQ(ReadFileIfPresent(m.MirrorFile()), "nameserver 192.0.2.9\n");
  m.StopDnsResolv();
}

TEST_F(DnsResolvTest, InitializationFailures) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  // The cases run in order on one root, and the second relies on the first leaving no resolv.conf
  // behind. A missing file fails at once, whereas a dangling link is accepted and fails here only
  // because the temporary file has no directory to go in.
  const Case cases[] = {
      {"no resolver file", [] {},
       fmt::format("Error while reading {0}: lstat {0}: No such file or directory", resolv)},
      {"dangling link and no write directory",
       [&] {
         ASSERT_EQ(::symlink("../run/stub.conf", resolv.c_str()), 0);
         ASSERT_EQ(::rmdir((root / "write").c_str()), 0);
       },
       fmt::format("Cannot create tmp resolv.conf: open {}: No such file or directory", root / "write/resolvtmp.conf")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto made = NewDnsResolvModule(paths);
  DnsResolvModule& m = *made;
    auto s = m.InitializeDnsResolv();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want);
    // A failed set-up leaves no waiting task behind, and a start after it succeeds with nothing to
    // do.
    EXPECT_FALSE(m.Waiting());
    EXPECT_TRUE(m.StartDnsResolv()) << "no sync was chosen";
  }
}

TEST_F(DnsResolvTest, DanglingLinkMirrorsAnEmptyFileUntilTheTargetAppears) {
  // The target appears as resolvers make it: written in place, or renamed into place.
  struct Case {
    std::string name;
    std::function<void(const std::string&, const std::string&)> create;
  };
  const Case cases[] = {
      {"written", [](const std::string& p, const std::string& c) { WriteFile(p, c); }},
      {"renamed into place", [](const std::string& p, const std::string& c) { RenameOver(p, c); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one fixture. Without clearing, messages of the first round would satisfy
    // the log checks of the second; the removals below likewise bring back the dangling link.
    log->appender().Clear();
    const std::string target = root / "run/stub.conf";
    // Removes the link itself, not its target. In the first round neither exists, which remove
    // does not treat as an error.
    std::filesystem::remove(resolv);
    std::filesystem::remove(target);
    ASSERT_EQ(::symlink("../run/stub.conf", resolv.c_str()), 0);

    auto made = NewDnsResolvModule(paths);
  DnsResolvModule& m = *made;
    ASSERT_TRUE(m.InitializeDnsResolv());
    EXPECT_TRUE(log->Contains("Link to DNS resolve file does not exist."));
    const std::string tmp = root / "write/resolvtmp.conf";
    EXPECT_EQ(m.TmpResolvFile(), tmp);
    EXPECT_EQ(m.CurrentSource(), tmp);
    EXPECT_EQ(ReadFileIfPresent(tmp), "");
    EXPECT_TRUE(m.Waiting());
    ASSERT_TRUE(m.StartDnsResolv());
    // The mirror keeps the path of resolv.conf although the source is the temporary file, so its
    // place does not change when the source does.
    const std::string mirror = inMirror(resolv);
    EXPECT_EQ(ReadFileIfPresent(mirror), "") << "containers see an empty resolver file meanwhile";

    c.create(target, "nameserver 198.51.100.7\n");
    ASSERT_TRUE(mirrors(mirror, "nameserver 198.51.100.7\n"));
    // The new text can show in the mirror before the waiting ends, hence a second poll. The checks
    // after it do not poll: source, temporary file and log must be settled once Waiting turns
    // false.
    EXPECT_TRUE(WaitUntil([&] { return !m.Waiting(); }));
    EXPECT_EQ(m.CurrentSource(), resolv);
    EXPECT_FALSE(exists(tmp));
    EXPECT_TRUE(log->Contains("Found DNS resolve file."));

    // The link stays as it is and only its target is replaced, so the sync has to notice changes
    // behind the link.
    RenameOver(target, "nameserver 198.51.100.8\n");
    ASSERT_TRUE(mirrors(mirror, "nameserver 198.51.100.8\n"));
    m.StopDnsResolv();
  }
}

TEST_F(DnsResolvTest, OneWaitingTaskWhichTearDownEnds) {
  // Time moves only through Advance. Declared before the module, the clock outlives it, which
  // matters because a task may still be asleep on it when the module is destroyed.
  commons::FakeClock clock;
  const std::string target = root / "run/stub.conf";
  ASSERT_EQ(::symlink("../run/stub.conf", resolv.c_str()), 0);
  const std::string mirror = inMirror(resolv);
  // Must come before the count below; otherwise this thread would look like one the module had
  // left running.
  fg::testing::StartClockThread();  // the file syncs look at their changes on it
  const size_t before = ThreadCount();
  auto module = NewDnsResolvModule(paths, clock);
  auto& m = *module;
  // Setting up again without a stop must replace the waiting task, not add one: after each round
  // there is one sleeper and one thread above the starting count.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m.InitializeDnsResolv());
    // Waits until the task is asleep, so that the sleeper count is not read too early.
    ASSERT_TRUE(clock.BlockUntil(1));
    EXPECT_EQ(clock.Sleepers(), 1u) << "set-up " << i;
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == before + 1; })) << "set-up " << i << ": " << ThreadCount();
  }
  ASSERT_TRUE(m.StartDnsResolv());
  clock.Advance(1s);  // the target is still missing: the task keeps looking
  ASSERT_TRUE(clock.BlockUntil(1));

  // Nobody advances the clock here, so a stop that waited for the task's next look would hang. The
  // sleeper count is then read at once: the task must have left its sleep when the stop returns.
  FinishesWithin([&] { m.StopDnsResolv(); });
  EXPECT_FALSE(m.Waiting());
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == before; }));

  // After the tear-down nothing looks for the file any more ...
  WriteFile(target, "nameserver 203.0.113.5\n");
  // Five seconds would cover several looks, so an unchanged mirror shows that no task is left.
  clock.Advance(5s);
  EXPECT_EQ(ReadFileIfPresent(mirror), "");
  EXPECT_EQ(m.CurrentSource(), m.TmpResolvFile());
  // ... and the next set-up mirrors it directly.
  ASSERT_TRUE(m.InitializeDnsResolv());
  EXPECT_FALSE(m.Waiting());
  ASSERT_TRUE(m.StartDnsResolv());
  EXPECT_EQ(ReadFileIfPresent(mirror), "nameserver 203.0.113.5\n");
  m.StopDnsResolv();

  // The waiting task finds the file on its next look.
  std::filesystem::remove(target);
  ASSERT_TRUE(m.InitializeDnsResolv());
  ASSERT_TRUE(m.StartDnsResolv());
  // The mirror still held the text of the previous round; the new set-up's empty file has to
  // replace it.
  EXPECT_TRUE(mirrors(mirror, ""));
  // The task must already be asleep and the target written before the clock moves; then advancing
  // by one second ends that sleep and the next look finds the file.
  ASSERT_TRUE(clock.BlockUntil(1));
  WriteFile(target, "nameserver 203.0.113.6\n");
  clock.Advance(1s);
  EXPECT_TRUE(mirrors(mirror, "nameserver 203.0.113.6\n"));
  EXPECT_TRUE(WaitUntil([&] { return !m.Waiting(); }));

  // Destroying the module while it waits ends the task too.
  std::filesystem::remove(target);
  ASSERT_TRUE(m.InitializeDnsResolv());
  ASSERT_TRUE(m.StartDnsResolv());
  ASSERT_TRUE(clock.BlockUntil(1));
  // The module is destroyed without a stop. From here on m refers to a dead object, so the
  // remaining checks use just the clock and the thread count.
  FinishesWithin([&] { module.reset(); });
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == before; }));
}

TEST_F(DnsResolvTest, StartTwiceAndStopBeforeStart) {
  WriteFile(resolv, "nameserver 192.0.2.1\n");
  auto made = NewDnsResolvModule(paths);
  DnsResolvModule& m = *made;
  m.StopDnsResolv();
  EXPECT_TRUE(log->Messages().empty()) << "nothing to stop before the first set-up";

  ASSERT_TRUE(m.InitializeDnsResolv());
  m.StopDnsResolv();
  EXPECT_TRUE(log->Contains("File never started syncing or already stopped syncing."));
  ASSERT_TRUE(m.StartDnsResolv());
  // A second start succeeds, logs a message and leaves the sync running.
  ASSERT_TRUE(m.StartDnsResolv());
  EXPECT_TRUE(log->Contains("File sync already started."));
  EXPECT_TRUE(m.SyncRunning());
  m.StopDnsResolv();
  EXPECT_FALSE(m.SyncRunning());

  // A set-up that replaces a running sync ends it: two tasks never write one mirror.
  ASSERT_TRUE(m.StartDnsResolv());
  // An earlier stop already logged "Stop syncing file.", so the log is emptied to tie the message
  // to this set-up. The start above also shows that a stopped sync can start again without a new
  // set-up.
  log->appender().Clear();
  ASSERT_TRUE(m.InitializeDnsResolv());
  EXPECT_FALSE(m.SyncRunning());
  EXPECT_TRUE(log->Contains("Stop syncing file."));
}

// The host's own /etc/resolv.conf, mirrored for real. The test program runs itself again in a
// private mount namespace, where a temporary file is bind-mounted over /etc/resolv.conf: the
// host's file is never touched.
constexpr const char* kChildDirEnv = "FG_DNS_TEST_NS_DIR";
constexpr const char* kParentNsEnv = "FG_DNS_TEST_PARENT_MNT_NS";

// Gives the link text that identifies the mount namespace; processes in the same one read the same
// text. An empty result means the link could not be read, so callers check for it before
// comparing.
std::string mountNamespace() {
  char buf[64] = {};
  const ssize_t n = ::readlink("/proc/self/ns/mnt", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A failed ASSERT returns from this function, so none of the steps after it are reached, the mount
// included.
void runInPrivateNamespace(const std::string& dir) {
  // Refuse to mount anything unless this process really is in a namespace of its own.
  const char* parentNs = ::getenv(kParentNsEnv);
  ASSERT_NE(parentNs, nullptr);
  const std::string ns = mountNamespace();
  ASSERT_FALSE(ns.empty());
  ASSERT_NE(ns, parentNs) << "not in a private mount namespace";

  const std::string source = dir + "/source.conf";
  // After the bind mount both paths name one file, so writing to source.conf changes what
  // /etc/resolv.conf shows.
  ASSERT_EQ(::mount(source.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(ReadFileIfPresent("/etc/resolv.conf"), ReadFileIfPresent(source));

  fg::testing::LogCapture log("runtime");
  // No resolver path is given; the module then reads /etc/resolv.conf, as the check of its source
  // confirms.
  auto made = NewDnsResolvModule({dir + "/lower", dir + "/write"});
  DnsResolvModule& m = *made;
  ASSERT_TRUE(m.InitializeDnsResolv());
  // /etc may itself be a link. The mirror's path uses the resolved directory, while the source
  // keeps the plain path.
  const std::string etc = std::filesystem::canonical("/etc").string();
  EXPECT_EQ(m.MirrorFile(), dir + "/lower" + etc + "/resolv.conf");
  EXPECT_EQ(m.CurrentSource(), "/etc/resolv.conf");
  ASSERT_TRUE(m.StartDnsResolv());
  EXPECT_EQ(ReadFileIfPresent(m.MirrorFile()), "nameserver 192.0.2.53\n");
  // The text has to be written in place: a rename over source.conf would leave the mount on the
  // old inode.
  WriteFile(source, "nameserver 192.0.2.54\noptions ndots:2\n");
  ASSERT_TRUE(mirrors(m.MirrorFile(), "nameserver 192.0.2.54\noptions ndots:2\n"));
  FinishesWithin([&] { m.StopDnsResolv(); });
  EXPECT_TRUE(log.Contains("Stop syncing file."));
}

TEST(DnsResolvHostTest, RealResolvConfInAPrivateMountNamespace) {
  // The same test body serves parent and child. Without this branch the child would go on to start
  // a child of its own.
  if (const char* dir = ::getenv(kChildDirEnv)) {
    runInPrivateNamespace(dir);
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
  if (!exists("/etc/resolv.conf")) GTEST_SKIP() << "this host has no /etc/resolv.conf";

  TempDir dir;
  for (const char* d : {"lower", "write"}) ASSERT_EQ(::mkdir((dir / d).c_str(), 0755), 0);
  WriteFile(dir / "source.conf", "nameserver 192.0.2.53\n");
  const auto hostBefore = ReadFileIfPresent("/etc/resolv.conf");
  struct stat hostSt{};
  ASSERT_EQ(::stat("/etc/resolv.conf", &hostSt), 0);

  char self[4096] = {};
  // readlink adds no terminator, so the buffer starts zeroed and its last byte is held back.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // Has to match this test's suite and name. If it did not, the child would run no test and could
  // still exit with 0; the search for "1 test" in its output catches that.
  const std::string filter = "--gtest_filter=DnsResolvHostTest.RealResolvConfInAPrivateMountNamespace";
  const std::string outPath = dir / "child.log";
  fg::testing::ChildOptions options;
  options.env = {{kChildDirEnv, dir.path()}, {kParentNsEnv, mountNamespace()}};
  options.out = fg::testing::ChildOptions::Sink::File;
  options.outFile = outPath;
  // unshare -m gives the child its own mount namespace, and private propagation keeps its bind
  // mount from showing up in this one.
  const auto ran = fg::testing::RunProgram({"/usr/bin/unshare", "-m", "--propagation", "private", self, filter},
                                           options, 60s);
  EXPECT_FALSE(ran.timedOut) << "the run in the namespace did not end";
  EXPECT_EQ(ran.status, 0) << ReadFileIfPresent(outPath).value_or("");
  EXPECT_NE(ReadFileIfPresent(outPath).value_or("").find("[  PASSED  ] 1 test"), std::string::npos)
      << ReadFileIfPresent(outPath).value_or("");

  // The mirror was made in the temporary tree; the host's file is as it was.
  const std::string etc = std::filesystem::canonical("/etc").string();
  // The temporary tree is on a filesystem both runs see, so the parent can read the child's
  // mirror, which stays in place after the stop.
  EXPECT_EQ(ReadFileIfPresent(dir / "lower" + etc + "/resolv.conf"), "nameserver 192.0.2.54\noptions ndots:2\n");
  EXPECT_EQ(ReadFileIfPresent("/etc/resolv.conf"), hostBefore);
  struct stat hostAfter{};
  ASSERT_EQ(::stat("/etc/resolv.conf", &hostAfter), 0);
  // Equal text alone would miss a file replaced by an identical copy; inode and device show that
  // it is the same file.
  EXPECT_EQ(hostAfter.st_ino, hostSt.st_ino);
  EXPECT_EQ(hostAfter.st_dev, hostSt.st_dev);
}

}  // namespace
}  // namespace fg::dns
