/*
 * Runs the worker process bootstrapper on temporary directories and checks which directory changes
 * owner and mode. Each test describes a function through its name and variables, calls bootstrap()
 * and compares ownerOf() readings or error texts. The tests expect a change for the stream manager
 * when the flag variable is exactly "true" and the store root exists and is not protected. The
 * test process creates the directories, so the expected owner 0 holds when it runs as root.
 */
#include "worker/bootstrap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "dir/dir_library.h"
#include "worker/manager_fakes.h"

namespace fg::worker::testing {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kUid = 4321;
constexpr uint32_t kGid = 8765;

struct Owner {
  uint32_t uid, gid, mode;
  bool operator==(const Owner&) const = default;
};
// Lets failed comparisons print the mode in octal; std::dec restores the stream for what follows.
std::ostream& operator<<(std::ostream& os, const Owner& o) {
  return os << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}

// lstat reads a symbolic link itself rather than its target. The mask 07777 drops the file type
// bits and leaves the permission, set-id and sticky bits, so a directory's st_mode of 040755
// compares as 0755.
Owner ownerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // root stands for the core root: the package directory that DirLibrary gets lies three levels
    // below it. store starts as 0:0 with mode 0755, a state that a successful run visibly changes.
    fs::create_directories(tmp_ / "root/fgc/packages/1.0.0");
    fs::create_directories(tmp_ / "write");
    fs::create_directory(tmp_ / "store");
    ::chown((tmp_ / "store").c_str(), 0, 0);
    ::chmod((tmp_ / "store").c_str(), 0755);
  }

  registry::FunctionConfig streamManager(std::map<std::string, std::string> vars) {
    registry::FunctionConfig c;
    c.FunctionZrn = std::string(kStreamManagerZrn);
    c.Priority = 0;
    c.Pinned = true;
    c.Variables = std::move(vars);
    c.Execution.RunAs = {kUid, kGid, {}};
    return c;
  }
  // Builds the library anew for each call; lib stays alive until Bootstrap() has returned.
  Status bootstrap(const registry::FunctionConfig& c) {
    dir::DirLibrary lib(tmp_ / "root/fgc/packages/1.0.0");
    lib.SetWriteDir(tmp_ / "write");
    return CreateWorkerProcessBootstrapper(c, lib)->Bootstrap();
  }

  TempDir tmp_;
};

TEST_F(BootstrapTest, NothingWithoutTheExactFlag) {
  const Owner before = ownerOf(tmp_ / "store");
  // Each of these leaves the feature off, which counts as success, not as a configuration error.
  for (const char* flag : {"True", "yes", "1", ""}) {
    SCOPED_TRACE(flag);
    EXPECT_TRUE(bootstrap(streamManager({{"STREAM_MANAGER_USER_PROVIDED_ROOT_DIR", flag},
                                         {"STREAM_MANAGER_STORE_ROOT_DIR", tmp_ / "store"}})));
  }
  EXPECT_TRUE(bootstrap(streamManager({{"STREAM_MANAGER_STORE_ROOT_DIR", tmp_ / "store"}})));
  EXPECT_EQ(ownerOf(tmp_ / "store"), before);
}

TEST_F(BootstrapTest, OtherFunctionsAreNeverTouched) {
  auto c = streamManager({{"STREAM_MANAGER_USER_PROVIDED_ROOT_DIR", "true"},
                          {"STREAM_MANAGER_STORE_ROOT_DIR", tmp_ / "store"}});
  // The variables stay as a stream manager would have them, so the name alone decides the outcome.
  c.FunctionZrn = "zrn:zanth:lumo:eu-west-1:1:function:mine:1";
  EXPECT_TRUE(bootstrap(c));
  EXPECT_EQ(ownerOf(tmp_ / "store"), (Owner{0, 0, 0755}));
}

