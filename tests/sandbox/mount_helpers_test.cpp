// Mount helpers against the real kernel. Every mount is made on a dedicated thread that first
// moves into a mount namespace of its own and makes it private, so nothing reaches the host's
// mounts and everything made is gone when the thread ends.
#include "sandbox/mount_helpers.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fg::sandbox {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using fileaccess::FileAccess;

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// ---- mount information ----

class ParseMountsTest : public testing::LoggingTest {
 protected:
  // Goes through a real file because ParseMounts takes a path. Each call uses the same file name,
  // so a test can parse several texts in turn.
  Result<Mounts> Parse(const std::string& text) {
    const std::string file = dir_ / "mountinfo";
    WriteFile(file, text);
    return ParseMounts(file);
  }
  TempDir dir_{"fg-mount"};
};

TEST_F(ParseMountsTest, ReadsEveryFieldAndTheKnownOptions) {
  // The capture has to be in place before parsing, since the warnings counted at the end are
  // logged while the lines are read.
  auto& capture = CaptureLogger("runtime");
  // The three lines carry one, none and two optional fields before the "-" separator, so the
  // fields after it sit at a different position in each.
  auto mounts = Parse(
      "22 27 0:21 / /sys rw,nosuid,nodev,noexec,relatime shared:7 - sysfs sysfs rw\n"
      "27 1 254:0 /sub / ro,noatime - ext4 /dev/vda rw,discard,resuid=65534\n"
      "30 25 0:27 / /dev/shm rw master:1 propagate_from:2 - tmpfs none rw,size=4k\n");
  ASSERT_TRUE(mounts) << mounts.error().Message();
  ASSERT_EQ(mounts->Entries.size(), 3u);

  const MountEntry* sys = mounts->MountEntry("/sys");
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->mountPoint, "/sys");
  // The sum is nosuid 2, nodev 4, noexec 8 and relatime 2097152. The leading "rw" adds no bit.
  EXPECT_EQ(sys->OptionsFlag(), 2u + 4u + 8u + 2097152u);
  EXPECT_THAT(sys->Options(), UnorderedElementsAre("nosuid", "nodev", "noexec", "relatime"));
  const MountInfo& i = sys->Info;
  EXPECT_EQ(i.ID, 22);
  EXPECT_EQ(i.Parent, 27);
  EXPECT_EQ(i.Major, 0);
  EXPECT_EQ(i.Minor, 21);
  EXPECT_EQ(i.Root, "/");
  EXPECT_EQ(i.Mountpoint, "/sys");
  EXPECT_EQ(i.Opts, "rw,nosuid,nodev,noexec,relatime");
  EXPECT_EQ(i.Optional, "shared:7");
  EXPECT_EQ(i.Fstype, "sysfs");
  EXPECT_EQ(i.Source, "sysfs");
  EXPECT_EQ(i.VfsOpts, "rw");

  const MountEntry* root = mounts->MountEntry("/");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Info.Optional, "");  // the separator follows the options directly
  EXPECT_EQ(root->Info.Major, 254);
  EXPECT_EQ(root->Info.Root, "/sub");
  EXPECT_EQ(root->Info.Source, "/dev/vda");
  EXPECT_EQ(root->Info.VfsOpts, "rw,discard,resuid=65534");
  // ro is 1 and noatime is 1024. The options after the separator, such as "discard", have no part
  // in this value.
  EXPECT_EQ(root->OptionsFlag(), 1u + 1024u);

  EXPECT_EQ(mounts->MountEntry("/dev/shm")->Info.Optional, "master:1");  // only the first is kept

  // Lookups are by the exact text.
  EXPECT_EQ(mounts->MountEntry("/sys/"), nullptr);
  // "/dev" is only a parent of the listed "/dev/shm", and a lookup does not fall back to prefixes
  // or enclosing mounts.
  EXPECT_EQ(mounts->MountEntry("/dev"), nullptr);

  // "rw" is not a flag: one warning per line that carries it.
  int warnings = 0;
  for (const auto& m : capture.appender().Messages(logging::LogLevel::Warn)) {
    EXPECT_EQ(m, "Unknown mount option encountered.\t{\"option\": \"rw\"}");
    ++warnings;
  }
  // The first and third lines have "rw" among their mount options. The second has it only after
  // the separator, where it raises no warning, so the count is 2 and not 3.
  EXPECT_EQ(warnings, 2);
}

