// Trees as deep and as wide as a function or a deployment makes them: every walk finishes with a
// few descriptors and a bounded stack, whatever the depth, and never strays out of its tree when
// the tree moves under it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fileaccess/file_access.h"
#include "fileaccess/fixtures.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace fg::fileaccess {
namespace {

using fileaccess::testing::factsOf;
using fileaccess::testing::makeDir;
using fileaccess::testing::RecordingSyscall;
using fileaccess::testing::TempDir;
using fileaccess::testing::writeFile;

constexpr uint32_t kDeepOwner = 2345;

// Deep chains live in memory: a disk's journal makes each of their folders cost milliseconds.
const fg::testing::TempDirOptions kInMemory{.parent = "/dev/shm"};

// The descriptors this process has open.
size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Forwards to the real module and keeps the highest descriptor an open gave: descriptors are
// handed out lowest first, so it tells how many a walk held at its peak.
class DescriptorPeak : public platform::IPlatSyscall {
 public:
  DescriptorPeak() : real_(platform::GetPlatSyscallModule()), previous_(platform::SetPlatSyscallModule(*this)) {}
  ~DescriptorPeak() override { platform::SetPlatSyscallModule(previous_); }
  int Highest() const { return highest_; }

  Result<commons::UniqueFd> Openat(int dirfd, const std::string& path, int flags, uint32_t perm) override {
    auto r = real_.Openat(dirfd, path, flags, perm);
    if (r) highest_ = std::max(highest_.load(), r->Get());
    return r;
  }
  Status Chmod(const std::string& path, FileMode mode) override { return real_.Chmod(path, mode); }
  Status Fchown(int fd, uint32_t uid, uint32_t gid) override { return real_.Fchown(fd, uid, gid); }
  Status Lchown(const std::string& path, int64_t uid, int64_t gid) override { return real_.Lchown(path, uid, gid); }
  Result<platform::FileInfo> Lstat(const std::string& path) override { return real_.Lstat(path); }
  Status Mount(const std::string& source, const std::string& target, const std::string& fstype, unsigned long flags,
               const std::string& data) override {
    return real_.Mount(source, target, fstype, flags, data);
  }
  Result<platform::PtyPair> Openpty() override { return real_.Openpty(); }
  Status SetNS(int fd, int nstype) override { return real_.SetNS(fd, nstype); }
  Status Setuid(uint32_t uid) override { return real_.Setuid(uid); }
  Status Unmount(const std::string& target, int flags) override { return real_.Unmount(target, flags); }
  Status Unshare(int flags) override { return real_.Unshare(flags); }
  Result<platform::FileInfo> Fstatat(int dirfd, const std::string& path, int flags) override {
    return real_.Fstatat(dirfd, path, flags);
  }
  Status Fchownat(int dirfd, const std::string& path, int64_t uid, int64_t gid, int flags) override {
    return real_.Fchownat(dirfd, path, uid, gid, flags);
  }
  Status Mkdirat(int dirfd, const std::string& path, uint32_t perm) override { return real_.Mkdirat(dirfd, path, perm); }
  Status Mknodat(int dirfd, const std::string& path, uint32_t mode, uint64_t dev) override {
    return real_.Mknodat(dirfd, path, mode, dev);
  }
  Status Unlinkat(int dirfd, const std::string& path, int flags) override { return real_.Unlinkat(dirfd, path, flags); }