TEST_F(BootstrapTest, MissingOrAbsentRoot) {
  auto unset = bootstrap(streamManager({{"STREAM_MANAGER_USER_PROVIDED_ROOT_DIR", "true"}}));
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().Message(), "environment variable STREAM_MANAGER_STORE_ROOT_DIR expected to be set");

  // An empty value is treated like an unset one.
  auto empty = bootstrap(
      streamManager({{"STREAM_MANAGER_USER_PROVIDED_ROOT_DIR", "true"}, {"STREAM_MANAGER_STORE_ROOT_DIR", ""}}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "environment variable STREAM_MANAGER_STORE_ROOT_DIR expected to be set");

  const std::string gone = tmp_ / "gone";
  auto missing = bootstrap(
      streamManager({{"STREAM_MANAGER_USER_PROVIDED_ROOT_DIR", "true"}, {"STREAM_MANAGER_STORE_ROOT_DIR", gone}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "configured root directory does not exist: " + gone);
}

TEST_F(BootstrapTest, RootGoesToTheFunctionsUser) {
  ASSERT_EQ(::geteuid(), 0u) << "changing owners needs root";
  EXPECT_TRUE(bootstrap(streamManager({{"STREAM_MANAGER_USER_PROVIDED_ROOT_DIR", "true"},
                                       {"STREAM_MANAGER_STORE_ROOT_DIR", tmp_ / "store"}})));
  // Owner, group and mode all move: 0:0 with 0755 becomes 4321:8765 with 0700.
  EXPECT_EQ(ownerOf(tmp_ / "store"), (Owner{kUid, kGid, 0700}));
}

// A root that is "/", the core root, the write directory or lies above one of them would hand
// the installation to the function's user: refused, and nothing changes owner.
TEST_F(BootstrapTest, ProtectedDirectoriesAreRefused) {
  fs::create_directory_symlink(tmp_ / "write", tmp_ / "link-to-write");
  const std::vector<std::string> refused = {
      "/",
      tmp_ / "root",                   // the core root
      tmp_ / "write",                  // the write directory
      tmp_ / "write/",                 // the same, written differently
      tmp_ / "root/fgc/../../write",   // the same again, through ".."
      tmp_.path(),                        // above both
      tmp_ / "link-to-write",          // a link to the write directory
  };
  for (const auto& dir : refused) {
    SCOPED_TRACE(dir);
    const Owner before = ownerOf(dir);
    auto st = bootstrap(
        streamManager({{"STREAM_MANAGER_USER_PROVIDED_ROOT_DIR", "true"}, {"STREAM_MANAGER_STORE_ROOT_DIR", dir}}));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("configured root directory must not be")) << st.error().Message();
    EXPECT_EQ(ownerOf(dir), before);
  }
  // For the link case ownerOf() read the link itself, so the directory behind it is checked here.
  EXPECT_EQ(ownerOf(tmp_ / "write").uid, 0u);

  // Directories beside or below them are fine.
  fs::create_directory(tmp_ / "write/streams");
  EXPECT_TRUE(bootstrap(streamManager({{"STREAM_MANAGER_USER_PROVIDED_ROOT_DIR", "true"},
                                       {"STREAM_MANAGER_STORE_ROOT_DIR", tmp_ / "write/streams"}})));
  EXPECT_EQ(ownerOf(tmp_ / "write/streams").uid, kUid);
}

// A link planted at the configured path is not followed: its target keeps its owner.
TEST_F(BootstrapTest, OwnerChangeDoesNotFollowALink) {
  ASSERT_EQ(::geteuid(), 0u);
  fs::create_directory_symlink(tmp_ / "store", tmp_ / "store-link");
  // The call succeeds although the path is a link, since its target is none of the protected
  // directories.
  EXPECT_TRUE(bootstrap(streamManager({{"STREAM_MANAGER_USER_PROVIDED_ROOT_DIR", "true"},
                                       {"STREAM_MANAGER_STORE_ROOT_DIR", tmp_ / "store-link"}})));
  EXPECT_EQ(ownerOf(tmp_ / "store"), (Owner{0, 0, 0755}));
}

}  // namespace
}  // namespace fg::worker::testing
