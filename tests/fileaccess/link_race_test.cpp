// Trees below the paths handed to the file utilities may be writable by function users, who can
// swap any entry for a link to a host file while the daemon works on it as root. These tests put
// links in the way, at the worst moment and in a loop, and check that nothing outside the tree
// ever changes.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "fileaccess/file_access.h"
#include "fileaccess/fixtures.h"

namespace fg::fileaccess {
namespace {

using fileaccess::testing::Facts;
using fileaccess::testing::factsOf;
using fileaccess::testing::makeDir;
using fileaccess::testing::RecordingSyscall;
using fileaccess::testing::TempDir;
using fileaccess::testing::writeFile;

constexpr uint32_t kHostOwner = 4321;
const FileAccess kWanted{1000, 1000, 0600};

// A stand-in for host files: a file and a directory with a file in it, owned by someone else,
// with modes the wanted access would change.
struct Host {
  TempDir dir;
  std::string file = dir / "secret";
  std::string subdir = dir / "hostdir";
  std::string kept = dir / "hostdir/keep";

  Host() {
    writeFile(file, "secret", 0640);
    makeDir(subdir, 0750);
    writeFile(kept, "keep", 0640);
    for (const auto& p : {file, subdir, kept}) EXPECT_EQ(::chown(p.c_str(), kHostOwner, kHostOwner), 0);
  }
  std::vector<Facts> Snapshot() const { return {factsOf(dir.path()), factsOf(file), factsOf(subdir), factsOf(kept)}; }
};

void swapToLink(const std::string& entry, const std::string& target) {
  std::error_code ec;
  std::filesystem::remove_all(entry, ec);
  ASSERT_EQ(::symlink(target.c_str(), entry.c_str()), 0) << entry;
}

TEST(LinkSwapTest, ConditionalSetPermissionsNeverFollowsALinkSwappedInAfterTheLstat) {
  for (bool wasDir : {false, true}) {
    Host host;
    const auto before = host.Snapshot();
    TempDir t;
    const std::string entry = t / "entry";
    if (wasDir) {
      makeDir(entry, 0777);
    } else {
      writeFile(entry, "mine", 0666);
    }
    RecordingSyscall sys;
    bool swapped = false;
    sys.afterStat = [&](const std::string& name) {
      if (name == entry && !swapped) {
        swapped = true;
        swapToLink(entry, wasDir ? host.subdir : host.file);
      }
    };
    auto s = ConditionalSetPermissions(entry, kWanted);
    ASSERT_TRUE(swapped);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(host.Snapshot(), before);
    // What was changed is the link that is there now.
    EXPECT_EQ(factsOf(entry).type, static_cast<uint32_t>(S_IFLNK));
    EXPECT_EQ(factsOf(entry).uid, 1000u);
  }
}

TEST(LinkSwapTest, WalksNeverEnterALinkSwappedInForADirectory) {
  for (bool searchPerm : {false, true}) {
    Host host;
    const auto before = host.Snapshot();
    TempDir t;
    makeDir(t / "root", 0700);
    makeDir(t / "root/d", 0777);
    writeFile(t / "root/d/f", "f", 0666);
    RecordingSyscall sys;
    bool swapped = false;
    sys.afterStat = [&](const std::string& name) {
      if (name == "d" && !swapped) {
        swapped = true;
        swapToLink(t / "root/d", host.subdir);
      }
    };
    auto s = searchPerm ? SetAccessRecursivelyWithPathSearchPerm(t / "root", kWanted)
                        : SetAccessRecursivelyUnder(t / "root", kWanted);
    ASSERT_TRUE(swapped);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), fmt::format("open {}: Not a directory", t / "root/d"));
    EXPECT_EQ(host.Snapshot(), before);
  }
}

// Another user who can write the parent puts a link in place of the temporary directory right
// after it was examined: the link is refused, never followed, never changed through.
TEST(LinkSwapTest, AnOwnTemporaryDirectoryRefusesALinkSwappedInAfterTheLstat) {
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "an own directory was there" : "nothing was there");
    Host host;
    const auto before = host.Snapshot();
    TempDir t;
    const std::string entry = t / "tmp";
    if (existed) makeDir(entry, 0700);
    RecordingSyscall sys;
    bool swapped = false;
    sys.afterStat = [&](const std::string& name) {
      if (name == "tmp" && !swapped) {
        swapped = true;
        swapToLink(entry, host.subdir);
      }
    };
    auto fd = OpenOwnTemporaryDir(entry);
    ASSERT_TRUE(swapped);
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error().Message(), "the temporary directory " + entry + " is not the daemon's own");
    EXPECT_TRUE(fd.error().Is(kNotOwnDirectory));
    EXPECT_EQ(host.Snapshot(), before);
  }
}

TEST(LinkSwapTest, RemovalUnlinksALinkSwappedInForADirectory) {
  for (bool children : {false, true}) {
    Host host;
    const auto before = host.Snapshot();
    TempDir t;
    makeDir(t / "root", 0700);
    makeDir(t / "root/d", 0700);
    writeFile(t / "root/d/f", "f", 0600);
    RecordingSyscall sys;
    bool swapped = false;
    sys.afterStat = [&](const std::string& name) {
      if (name == "d" && !swapped) {
        swapped = true;
        swapToLink(t / "root/d", host.subdir);
      }
    };
    auto s = children ? RemoveChildren(t / "root") : RemoveDir(t / "root");
    ASSERT_TRUE(swapped);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_FALSE(factsOf(t / "root/d").exists);
    EXPECT_EQ(factsOf(t / "root").exists, children);
    EXPECT_EQ(host.Snapshot(), before);
  }
}

