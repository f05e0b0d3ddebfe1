/*
 * Runs the Linux platform modules against the real kernel: files in a temporary directory, mounts,
 * namespaces, pseudo-terminals and resource limits. File changes are mostly checked with a direct
 * lstat, so that a wrapper is not judged by its own report. Changing owners to arbitrary ids and
 * creating device nodes need root, while the mount and namespace tests skip themselves where the
 * kernel refuses permission. Some tests briefly change the umask, the descriptor limit or the
 * uname source, which the whole process shares.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/kernel_version.h"
#include "support/temp_dir.h"

namespace fg::platform {
namespace {

using ::testing::ElementsAre;
using commons::UniqueFd;
using fg::testing::TempDir;

// A failed assertion returns from this helper only; the calling test goes on.
void touch(const std::string& path, mode_t mode, const std::string& content = "") {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  // open applies the umask to the mode and ignores it for an existing file, so chmod sets the
  // exact value.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Describes a link itself, not its target. On failure the test is marked failed and a zeroed
// struct comes back. The word struct is required because a function of the same name hides the
// type.
struct stat lstatOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// A regular file has no type flag, a block device has ModeDevice, and a character device has both
// ModeDevice and ModeCharDevice. SyscallMode goes the other way and drops the type flags, keeping
// permissions, setuid, setgid and sticky.
TEST(FileModeTest, StatModesMapToTheFlagLayout) {
  struct Case {
    uint32_t st;
    FileMode want;
  };
  const Case cases[] = {
      {S_IFREG | 0600, 0600},
      {S_IFDIR | 0755, ModeDir | 0755},
      {S_IFLNK | 0777, ModeSymlink | 0777},
      {S_IFCHR | 0000, ModeDevice | ModeCharDevice},
      {S_IFBLK | 0660, ModeDevice | 0660},
      {S_IFIFO | 0644, ModeNamedPipe | 0644},
      {S_IFSOCK | 0755, ModeSocket | 0755},
      {S_IFREG | S_ISUID | S_ISGID | 0755, ModeSetuid | ModeSetgid | 0755},
      {S_IFDIR | S_ISVTX | 0777, ModeDir | ModeSticky | 0777},
  };
  for (auto c : cases) EXPECT_EQ(FileModeFromStat(c.st), c.want) << std::oct << c.st;
  EXPECT_EQ(SyscallMode(ModeDir | ModeSymlink | ModeSetgid | ModeSticky | ModeSetuid | 0750),
            static_cast<uint32_t>(S_ISUID | S_ISGID | S_ISVTX | 0750));
  // Octal, padded to eleven digits, which is enough for 32 bits: ModeDir is the top bit and prints
  // as 20000000000 before the permissions are added.
  EXPECT_EQ(FormatFileMode(0600), "00000000600");
  EXPECT_EQ(FormatFileMode(ModeDir | 0755), "20000000755");
}

TEST(SyscallModuleTest, LstatChmodAndOwnersOnLinks) {
  TempDir t;
  IPlatSyscall& sys = GetPlatSyscallModule();
  touch(t / "target", 0644, "hello");
  ASSERT_EQ(::symlink((t / "target").c_str(), (t / "link").c_str()), 0);

  auto link = sys.Lstat(t / "link");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->IsSymlink());
  auto target = sys.Lstat(t / "target");
  ASSERT_TRUE(target);
  EXPECT_TRUE(target->IsRegular());
  EXPECT_EQ(target->Size, 5);
  EXPECT_EQ(target->Mode, 0644u);

  // Chmod follows the link; Lchown does not, and -1 keeps a value.
  ASSERT_TRUE(sys.Chmod(t / "link", ModeSetgid | 0640));
  EXPECT_EQ(lstatOf(t / "target").st_mode & 07777, static_cast<mode_t>(S_ISGID | 0640));
  ASSERT_TRUE(sys.Lchown(t / "link", 1234, -1));
  EXPECT_EQ(lstatOf(t / "link").st_uid, 1234u);
  // The expected 0 is the group the link was created with, so this relies on the test running as
  // root.
  EXPECT_EQ(lstatOf(t / "link").st_gid, 0u);
  EXPECT_EQ(lstatOf(t / "target").st_uid, 0u);

  auto missing = sys.Lstat(t / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  // The bare system text, without call name or path, unlike the message of CreateDir further down.
  EXPECT_EQ(missing.error().Message(), "No such file or directory");
}

TEST(SyscallModuleTest, DescriptorCallsChangeTheLinkItselfNotItsTarget) {
  TempDir t;
  IPlatSyscall& sys = GetPlatSyscallModule();
  touch(t / "target", 0644);
  ASSERT_EQ(::symlink((t / "target").c_str(), (t / "link").c_str()), 0);

  // O_PATH with O_NOFOLLOW opens the link itself; without O_PATH the same open fails with ELOOP,
  // as the end of this test shows.
  auto fd = sys.Openat(AT_FDCWD, t / "link", O_PATH | O_NOFOLLOW, 0);
  ASSERT_TRUE(fd);
  // With AT_EMPTY_PATH and an empty name the call acts on the descriptor, so no path is looked up
  // a second time.
  auto info = sys.Fstatat(fd->Get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsSymlink());
  ASSERT_TRUE(sys.Fchownat(fd->Get(), "", 1234, 4321, AT_EMPTY_PATH));
  EXPECT_EQ(lstatOf(t / "link").st_uid, 1234u);
  EXPECT_EQ(lstatOf(t / "link").st_gid, 4321u);
  EXPECT_EQ(lstatOf(t / "target").st_uid, 0u);

  // The mode of a file opened by path only is changed through its proc link.
  auto tf = sys.Openat(AT_FDCWD, t / "target", O_PATH | O_NOFOLLOW, 0);
  ASSERT_TRUE(tf);
  ASSERT_TRUE(sys.Chmod("/proc/self/fd/" + std::to_string(tf->Get()), 0600));
  EXPECT_EQ(lstatOf(t / "target").st_mode & 07777, 0600u);
  // The flags passed to Openat did not include O_CLOEXEC, so the wrapper must have added it.
  EXPECT_GE(fcntl(tf->Get(), F_GETFD) & FD_CLOEXEC, 1);

  // A link is not opened as a directory.
  ASSERT_EQ(::mkdir((t / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((t / "dir").c_str(), (t / "dirlink").c_str()), 0);
  // O_DIRECTORY changes the error for the same link: ENOTDIR with it, ELOOP with O_NOFOLLOW alone.
  auto viaLink = sys.Openat(AT_FDCWD, t / "dirlink", O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().Errno(), ENOTDIR);
  auto linkItself = sys.Openat(AT_FDCWD, t / "dirlink", O_RDONLY | O_NOFOLLOW, 0);
  ASSERT_FALSE(linkItself);
  EXPECT_EQ(linkItself.error().Errno(), ELOOP);
}

TEST(SyscallModuleTest, CreateAndRemoveRelativeToADirectory) {
  TempDir t;
  IPlatSyscall& sys = GetPlatSyscallModule();
  auto dir = sys.Openat(AT_FDCWD, t.path(), O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(dir);
  ASSERT_TRUE(sys.Mkdirat(dir->Get(), "d", 0700));
  // The device number is that of the Linux null device. The mode holds type bits only, so the
  // permissions are 0 whatever the umask is.
  ASSERT_TRUE(sys.Mknodat(dir->Get(), "null", S_IFCHR | 0000, makedev(1, 3)));
  const auto null = lstatOf(t / "null");
  EXPECT_TRUE(S_ISCHR(null.st_mode));
  EXPECT_EQ(null.st_mode & 07777, 0u);
  EXPECT_EQ(null.st_rdev, makedev(1, 3));
  auto info = sys.Fstatat(dir->Get(), "null", AT_SYMLINK_NOFOLLOW);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Mode, ModeDevice | ModeCharDevice);
  EXPECT_EQ(info->Rdev, makedev(1, 3));
  ASSERT_TRUE(sys.Unlinkat(dir->Get(), "null", 0));
  // Without AT_REMOVEDIR, unlinkat refuses to remove a directory.
  ASSERT_TRUE(sys.Unlinkat(dir->Get(), "d", AT_REMOVEDIR));
  EXPECT_TRUE(std::filesystem::is_empty(t.path()));
  EXPECT_EQ(sys.Unlinkat(dir->Get(), "d", AT_REMOVEDIR).error().Errno(), ENOENT);
}

TEST(SyscallModuleTest, FchownChangesAnOpenFile) {
  TempDir t;
  touch(t / "f", 0600);
  int fd = ::open((t / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Closes the descriptor on every way out of the test, failed assertions included.
  UniqueFd owned(fd);
  ASSERT_TRUE(GetPlatSyscallModule().Fchown(fd, 77, 88));
  EXPECT_EQ(lstatOf(t / "f").st_uid, 77u);
  EXPECT_EQ(lstatOf(t / "f").st_gid, 88u);
}

// Both directories start on one mount. After a is bound onto b, the path b leads to the same
// directory as a, with the same device and inode, and only the mount id tells them apart.
TEST(SyscallModuleTest, MountIdTellsABindMountApart) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t / "b").c_str(), 0700), 0);
  UniqueFd top(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd a(::open((t / "a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto topId = MountIdOfFd(top.Get());
  auto aId = MountIdOfFd(a.Get());
  ASSERT_TRUE(topId) << topId.error().Message();
  ASSERT_TRUE(aId);
  EXPECT_EQ(*topId, *aId);
  if (::mount((t / "a").c_str(), (t / "b").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "no mounts here";
  }
  // Opened after the mount on purpose: an earlier descriptor would refer to the covered directory
  // on the original mount.
  UniqueFd b(::open((t / "b").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The id is read while the mount is in place. The unmount has to be a detaching one, because b
  // still holds the mount open and a plain unmount would fail with EBUSY.
  auto bId = MountIdOfFd(b.Get());
  ::umount2((t / "b").c_str(), MNT_DETACH);
  ASSERT_TRUE(bId);
  EXPECT_NE(*bId, *topId);
  EXPECT_FALSE(MountIdOfFd(-1));
}

TEST(SyscallModuleTest, MountAndUnmount) {
  TempDir t;
  IPlatSyscall& sys = GetPlatSyscallModule();
  ASSERT_EQ(::mkdir((t / "m").c_str(), 0700), 0);
  auto s = sys.Mount("tmpfs", t / "m", "tmpfs", 0, "mode=0711");
  if (!s && s.error().Errno() == EPERM) {
    GTEST_SKIP() << "no mounts here";
  }
  ASSERT_TRUE(s) << s.error().Message();
  // The mode shows which directory is visible: 0711 is the tmpfs root, set by the mount data, and
  // 0700 is the covered directory that reappears after the unmount. A second unmount finds no
  // mount there and gives EINVAL.
  EXPECT_EQ(lstatOf(t / "m").st_mode & 07777, 0711u);
  ASSERT_TRUE(sys.Unmount(t / "m", 0));
  EXPECT_EQ(lstatOf(t / "m").st_mode & 07777, 0700u);
  auto bad = sys.Unmount(t / "m", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Errno(), EINVAL);
}

// The link text names the namespace by type and number, so equal strings mean the same namespace.
// readlink writes no closing NUL, so the length comes from its result; a failure gives an empty
// string.
std::string nsLink(const char* path) {
  char buf[256];
  const ssize_t n = ::readlink(path, buf, sizeof buf);
  return n > 0 ? std::string(buf, n) : std::string();
}

TEST(SyscallModuleTest, UnshareAndSetNSMoveOnlyTheCallingThread) {
  IPlatSyscall& sys = GetPlatSyscallModule();
  const std::string processNs = nsLink("/proc/thread-self/ns/mnt");
  std::string inNew, afterReturn;
  Status unshared = Ok(), returned = Ok();
  // A separate thread makes the switch, so a failed return cannot strand the test's own thread in
  // the new namespace. Results leave through locals that are read only after the join.
  std::thread th([&] {
    // Keeps a handle on the original namespace for the way back.
    UniqueFd home(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC));
    unshared = sys.Unshare(CLONE_NEWNS);
    if (!unshared) return;
    inNew = nsLink("/proc/thread-self/ns/mnt");
    // The kernel refuses this to a thread that shares its filesystem attributes with others; the
    // Unshare before it has already separated them.
    returned = sys.SetNS(home.Get(), CLONE_NEWNS);
    afterReturn = nsLink("/proc/thread-self/ns/mnt");
  });
  th.join();
  if (!unshared && unshared.error().Errno() == EPERM) {
    GTEST_SKIP() << "no namespaces here";
  }
  ASSERT_TRUE(unshared) << unshared.error().Message();
  ASSERT_TRUE(returned) << returned.error().Message();
  EXPECT_NE(inNew, processNs);
  EXPECT_EQ(afterReturn, processNs);
  EXPECT_EQ(nsLink("/proc/thread-self/ns/mnt"), processNs);
}

TEST(SyscallModuleTest, OpenptyGivesAPairAndReportsTheCauseOfAFailure) {
  IPlatSyscall& sys = GetPlatSyscallModule();
  auto pair = sys.Openpty();
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_TRUE(::isatty(pair->Master.Get()));
  EXPECT_TRUE(::isatty(pair->Slave.Get()));

  // No descriptor can be opened: the message carries the system's words for EMFILE.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit none = old;
  // Only the soft limit drops, so it can be raised again. Descriptors that are already open keep
  // working.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto failed = sys.Openpty();
  // Restored before the result is examined, so a failed check cannot leave the process unable to
  // open files.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to open pty: Too many open files");
  EXPECT_EQ(failed.error().Errno(), EMFILE);
}

TEST(AttributeModuleTest, OnlyAttributeZeroIsKnown) {
  IPlatAttribute& attrs = GetPlatAttributeModule();
  auto one = attrs.HasPlatformAttribute(1);
  ASSERT_TRUE(one);
  EXPECT_FALSE(*one);

  auto saved = platform::unameKernelVersion;
  for (auto [release, want] : {std::pair{"4.19.56", false}, std::pair{"4.19.57-rt24", true}, std::pair{"5.0.0", true}}) {
    platform::unameKernelVersion = [r = std::string(release)]() -> Result<std::string> { return r; };
    auto got = attrs.HasPlatformAttribute(NonOverlappingOverlayDirsAttribute);
    ASSERT_TRUE(got) << release;
    EXPECT_EQ(*got, want) << release;
  }
  // A failing uname must come through as an error with its text unchanged, not as the answer
  // false.
  platform::unameKernelVersion = []() -> Result<std::string> { return Fail("uname broke"); };
  auto broken = attrs.HasPlatformAttribute(NonOverlappingOverlayDirsAttribute);
  platform::unameKernelVersion = saved;
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "uname broke");
  // value_or(true) turns an error into true, so this passes only for a successful answer of false.
  EXPECT_TRUE(attrs.HasPlatformAttribute(7).value_or(true) == false);
}

TEST(ContainerConfigGeneratorTest, LinuxDefaults) {
  IPlatContainerConfigGenerator& g = GetPlatContainerConfigGenerator();
  EXPECT_FALSE(g.IsNoPivotRootEnabled());
  EXPECT_TRUE(g.GetMounts().empty());
  // The value does not fit in 32 bits, so any narrowing on the way would show.
  EXPECT_EQ(g.GetContainerMemory(150987654321ull), 150987654321ull);
  EXPECT_FALSE(g.GetCpuDefaults().has_value());
  EXPECT_EQ(g.GetDefaultCgroupsPath(), "");
  EXPECT_THAT(g.GetMaskedPaths(),
              ElementsAre("/proc/kcore", "/proc/latency_stats", "/proc/timer_stats", "/proc/sched_debug"));
  EXPECT_THAT(g.GetReadOnlyPaths(), ElementsAre("/proc/asound", "/proc/bus", "/proc/fs", "/proc/irq",
                                                             "/proc/sys", "/proc/sysrq-trigger"));
}

// The mode argument counts only when the file is created: the existing file stays 0640 although
// 0700 is passed. O_TRUNC drops its 11 old bytes, which leaves the 3 written here.
TEST(DeploymentAgentTest, CreateDirTruncatesAnExistingFileAndKeepsItsMode) {
  TempDir t;
  IPlatDeploymentAgent& agent = GetPlatDeploymentAgent();
  touch(t / "existing", 0640, "old content");
  {
    auto f = agent.CreateDir(t / "existing", O_WRONLY | O_CREAT | O_TRUNC, 0700);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(::write(f->Get(), "new", 3), 3);
    EXPECT_EQ(fcntl(f->Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  const auto st = lstatOf(t / "existing");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 3);

  // A fixed umask makes the result predictable: 0777 without the bits of 022 is 0755.
  const mode_t old = ::umask(022);
  auto created = agent.CreateDir(t / "new", O_WRONLY | O_CREAT | O_TRUNC, 0777);
  ::umask(old);
  ASSERT_TRUE(created);
  EXPECT_EQ(lstatOf(t / "new").st_mode & 07777, 0755u);

  auto missing = agent.CreateDir(t / "no/file", O_WRONLY | O_CREAT | O_TRUNC, 0700);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + (t / "no/file") + ": No such file or directory");
}

}  // namespace
}  // namespace fg::platform