 private:
  platform::IPlatSyscall& real_;
  platform::IPlatSyscall& previous_;
  std::atomic<int> highest_{-1};
};

// The lowest descriptor number free now.
int lowestFree() {
  const int fd = ::open("/", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

// Visits the chain of single-letter folders below top one descriptor at a time (the test must not
// hit the bounds it checks the code for): calls at(fd, level) in each, top first.
void alongChain(const std::string& top, size_t levels, const std::function<void(int, size_t)>& at) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << top;
  for (size_t i = 0;; ++i) {
    at(fd, i);
    if (i == levels) break;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << "level " << i;
    fd = next;
  }
  ::close(fd);
}

// A chain of `levels` folders "d" below top, made relative to the last one, with a file beside
// every thousandth folder and at the bottom.
void makeChain(const std::string& top, size_t levels) {
  makeDir(top, 0755);
  const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const size_t made = fg::testing::MakeFolderChain(fd, levels, [levels](int folder, size_t level) {
    if (level % 1000 == 0 || level == levels) ::close(::openat(folder, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  });
  ::close(fd);
  ASSERT_EQ(made, levels);
}

TEST(DeepTreeTest, EveryWalkFinishesOnADeepChainWithAFewDescriptors) {
  // The folders already have the access each walk gives them (0755) and the files not: what
  // changes are the files, so the mode of the bottom one tells that the walk got there.
  using Walk = std::function<Status(const std::string& top)>;
  struct AccessWalk {
    std::string name;
    Walk walk;
    mode_t fileMode;
  };
  const std::vector<AccessWalk> accessWalks = {
      {"SetAccessRecursivelyUnder",
       [](auto& top) { return SetAccessRecursivelyUnder(top, FileAccess{DaemonUid(), DaemonGid(), 0755}); }, 0755},
      {"SetAccessRecursivelyWithPathSearchPerm",
       [](auto& top) {
         return SetAccessRecursivelyWithPathSearchPerm(top, FileAccess{DaemonUid(), DaemonGid(), 0644});
       },
       0644},
  };
  // Each runs with the process's descriptors counted before and after, and the most it held.
  auto checked = [](const std::string& what, const std::function<Status()>& walk) {
    SCOPED_TRACE(what);
    const size_t before = openDescriptors();
    const int base = lowestFree();
    {
      DescriptorPeak peak;
      auto s = walk();
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      EXPECT_LE(peak.Highest(), base + 4);
    }
    EXPECT_EQ(openDescriptors(), before);
  };
  auto bottomMode = [](const std::string& top, size_t levels) {
    mode_t mode = 0;
    alongChain(top, levels, [&](int fd, size_t level) {
      struct stat st {};
      if (level == levels && ::fstatat(fd, "f", &st, AT_SYMLINK_NOFOLLOW) == 0) mode = st.st_mode & 07777;
    });
    return mode;
  };
  // The deepest chain goes through one walk of each kind, to keep the sanitizer build quick.
  struct Case {
    size_t levels;
    bool everyWalk;
  };
  for (const Case c : {Case{16000, true}, Case{100000, false}}) {
    const size_t levels = c.levels;
    TempDir t("fg-deep", kInMemory);
    const std::string top = t / "top";
    ASSERT_NO_FATAL_FAILURE(makeChain(top, levels));
    for (const auto& w : accessWalks) {
      if (!c.everyWalk && &w != &accessWalks.back()) continue;
      ASSERT_NO_FATAL_FAILURE(checked(fmt::format("{} over {} levels", w.name, levels), [&] { return w.walk(top); }));
      EXPECT_EQ(bottomMode(top, levels), w.fileMode) << w.name;
    }
    ASSERT_NO_FATAL_FAILURE(checked(fmt::format("RemoveDir over {} levels", levels), [&] { return RemoveDir(top); }));
    EXPECT_FALSE(factsOf(top).exists);
    if (!c.everyWalk) continue;

    // The same through the removal of what a folder holds.
    ASSERT_NO_FATAL_FAILURE(makeChain(top, levels));
    ASSERT_NO_FATAL_FAILURE(
        checked(fmt::format("RemoveChildren over {} levels", levels), [&] { return RemoveChildren(t.path()); }));
    EXPECT_FALSE(factsOf(top).exists);
    EXPECT_TRUE(factsOf(t.path()).exists);
  }
}

// Levels of more names than a walk reads at once: every entry is still reached, in lexical order.
TEST(DeepTreeTest, WideLevelsAreWalkedWholeInLexicalOrder) {
  constexpr size_t kLevels = 6;
  constexpr size_t kFiles = 4500;
  TempDir t;
  std::string dir = t / "root";
  makeDir(dir, 0755);
  std::vector<std::string> expected;  // relative to root, in the order of the walk
  std::string rel;
  for (size_t level = 0; level < kLevels; ++level) {
    // "m" sorts among the files, so the walk goes down in the middle of a level.
    for (size_t i = 0; i < kFiles; ++i) {
      const std::string name = fmt::format("{}{:04}", i < kFiles / 2 ? "a" : "z", i);
      ::close(::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      if (i < kFiles / 2) expected.push_back(rel + name);
    }
    if (level + 1 < kLevels) {
      makeDir(dir + "/m", 0700);
      expected.push_back(rel + "m");
    }
    dir += "/m";
    rel += "m/";
  }
  // The second halves follow once the walk climbs back, deepest level first.
  for (size_t level = kLevels; level-- > 0;) {
    std::string r;
    for (size_t i = 0; i < level; ++i) r += "m/";
    for (size_t i = kFiles / 2; i < kFiles; ++i) expected.push_back(fmt::format("{}z{:04}", r, i));
  }

  fg::testing::LogCapture cap("runtime");
  ASSERT_TRUE(SetAccessRecursivelyUnder(t / "root", FileAccess{kDeepOwner, kDeepOwner, 0640}));
  std::vector<std::string> seen;
  const std::string marker = "\"" + (t / "root/");
  for (const auto& m : cap.Messages()) {
    if (m.rfind("changed ownership", 0) != 0) continue;
    const size_t at = m.find(marker);
    if (at == std::string::npos) continue;
    const size_t start = at + marker.size();
    seen.push_back(m.substr(start, m.find('"', start) - start));
  }
  EXPECT_EQ(seen.size(), expected.size());
  EXPECT_TRUE(seen == expected) << "the walk left lexical order";
  ASSERT_TRUE(RemoveDir(t / "root"));
}

// A folder moved out of the tree while a walk is below it: the walk does not climb into where it
// went, so nothing beside it there is touched.
TEST(DeepTreeTest, AWalkWhoseFolderIsMovedOutDoesNotClimbIntoItsNewPlace) {
  for (bool removal : {true, false}) {
    SCOPED_TRACE(removal ? "removal" : "access");
    TempDir t, outside;
    makeDir(t / "top", 0755);
    makeDir(t / "top/a", 0755);
    makeDir(t / "top/a/b", 0755);
    makeDir(t / "top/a/b/c", 0755);
    writeFile(t / "top/a/b/c/deep", "d", 0644);
    writeFile(outside / "keep", "k", 0644);
    RecordingSyscall sys;
    bool moved = false;
    sys.afterStat = [&](const std::string& name) {
      if (name == "deep" && !moved) {
        moved = true;
        ASSERT_EQ(::rename((t / "top/a/b").c_str(), (outside / "b").c_str()), 0);
      }
    };
    auto s = removal ? RemoveDir(t / "top") : SetAccessRecursivelyUnder(t / "top", FileAccess{kDeepOwner, kDeepOwner, 0600});
    ASSERT_TRUE(moved);
    (void)s;  // what went missing may fail the walk; what matters is what it did not touch
    const auto keep = factsOf(outside / "keep");
    EXPECT_EQ(keep.content, "k");
    EXPECT_EQ(keep.perm, 0644u);
    EXPECT_EQ(keep.uid, 0u);
    EXPECT_TRUE(factsOf(outside.path()).exists);
    if (removal) {
      EXPECT_FALSE(factsOf(t / "top").exists);
    }
  }
}

}  // namespace
}  // namespace fg::fileaccess