TEST_F(ParseMountsTest, TheLastLineOfAMountPointWins) {
  // Both lines name /data, as happens when one mount covers another. The table keeps one entry per
  // mount point, and the later line describes the mount on top. Its flags are ro 1 + nosuid 2 = 3.
  auto mounts = Parse(
      "40 1 0:40 / /data rw - tmpfs a rw\n"
      "41 40 0:41 / /data ro,nosuid - tmpfs b rw\n");
  ASSERT_TRUE(mounts);
  ASSERT_EQ(mounts->Entries.size(), 1u);
  EXPECT_EQ(mounts->MountEntry("/data")->Info.ID, 41);
  EXPECT_EQ(mounts->MountEntry("/data")->OptionsFlag(), 3u);
}

TEST_F(ParseMountsTest, FlagsAndNamesMapBothWays) {
  MountEntry e;
  e.SetOptions({"bind", "nodev"});
  // rbind shares the bind bit.
  EXPECT_THAT(e.Options(), UnorderedElementsAre("bind", "rbind", "nodev"));
  // 20480 is bind 4096 plus the recursive bit 16384. Setting "bind" alone is enough for "rbind" to
  // be listed above, so a partial overlap of bits counts as the option being present.
  EXPECT_EQ(MountOptionFlags().at("rbind"), 20480u);
  EXPECT_EQ(MountFlagOptions().at(2097152), "relatime");
  // If two names had the same value, the map from value to name would hold fewer entries than the
  // map from name to value.
  EXPECT_EQ(MountFlagOptions().size(), MountOptionFlags().size());
}

TEST_F(ParseMountsTest, ADamagedLineFailsTheWholeParse) {
  struct Case {
    std::string line;
    std::string error;
  };
  // In the second case "x" stands where an optional field may be, so the line is read to its end
  // without a separator. The last case ends before the options field and fails earlier, while the
  // leading fields are scanned.
  const Case cases[] = {
      {"22 27 0:21 / /sys rw - sysfs", "Error found less than 3 fields post '-' in \"22 27 0:21 / /sys rw - sysfs\""},
      // Without the separator there is nothing after it.
      {"22 27 0:21 / /sys rw x", "Error found less than 3 fields post '-' in \"22 27 0:21 / /sys rw x\""},
      {"x 27 0:21 / /sys rw - sysfs sysfs rw", "Scanning 'x 27 0:21 / /sys rw - sysfs sysfs rw' failed: expected integer"},
      {"22 27 0-21 / /sys rw - sysfs sysfs rw", "Scanning '22 27 0-21 / /sys rw - sysfs sysfs rw' failed: input does not match format"},
      {"22 27 0:21 / /sys", "Scanning '22 27 0:21 / /sys' failed: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A good line comes first, to show that entries already read are not returned when a later
    // line is damaged.
    auto mounts = Parse("27 1 254:0 / / rw - ext4 /dev/vda rw\n" + c.line + "\n");
    ASSERT_FALSE(mounts);
    EXPECT_EQ(mounts.error().Message(), c.error);
  }
}

TEST_F(ParseMountsTest, OverlongLineAndMissingFileFail) {
  // The line is well formed apart from its 70000 bytes of options, so only its length can make it
  // fail.
  EXPECT_FALSE(Parse("27 1 254:0 / / rw - ext4 /dev/vda rw," + std::string(70000, 'a') + "\n"));
  auto missing = ParseMounts(dir_ / "none");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("No such file or directory"));
}

TEST(ProcessMountsTest, HoldsTheRootOfThisProcess) {
  const Mounts& table = ProcessMounts();
  ASSERT_NE(table.MountEntry("/"), nullptr);
  // The same address means the same table, not a fresh parse. Tests that change mounts therefore
  // read the mount information again through ThreadMount.
  EXPECT_EQ(&table, &ProcessMounts());  // read once
}

// ---- real mounts ----