// Keeps turning one entry into a directory, a link to the host directory, a file and a link to
// the host file, until told to stop.
class Swapper {
 public:
  Swapper(std::string parent, const Host& host) : parent_(std::move(parent)), host_(host) {
    thread_ = std::thread([this] { run(); });
  }
  ~Swapper() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Swaps() const { return swaps_; }

 private:
  void run() {
    const std::string entry = parent_ + "/e";
    const std::string tmp = parent_ + "/.next";
    for (unsigned i = 0; !stop_; ++i) {
      std::error_code ec;
      std::filesystem::create_directories(parent_, ec);
      std::filesystem::remove_all(tmp, ec);
      switch (i % 4) {
        case 0:
          ::mkdir(tmp.c_str(), 0777);
          ::close(::open((tmp + "/f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
          break;
        case 1: (void)::symlink(host_.subdir.c_str(), tmp.c_str()); break;
        case 2: ::close(::open(tmp.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666)); break;
        case 3: (void)::symlink(host_.file.c_str(), tmp.c_str()); break;
      }
      // A rename cannot replace a non-empty directory, so clear the place first when needed.
      if (::rename(tmp.c_str(), entry.c_str()) != 0) {
        std::filesystem::remove_all(entry, ec);
        if (::rename(tmp.c_str(), entry.c_str()) != 0) continue;
      }
      ++swaps_;
    }
  }

  std::string parent_;
  const Host& host_;
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;
};

TEST(LinkRaceTest, HostFilesNeverChangeWhileEntriesAreSwappedUnderEveryOperation) {
  Host host;
  const auto before = host.Snapshot();
  TempDir t;
  const std::string root = t / "root";
  const std::string sub = root + "/sub";
  std::filesystem::create_directories(sub);
  Swapper swapper(sub, host);

  using Op = std::function<Status()>;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"SetAccessRecursivelyUnder", [&] { return SetAccessRecursivelyUnder(root, kWanted); }},
      {"SetAccessRecursivelyWithPathSearchPerm", [&] { return SetAccessRecursivelyWithPathSearchPerm(root, kWanted); }},
      {"ConditionalSetPermissions", [&] { return ConditionalSetPermissions(sub + "/e", kWanted); }},
      {"RemoveChildren", [&] { return RemoveChildren(sub); }},
      {"RemoveDir", [&] { return RemoveDir(sub + "/e"); }},
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int iterations = 0;
  for (; iterations < 3000 && std::chrono::steady_clock::now() < deadline; ++iterations) {
    const auto& [name, op] = ops[iterations % ops.size()];
    (void)op();  // failures are expected while entries change under the walk
    if (iterations % 50 == 0) {
      ASSERT_EQ(host.Snapshot(), before) << "after " << name;
    }
  }
  swapper.Stop();
  EXPECT_EQ(host.Snapshot(), before);
  EXPECT_GT(swapper.Swaps(), 20);
  EXPECT_GT(iterations, 20);
}

// A mount for the life of the object; Mounted() is false when mounting is not allowed here.
class ScopedMount {
 public:
  ScopedMount(const std::string& source, const std::string& target, const char* fstype, unsigned long flags)
      : target_(target) {
    mounted_ = ::mount(source.c_str(), target.c_str(), fstype, flags, nullptr) == 0;
  }
  ~ScopedMount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }

 private:
  std::string target_;
  bool mounted_ = false;
};

TEST(MountPointTest, RemovalDoesNotDescendIntoAnotherMount) {
  // A bind mount of a directory of the same file system (same st_dev) and a tmpfs (other st_dev).
  for (bool bind : {true, false}) {
    Host host;
    const auto before = host.Snapshot();
    TempDir t;
    makeDir(t / "tree", 0700);
    writeFile(t / "tree/f", "f", 0600);
    makeDir(t / "tree/mnt", 0700);
    ScopedMount mount(bind ? host.dir.path() : "tmpfs", t / "tree/mnt", bind ? nullptr : "tmpfs",
                      bind ? MS_BIND : 0);
    if (!mount.Mounted()) {
      GTEST_SKIP() << "mounts are not allowed here";
    }
    if (!bind) writeFile(t / "tree/mnt/inside", "in", 0600);

    auto s = RemoveChildren(t / "tree");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), fmt::format("failed to remove file {0}: unlinkat {0}: Device or resource busy",
                                               t / "tree/mnt"));
    s = RemoveDir(t / "tree");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), fmt::format("failed to remove directory {}: unlinkat {}: Device or resource busy",
                                               t / "tree", t / "tree/mnt"));
    EXPECT_FALSE(factsOf(t / "tree/f").exists);
    EXPECT_EQ(host.Snapshot(), before);
    if (!bind) {
      EXPECT_EQ(factsOf(t / "tree/mnt/inside").content, "in");
    }
  }
}

}  // namespace
}  // namespace fg::fileaccess
