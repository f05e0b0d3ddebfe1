/*
 * Checks how the path functions build a directory tree from two anchors, the core package
 * directory and the write directory. Each test sets both anchors through the fixture, then
 * compares the returned strings with literals or with what a directory library gives for the same
 * two directories. The anchors are state shared by the whole process, so they must be set before a
 * path is asked for, and they are reset around each test.
 */
#include "config/paths.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "dir/dir_library.h"

namespace fg::config {
namespace {

class PathsTest : public ::testing::Test {
 protected:
  // Reset on both sides: the anchors are set through free functions and would outlive the fixture
  // object, reaching whatever test runs next in this process.
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }
  void Anchors(std::string core, std::string write) {
    SetCorePackageDir(std::move(core));
    SetWriteDirectory(std::move(write));
  }
};

TEST_F(PathsTest, EveryPathOfAStandardTree) {
  Anchors("/a/b/c/d", "/w");
  struct Case { const char* name; std::function<std::string()> fn; const char* want; };
  // With core /a/b/c/d, the root is the core less its last three components, /a. The last two,
  // c/d, are carried under /w to give /w/c/d, while the group, lumo and socket paths hang from /w
  // directly.
  const Case cases[] = {
      {"RootDir", RootDir, "/a"},
      {"ConfigDir", ConfigDir, "/a/config"},
      {"ConfigFilePath", ConfigFilePath, "/a/config/config.json"},
      {"CertDir", CertDir, "/a/certs"},
      {"FGCDir", FGCDir, "/a/fgc"},
      {"GroupDir", GroupDir, "/w/deployment/group"},
      {"UserLumoDir", UserLumoDir, "/w/deployment/lumo"},
      {"SocketFile", SocketFile, "/w/socket/ferngate_ipc.sock"},
      {"WritePackagesDirectory", WritePackagesDirectory, "/w/c"},
      {"WriteCoreDirectory", WriteCoreDirectory, "/w/c/d"},
      {"CoreVarDir", CoreVarDir, "/w/c/d/var"},
      {"LumoWriteDir", LumoWriteDir, "/w/c/d/var/lumo"},
      {"WorkerDir", WorkerDir, "/w/c/d/var/worker"},
      {"WorkerProcessInfoDir", WorkerProcessInfoDir, "/w/c/d/var/worker/processes"},
      {"ContainerStateDir", ContainerStateDir, "/w/c/d/var/worker/container"},
      {"ContainerOverlaysDir", ContainerOverlaysDir, "/w/c/d/var/worker/overlays"},
      {"ContainerOverlayPrivateDir", [] { return ContainerOverlayPrivateDir("worker-1"); },
       "/w/c/d/var/worker/overlays/worker-1"},
      {"DnsResolutionLowerDir", DnsResolutionLowerDir, "/w/c/d/dns"},
      {"ContainerOverlayRootfsDir", ContainerOverlayRootfsDir, "/w/c/d/rootfs"},
      {"ContainerOverlayMergedDir", ContainerOverlayMergedDir, "/w/c/d/rootfs/merged"},
      {"ContainerOverlaySysfsDir", ContainerOverlaySysfsDir, "/w/c/d/rootfs/merged/sys"},
      {"ContainerOverlayWorkDir", ContainerOverlayWorkDir, "/w/c/d/rootfs/work"},
      {"ContainerOverlayUpperDir", ContainerOverlayUpperDir, "/w/c/d/rootfs/upper"},
      {"ContainerOverlayMLModelDir", ContainerOverlayMLModelDir, "/w/c/d/rootfs/mlmodel"},
      {"ContainerOverlayStateDir", ContainerOverlayStateDir, "/w/c/d/rootfs/state"},
      {"ContainerOverlayTmpDir", ContainerOverlayTmpDir, "/w/c/d/rootfs/tmp"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(), c.want) << c.name;
}

TEST_F(PathsTest, WriteCoreDirectoryTakesTheLastTwoComponents) {
  struct Case { const char* core; const char* write; const char* root; const char* writeCore; const char* packages; };
  // Short cores show the limits: /a/b has fewer than three components to drop, so the root stops
  // at "/", yet a/b still moves whole under /w.
  const Case cases[] = {
      {"/opt/fg/fgc/packages/1.11.6", "/var/fg", "/opt/fg", "/var/fg/packages/1.11.6", "/var/fg/packages"},
      {"/a/b", "/w", "/", "/w/a/b", "/w/a"},
      // A single "/" takes the whole core directory.
      {"/d", "/w", "/", "/w/d", "/w"},
      {"/d", "/", "/", "/d", "/"},
  };
  for (const Case& c : cases) {
    Anchors(c.core, c.write);
    EXPECT_EQ(RootDir(), c.root) << c.core;
    EXPECT_EQ(WriteCoreDirectory(), c.writeCore) << c.core;
    EXPECT_EQ(WritePackagesDirectory(), c.packages) << c.core;
  }
}

TEST_F(PathsTest, FunctionsReadTheAnchorsAtEveryCall) {
  Anchors("/a/b/c/d", "/w");
  EXPECT_EQ(LumoWriteDir(), "/w/c/d/var/lumo");
  // The anchors change with no reset between, so a path remembered from the first call would still
  // read /w/c/d/var/lumo and fail here.
  Anchors("/x/fgc/packages/2.0.0", "/v");
  EXPECT_EQ(LumoWriteDir(), "/v/packages/2.0.0/var/lumo");
  EXPECT_EQ(FGCDir(), "/x/fgc");
}

TEST_F(PathsTest, SameTreeAsTheDirectoryLibrary) {
  Anchors("/a/fgc/packages/1.11.6", "/w");
  dir::DirLibrary lib = dir::NewDirLibrary("/a/fgc/packages/1.11.6");
  // The library object takes its write directory separately from the anchors; both sides need the
  // same /w for the comparisons to hold.
  lib.SetWriteDir("/w");
  EXPECT_EQ(GroupDir(), lib.GroupConfigDir());
  EXPECT_EQ(UserLumoDir(), lib.UserLumosDir());
  EXPECT_EQ(FGCDir(), lib.FGCDir());
  EXPECT_EQ(ConfigDir(), lib.ConfigDir());
  EXPECT_EQ(RootDir(), lib.FerngateRootDir());
}

}  // namespace
}  // namespace fg::config