// Runs body on a fresh thread in a private mount namespace of its own.
void InPrivateMountNs(const std::function<void()>& body) {
  std::thread t([&] {
    // unshare moves only the calling thread, so the other threads keep the host's view. A failed
    // ASSERT returns from this lambda before body runs, so no mount is made outside the private
    // namespace.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    // The new namespace starts as a copy that keeps the propagation type of each mount. Without
    // this recursive change, mounts made under a shared mount would still spread to the host.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    body();
  });
  // Joining lets body use the caller's locals by reference. Once it returns, the caller looks at
  // the host's mounts again. An ASSERT that fails inside body ends only body, and the rest of the
  // test still runs.
  t.join();
}

// This thread's view of the mounts.
const MountEntry* ThreadMount(Mounts& holder, const std::string& mountPoint) {
  // /proc/self would show the namespace of the main thread, which never left the host's. Only
  // thread-self follows the unshare.
  auto mounts = ParseMounts("/proc/thread-self/mountinfo");
  if (!mounts) return nullptr;
  // The returned pointer leads into holder, so holder must outlive it, and another call with the
  // same holder makes earlier pointers unusable.
  holder = std::move(*mounts);
  return holder.MountEntry(mountPoint);
}

bool CanWrite(const std::string& dir) {
  const std::string file = dir + "/probe";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Leaves errno as open set it, which lets a caller tell a read-only mount (EROFS) from other
  // failures.
  if (fd < 0) return false;
  close(fd);
  unlink(file.c_str());
  return true;
}

// The logged mount calls.
std::vector<std::string> MountCalls(const testing::LogCapture& capture) {
  // Keeps the calls in logged order, so tests can check both how many mount calls a helper made
  // and which came first.
  std::vector<std::string> out;
  for (auto& m : capture.appender().Messages(logging::LogLevel::Debug))
    if (m.starts_with("Mounting with arguments.")) out.push_back(m);
  return out;
}

class MountOpsTest : public testing::LoggingTest {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so without root nothing is attempted.
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  }
  TempDir dir_{"fg-mount"};
};

TEST_F(MountOpsTest, BindOfADirectoryCreatesTheTargetLikeTheSource) {
  const std::string src = dir_ / "src";
  // Neither "a" nor "a/b" exists, so the helper has to create the parents as well as the target.
  const std::string dst = dir_ / "a/b/dst";
  ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
  ASSERT_EQ(chown(src.c_str(), 1234, 5678), 0);
  // The mode given to mkdir is cut down by the umask, while chmod sets it exactly. 0751 is
  // unlikely to be a default, so finding it on the target shows that it was copied from the
  // source.
  ASSERT_EQ(chmod(src.c_str(), 0751), 0);
  WriteFile(src + "/f", "from source");
  auto& capture = CaptureLogger("runtime");

  InPrivateMountNs([&] {
    ASSERT_TRUE(BindMount(src, dst, 0));
    EXPECT_EQ(ReadFile(dst + "/f"), "from source");
    struct stat st {};
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    // While the bind is in place this stat reaches the source directory, so it says nothing about
    // the target itself. The lstat after the thread has ended does that.
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    Mounts holder;
    const MountEntry* m = ThreadMount(holder, dst);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->OptionsFlag() & kMountReadOnly, 0u);
  });

  // The target made on the host file system stays, a mount point no more.
  struct stat st {};
  ASSERT_EQ(lstat(dst.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_FALSE(fs::exists(dst + "/f"));

  // A read-write bind is one mount call.
  EXPECT_THAT(MountCalls(capture), ElementsAre(HasSubstr("\"flags\": \"4096\"")));
}

TEST_F(MountOpsTest, ReadOnlyBindRemountsWithTheCallersFlags) {
  const std::string src = dir_ / "src";
  const std::string dst = dir_ / "dst";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
  auto& capture = CaptureLogger("runtime");

  InPrivateMountNs([&] {
    // The read-only and nosuid bits are what calls for a second step: Linux does not apply them
    // when a bind is first made, only when it is remounted.
    const uint64_t flags = kMountReadOnly | 2 /* nosuid */ | kMountPrivate;
    auto s = BindMount(src, dst, flags);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_FALSE(CanWrite(dst));
    // Relies on errno from the failed open inside CanWrite, so no other system call may come
    // between the two checks.
    EXPECT_EQ(errno, EROFS);
    // Read-only belongs to the new mount and not to the file system beneath it, so the source path
    // stays writable.
    EXPECT_TRUE(CanWrite(src));
    Mounts holder;
    const MountEntry* m = ThreadMount(holder, dst);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->OptionsFlag() & 3u, 3u) << m->Info.Opts;
  });

  const auto debug = MountCalls(capture);
  ASSERT_EQ(debug.size(), 2u);
  // 4096 + 262144 = 266240.
  EXPECT_THAT(debug[0], HasSubstr("\"flags\": \"266240\""));  // bind, private
  // The first sum plus ro 1, nosuid 2 and remount 32 gives 266275.
  EXPECT_THAT(debug[1], HasSubstr("\"flags\": \"266275\""));  // and ro, nosuid, remount
  EXPECT_THAT(debug[1], HasSubstr("\"src\": \"" + src + "\""));
  EXPECT_THAT(debug[1], HasSubstr("\"dst\": \"" + dst + "\""));
}

