/*
 * Tests choosing the overlay mount points, mounting a tmpfs on them and taking the mounts down
 * again. The selection test feeds a canned kernel answer and compares the resulting list. The
 * manager tests swap the mount and unmount functions for recorders, so order, rollback and logging
 * are checked without real mounts. The tests that do mount run their body through InChild, in a
 * mount namespace of their own, and bring back a string of differences that must be empty. They
 * change ownership and mount file systems, so they need root rights.
 */
#include "worker/tmpfs_overlay.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/in_child.h"

#include "sandbox/mountinfo.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fg::worker {
namespace {

namespace fs = std::filesystem;

// Gives the same answer to whatever is asked and keeps the last attribute number, so a test can
// check both the decision and the question behind it. An asked_ still at -1 means there was no
// query.
class FakeAttributes : public platform::IPlatAttribute {
 public:
  explicit FakeAttributes(Result<bool> answer) : answer_(std::move(answer)) {}
  Result<bool> HasPlatformAttribute(int attribute) override {
    asked_ = attribute;
    return answer_;
  }
  int asked_ = -1;

 private:
  Result<bool> answer_;
};

TEST(NewOverlayManager, ChoosesMountPointsByKernelAndSwitch) {
  dir::DirLibrary lib("/a/fgc/packages/1.11.6");
  lib.SetWriteDir("/w");
  // The vectors are compared whole, so this order, DNS directory first, is part of what the test
  // demands.
  const std::vector<std::string> both = {lib.DnsResolutionLowerDir(), lib.ContainerOverlaysDir()};
  struct Case {
    Result<bool> attribute;
    bool useSwitch;
    bool mounts;
  };
  const Case cases[] = {
      {true, false, true},                         // a new kernel needs them whatever the switch
      {false, false, false},                       // an old kernel only on request
      {false, true, true},
      {Result<bool>(Fail("no kernel version")), false, true},  // unknown: be safe
  };
  for (const auto& c : cases) {
    FakeAttributes attrs(c.attribute);
    overlayManager m = newOverlayManager(attrs, lib, c.useSwitch);
    EXPECT_EQ(attrs.asked_, platform::NonOverlappingOverlayDirsAttribute);
    // A failed lookup prints as false here, so the message "false false" fits both the old kernel
    // without the switch and the unknown kernel without it.
    EXPECT_EQ(m.mountPoints, c.mounts ? both : std::vector<std::string>{})
        << c.attribute.value_or(false) << " " << c.useSwitch;
  }
}

// A manager over fake mount operations that record what they were asked.
struct Recorded {
  std::vector<std::string> calls;
  std::string failMount;
  bool failUnmount = false;

  // The lambdas capture this, so the Recorded object must outlive the manager and stay where it
  // is. Both record the call before deciding on failure, so refused attempts show up in calls too.
  overlayManager Manager(std::vector<std::string> points) {
    overlayManager m;
    m.mountPoints = std::move(points);
    m.mountFunc = [this](const std::string& p) -> Status {
      calls.push_back("mount " + p);
      if (p == failMount) return Fail("mount refused");
      return Ok();
    };
    m.unmountFunc = [this](const std::string& p) -> Status {
      calls.push_back("unmount " + p);
      if (failUnmount) return Fail("not mounted");
      return Ok();
    };
    return m;
  }
};

class OverlayManagerTest : public fg::testing::LoggingTest {};

TEST_F(OverlayManagerTest, FailedSecondMountUndoesTheFirst) {
  auto& cap = CaptureLogger("runtime");
  Recorded r;
  r.failMount = "/b";
  auto m = r.Manager({"/a", "/b", "/c"});
  Status st = m.SetUp();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "mount refused");
  // /b is refused, so /c is not attempted and only /a, the one mount that succeeded, is undone.
  // The error returned above is still that of the mount, not one from the clean-up.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"mount /a", "mount /b", "unmount /a"}));
  EXPECT_TRUE(cap.Contains("Setting up overlay tmpfs mounts"));
  EXPECT_TRUE(cap.Contains("Tearing down overlay tmpfs mounts"));
}

TEST_F(OverlayManagerTest, TearDownLogsEachFailureAndGoesOn) {
  auto& cap = CaptureLogger("runtime");
  Recorded r;
  r.failUnmount = true;
  auto m = r.Manager({"/a", "/b"});
  m.TearDown();
  // With each unmount failing, /b is still attempted after /a, and the errors below come in that
  // same order, one per path.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"unmount /a", "unmount /b"}));
  const auto errors = cap.appender().Messages(logging::LogLevel::Error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("Failed to unmount tmpfs"), std::string::npos);
  EXPECT_NE(errors[0].find("\"path\": \"/a\""), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("\"errorString\": \"not mounted\""), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("\"path\": \"/b\""), std::string::npos) << errors[1];
}

TEST_F(OverlayManagerTest, EmptyListDoesNothing) {
  auto& cap = CaptureLogger("runtime");
  Recorded r;
  auto m = r.Manager({});
  EXPECT_TRUE(m.SetUp().has_value());
  m.TearDown();
  EXPECT_TRUE(r.calls.empty());
  // An empty list must not even write the set-up and tear-down messages that the rollback test
  // expects.
  EXPECT_TRUE(cap.Messages().empty());
}

using fg::testing::InChild;