TEST_F(MountOpsTest, BindFailures) {
  const std::string file = dir_ / "file";
  WriteFile(file, "x");
  InPrivateMountNs([&] {
    // A file's missing target is not created, so the mount call fails.
    auto s = BindMount(file, dir_ / "missing", 0);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "failed to mount with args source=\"" + file + "\" dest=\"" + (dir_ / "missing") +
                                       "\" fstype=\"\" flags=\"4096\" data=\"\": No such file or directory");
    EXPECT_FALSE(fs::exists(dir_ / "missing"));

    // The target is missing too, but the error names the source.
    s = BindMount(dir_ / "nosrc", dir_ / "x", 0);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "failed to lstat path " + (dir_ / "nosrc") + ": No such file or directory");

    // The target's parent is a regular file, so its lstat fails with ENOTDIR. Unlike a plain
    // missing target, this is reported at once and no mount is tried.
    s = BindMount(dir_.path(), file + "/below", 0);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "failed to lstat path " + file + "/below: Not a directory");
  });
}

TEST_F(MountOpsTest, BindWithPermissionsGivesTheTargetTheAccess) {
  const std::string src = dir_ / "src";
  const std::string dst = dir_ / "dst";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  InPrivateMountNs([&] {
    // The values are owner, group and mode. They differ from those of the source, so the checks
    // can tell them from a plain copy of the source's attributes.
    ASSERT_TRUE(BindMountWithPermissions(src, dst, 0, FileAccess{42, 43, 0710}));
    struct stat st {};
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 42u);
    EXPECT_EQ(st.st_mode & 07777, 0710u);
  });
  // Through the bind the source itself was changed.
  struct stat st {};
  ASSERT_EQ(stat(src.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 42u);
}

TEST_F(MountOpsTest, TmpfsGetsTheAccessAndUnmounts) {
  const std::string target = dir_ / "tmp";
  InPrivateMountNs([&] {
    // The target does not exist beforehand; the helper creates it before mounting.
    auto s = TmpfsMountWithPermissions(target, FileAccess{1001, 1002, 0750});
    ASSERT_TRUE(s) << s.error().Message();
    Mounts holder;
    const MountEntry* m = ThreadMount(holder, target);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Info.Fstype, "tmpfs");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1001u);
    EXPECT_EQ(st.st_gid, 1002u);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    WriteFile(target + "/scratch", "gone after unmount");

    ASSERT_TRUE(Unmount(target, 0));
    // This call refills holder, so m must not be used from here on. The null result means the
    // mount point has left the thread's table.
    EXPECT_EQ(ThreadMount(holder, target), nullptr);
    EXPECT_FALSE(fs::exists(target + "/scratch"));

    // The directory is still there but is no longer a mount point, so the kernel answers EINVAL
    // and not ENOENT.
    s = Unmount(target, 0);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(),
              "failed to umount with args dest=\"" + target + "\" flags=\"0\": Invalid argument");
  });
}

TEST_F(MountOpsTest, OverlayStacksLowersInTheGivenOrder) {
  const std::string base = dir_ / "base";
  ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
  InPrivateMountNs([&] {
    // The layers on a tmpfs of their own: the kernel refuses an upper layer on some file systems.
    ASSERT_EQ(mount("tmpfs", base.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    // The upper and work directories must be on the same file system, which the shared tmpfs
    // ensures. "merged" is left out because the helper creates it.
    for (const char* d : {"a", "b", "upper", "work"}) ASSERT_EQ(mkdir((base + "/" + d).c_str(), 0755), 0);
    WriteFile(base + "/a/f", "a");
    WriteFile(base + "/b/f", "b");
    WriteFile(base + "/b/only-b", "b");
    const std::string merged = base + "/merged";
    // The work directory comes before the upper one in the arguments, while the option text
    // checked below lists upperdir first. Swapping the two would still compile.
    auto s = OverlayfsMountWithPermissions(merged, FileAccess{7, 8, 0700}, base + "/work", base + "/upper",
                                           {base + "/a", base + "/b"});
    ASSERT_TRUE(s) << s.error().Message();
    // Both layers hold "f", and the first lower in the list lies on top, so "a" wins. "only-b"
    // shows that the layer below still shines through.
    EXPECT_EQ(ReadFile(merged + "/f"), "a");
    EXPECT_EQ(ReadFile(merged + "/only-b"), "b");
    WriteFile(merged + "/new", "n");
    // Writes through the merged view land in the upper layer and leave the lowers as they are.
    EXPECT_EQ(ReadFile(base + "/upper/new"), "n");
    struct stat st {};
    ASSERT_EQ(stat(merged.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 7u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    Mounts holder;
    const MountEntry* m = ThreadMount(holder, merged);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Info.Fstype, "overlay");
    EXPECT_EQ(m->Info.Source, "no_source");
    EXPECT_THAT(m->Info.VfsOpts, HasSubstr("lowerdir=" + base + "/a:" + base + "/b"));

    // Only the missing lower directory is meant to make this fail. The checks cover the wrapped
    // prefix and the option text but not the system's reason at the end.
    s = OverlayfsMount(base + "/merged2", base + "/work", base + "/upper", {base + "/missing"});
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Message(), StartsWith("mounting overlay at " + base + "/merged2 failed: failed to mount "
                                                "with args source=\"no_source\""));
    EXPECT_THAT(s.error().Message(), HasSubstr("data=\"lowerdir=" + base + "/missing,upperdir=" + base +
                                               "/upper,workdir=" + base + "/work\""));
  });
}

TEST_F(MountOpsTest, SysfsIsReadOnly) {
  const std::string target = dir_ / "sys";
  InPrivateMountNs([&] {
    auto s = SysfsMountWithPermissions(target, FileAccess{0, 0, 0555});
    ASSERT_TRUE(s) << s.error().Message();
    Mounts holder;
    const MountEntry* m = ThreadMount(holder, target);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Info.Fstype, "sysfs");
    // 15 is ro 1 + nosuid 2 + nodev 4 + noexec 8, and all four must be set. Other bits, such as
    // relatime, are masked out.
    EXPECT_EQ(m->OptionsFlag() & 15u, 15u) << m->Info.Opts;
    EXPECT_TRUE(fs::exists(target + "/kernel"));
  });
}

TEST_F(MountOpsTest, NamespaceIdentityIsPerThread) {
  auto outer = GetCurrentMountNsName();
  ASSERT_TRUE(outer) << outer.error().Message();
  EXPECT_THAT(*outer, StartsWith("mnt:["));
  std::thread t([&] {
    // The handle has to be taken before unshare, because afterwards the thread's own entry names
    // the new namespace and nothing here would lead back.
    auto home = GetCurrentMountNsFile();
    ASSERT_TRUE(home) << home.error().Message();
    // Besides the new namespace, this gives the thread its own root and working directory state.
    // setns refuses to change the mount namespace of a thread that still shares that state with
    // others, so the return below depends on it.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    auto inner = GetCurrentMountNsName();
    ASSERT_TRUE(inner);
    EXPECT_NE(*inner, *outer);
    // The other threads stay where they were.
    EXPECT_EQ(fs::read_symlink("/proc/self/ns/mnt").string(), *outer);
    // The handle leads back.
    ASSERT_EQ(setns(home->Get(), CLONE_NEWNS), 0) << std::strerror(errno);
    EXPECT_EQ(*GetCurrentMountNsName(), *outer);
  });
  t.join();
}

}  // namespace
}  // namespace fg::sandbox