// "" when the path is a tmpfs with that owner, group and mode; else what differs.
std::string CheckTmpfs(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  // Once a tmpfs is mounted, both calls see its root and not the directory underneath, so matching
  // values show that the owner and mode were carried over.
  struct statfs sfs;
  struct stat st;
  if (statfs(path.c_str(), &sfs) != 0 || stat(path.c_str(), &st) != 0) return path + ": cannot stat\n";
  std::string r;
  if (sfs.f_type != TMPFS_MAGIC) r += path + ": not a tmpfs\n";
  // The mask drops the file type but keeps the sticky, setuid and setgid bits, so 01755 is not
  // mistaken for 0755.
  if (st.st_uid != uid || st.st_gid != gid || (st.st_mode & 07777) != mode) {
    r += fmt::format("{}: {}:{} {:o}, want {}:{} {:o}\n", path, st.st_uid, st.st_gid, st.st_mode & 07777, uid, gid, mode);
  }
  return r;
}

int MountCount(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    // The blanks on both sides stop /x/dns from matching /x/dns2. A path with a space in it would
    // not be found, as the table writes the space as \040.
    if (line.find(" " + path + " ") != std::string::npos) ++count;
  }
  return count;
}

TEST(TmpfsOverlay, SetUpTwiceAfterAMountWasRemovedByHand) {
  const fg::testing::TempDir dir("tmpfs_overlay");
  const std::string base = dir.path();
  const std::string a = base + "/dns", b = base + "/overlays dir";  // the table escapes the space
  ASSERT_EQ(mkdir(a.c_str(), 0), 0);
  ASSERT_EQ(mkdir(b.c_str(), 0), 0);
  // The umask filters the mode given to mkdir but not the one given to chmod, so the exact bits
  // are set here.
  ASSERT_EQ(chmod(a.c_str(), 0710), 0);
  ASSERT_EQ(chmod(b.c_str(), 01755), 0);
  ASSERT_EQ(chown(a.c_str(), 1234, 5678), 0);

  std::string report = InChild([&] {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare failed");
    // Without this, mounts under a shared parent would propagate out of the new namespace to the
    // one it was copied from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("make-private failed");
    fg::testing::LogCapture cap("runtime");
    overlayManager m;
    m.mountPoints = {a, b};
    m.mountFunc = mountTmpfsWithSamePermissions;
    m.unmountFunc = unmountTmpfs;

    std::string r;
    if (auto st = m.SetUp(); !st) return "first SetUp: " + st.error().Message();
    r += CheckTmpfs(a, 1234, 5678, 0710) + CheckTmpfs(b, 0, 0, 01755);
    // The marker lives inside the first tmpfs; a second one mounted on top would hide it, which is
    // how the later check notices.
    std::ofstream(a + "/marker") << "kept";

    // Left over from an earlier run on one side, removed by hand on the other.
    if (umount2(b.c_str(), 0) != 0) return r + "manual umount failed";
    // Now a is still mounted and b is not: the second SetUp must leave a alone and mount b afresh
    // with its permissions.
    if (auto st = m.SetUp(); !st) return r + "second SetUp: " + st.error().Message();
    if (!fs::exists(a + "/marker")) r += "the mounted tmpfs was mounted over\n";
    if (MountCount(a) != 1) r += fmt::format("{} mounts at {}\n", MountCount(a), a);
    r += CheckTmpfs(b, 0, 0, 01755);

    m.TearDown();
    for (const auto& p : {a, b}) {
      auto mounted = sandbox::IsMountPoint(p);
      // A failed lookup counts as still mounted, so an unknown state cannot pass.
      if (!mounted || *mounted) r += p + " still mounted after TearDown\n";
    }
    // Nothing is mounted any more: a second tear-down finds both gone, which is no failure.
    cap.appender().Clear();
    m.TearDown();
    // TearDown's outcome is read from the log, so any error line left after the clearing above
    // fails the test.
    for (const auto& msg : cap.appender().Messages(logging::LogLevel::Error)) r += "logged: " + msg + "\n";
    return r;
  });
  EXPECT_EQ(report, "");
}

// A tear-down wants the tmpfs gone: a path that is not (or no longer) a mount point, or that does
// not exist, is unmounted already; a tmpfs still in use is a failure.
TEST(TmpfsOverlay, UnmountCountsAGoneMountAsDoneAndABusyOneAsAFailure) {
  const fg::testing::TempDir dir("tmpfs_overlay");
  const std::string plain = dir.path() + "/plain", busy = dir.path() + "/busy";
  ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(busy.c_str(), 0755), 0);
  std::string report = InChild([&] {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare failed");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("make-private failed");
    std::string r;
    for (const std::string& gone : {plain, dir.path() + "/missing"}) {
      if (auto st = unmountTmpfs(gone); !st) r += gone + ": " + st.error().Message() + "\n";
    }
    if (mount("tmpfs", busy.c_str(), "tmpfs", 0, nullptr) != 0) return r + "mount failed";
    // An open file keeps the tmpfs in use, so unmounting it gives EBUSY until the descriptor is
    // closed.
    const int fd = open((busy + "/held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return r + "open failed";
    Status st = unmountTmpfs(busy);
    if (st) r += "a busy tmpfs was reported unmounted\n";
    if (!st && st.error().Errno() != EBUSY) r += "busy: " + st.error().Message() + "\n";
    close(fd);
    // The same call must succeed once the file is closed, so the refused attempt has to leave the
    // mount in place and removable.
    if (auto again = unmountTmpfs(busy); !again) r += "after close: " + again.error().Message() + "\n";
    if (auto mounted = sandbox::IsMountPoint(busy); !mounted || *mounted) r += "still mounted\n";
    return r;
  });
  EXPECT_EQ(report, "");
}

TEST(TmpfsOverlay, MissingDirectoryIsAnError) {
  Status st = mountTmpfsWithSamePermissions("/nonexistent/overlay/dir");
  ASSERT_FALSE(st.has_value());
  // The system's error number must survive into the returned error. No mount can take place on a
  // missing path, so this test needs no namespace.
  EXPECT_EQ(st.error().Errno(), ENOENT) << st.error().Message();
}

}  // namespace
}  // namespace fg::worker
