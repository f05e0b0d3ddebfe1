#include "dir/dir_library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace fg::dir {
namespace {

namespace fs = std::filesystem;

using fg::testing::TempDir;

void writeFile(const std::string& p, const std::string& text = "x") { fg::testing::WriteFile(p, text); }

DirLibrary lib(const std::string& core, const std::string& write) {
  DirLibrary l = NewDirLibrary(core);
  l.SetWriteDir(write);
  return l;
}

TEST(DirLibrary, PathsOfAStandardInstallation) {
  const DirLibrary l = lib("/a/fgc/packages/1.11.6", "/w");
  using Fn = std::function<std::string(const DirLibrary&)>;
  struct Case { const char* name; Fn fn; const char* want; };
  const Case cases[] = {
      {"CorePackageDir", [](auto& d) { return d.CorePackageDir(); }, "/a/fgc/packages/1.11.6"},
      {"FerngateRootDir", [](auto& d) { return d.FerngateRootDir(); }, "/a"},
      {"FerngateWriteDir", [](auto& d) { return d.FerngateWriteDir(); }, "/w"},
      {"ConfigDir", [](auto& d) { return d.ConfigDir(); }, "/a/config"},
      {"ConfigFile", [](auto& d) { return d.ConfigFile(); }, "config.json"},
      {"ConfigFilePath", [](auto& d) { return d.ConfigFilePath(); }, "/a/config/config.json"},
      {"FGCDir", [](auto& d) { return d.FGCDir(); }, "/a/fgc"},
      {"VarDir", [](auto& d) { return d.VarDir(); }, "/w/var"},
      {"CrashLog", [](auto& d) { return d.CrashLog(); }, "/w/var/log/crash.log"},
      {"UserLogDir", [](auto& d) { return d.UserLogDir(); }, "/w/var/log/user"},
      {"StateDir", [](auto& d) { return d.StateDir(); }, "/w/var/state"},
      {"GroupStateDir", [](auto& d) { return d.GroupStateDir(); }, "/w/var/state/group"},
      {"ServerStateDir", [](auto& d) { return d.ServerStateDir(); }, "/w/var/state/server"},
      {"ShadowStateDir", [](auto& d) { return d.ShadowStateDir(); }, "/w/var/state/shadow"},
      {"SpoolerStateDir", [](auto& d) { return d.SpoolerStateDir(); }, "/w/var/state/spooler"},
      {"SecretkeepStateDir", [](auto& d) { return d.SecretkeepStateDir(); }, "/w/var/state/secretkeep"},
      {"StreamManagerStateDir", [](auto& d) { return d.StreamManagerStateDir(); }, "/w/var/state/stream_manager"},
      {"GroupConfigDir", [](auto& d) { return d.GroupConfigDir(); }, "/w/deployment/group"},
      {"GroupConfigFile", [](auto& d) { return d.GroupConfigFile(); }, "/w/deployment/group/group.json"},
      {"UserLumosDir", [](auto& d) { return d.UserLumosDir(); }, "/w/deployment/lumo"},
      {"UserMLModelDir", [](auto& d) { return d.UserMLModelDir(); }, "/w/deployment/mlmodel"},
      {"UserMLModelPublicDir", [](auto& d) { return d.UserMLModelPublicDir(); }, "/w/deployment/mlmodel_public"},
      {"GroupDir", [](auto& d) { return d.GroupDir(); }, "group"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(l), c.want) << c.name;
}

TEST(DirLibrary, PathsUnderTheRootAndTheWriteCoreDirectory) {
  const DirLibrary l = lib("/a/b/c/d", "/w");
  using Fn = std::function<std::string(const DirLibrary&)>;
  struct Case { const char* name; Fn fn; const char* want; };
  const Case cases[] = {
      {"CertDir", [](auto& d) { return d.CertDir(); }, "/a/certs"},
      {"SocketFile", [](auto& d) { return d.SocketFile(); }, "/w/socket/ferngate_ipc.sock"},
      {"WritePackagesDirectory", [](auto& d) { return d.WritePackagesDirectory(); }, "/w/c"},
      {"WriteCoreDirectory", [](auto& d) { return d.WriteCoreDirectory(); }, "/w/c/d"},
      {"CoreVarDir", [](auto& d) { return d.CoreVarDir(); }, "/w/c/d/var"},
      {"LumoWriteDir", [](auto& d) { return d.LumoWriteDir(); }, "/w/c/d/var/lumo"},
      {"WorkerDir", [](auto& d) { return d.WorkerDir(); }, "/w/c/d/var/worker"},
      {"WorkerProcessInfoDir", [](auto& d) { return d.WorkerProcessInfoDir(); }, "/w/c/d/var/worker/processes"},
      {"ContainerStateDir", [](auto& d) { return d.ContainerStateDir(); }, "/w/c/d/var/worker/container"},
      {"ContainerOverlaysDir", [](auto& d) { return d.ContainerOverlaysDir(); }, "/w/c/d/var/worker/overlays"},
      {"ContainerOverlayPrivateDir", [](auto& d) { return d.ContainerOverlayPrivateDir("worker-1"); },
       "/w/c/d/var/worker/overlays/worker-1"},
      {"DnsResolutionLowerDir", [](auto& d) { return d.DnsResolutionLowerDir(); }, "/w/c/d/dns"},
      {"ContainerOverlayRootfsDir", [](auto& d) { return d.ContainerOverlayRootfsDir(); }, "/w/c/d/rootfs"},
      {"ContainerOverlayMergedDir", [](auto& d) { return d.ContainerOverlayMergedDir(); }, "/w/c/d/rootfs/merged"},
      {"ContainerOverlaySysfsDir", [](auto& d) { return d.ContainerOverlaySysfsDir(); }, "/w/c/d/rootfs/merged/sys"},
      {"ContainerOverlayWorkDir", [](auto& d) { return d.ContainerOverlayWorkDir(); }, "/w/c/d/rootfs/work"},
      {"ContainerOverlayUpperDir", [](auto& d) { return d.ContainerOverlayUpperDir(); }, "/w/c/d/rootfs/upper"},
      {"ContainerOverlayMLModelDir", [](auto& d) { return d.ContainerOverlayMLModelDir(); }, "/w/c/d/rootfs/mlmodel"},
      {"ContainerOverlayStateDir", [](auto& d) { return d.ContainerOverlayStateDir(); }, "/w/c/d/rootfs/state"},
      {"ContainerOverlayTmpDir", [](auto& d) { return d.ContainerOverlayTmpDir(); }, "/w/c/d/rootfs/tmp"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(l), c.want) << c.name;
}

TEST(DirLibrary, WriteCoreDirectoryTakesTheLastTwoComponents) {
  struct Case { const char* core; const char* write; const char* writeCore; const char* packages; };
  const Case cases[] = {
      {"/opt/fg/fgc/packages/1.11.6", "/var/fg", "/var/fg/packages/1.11.6", "/var/fg/packages"},
      {"/a/b", "/w", "/w/a/b", "/w/a"},
      // A single "/" takes the whole core directory.
      {"/d", "/w", "/w/d", "/w"},
      {"/d", "/", "/d", "/"},
  };
  for (const Case& c : cases) {
    const DirLibrary l = lib(c.core, c.write);
    EXPECT_EQ(l.WriteCoreDirectory(), c.writeCore) << c.core;
    EXPECT_EQ(l.WritePackagesDirectory(), c.packages) << c.core;
  }
}

TEST(DirLibrary, RootIsLexicalThreeLevelsUp) {
  // Trailing separators and "." elements do not change the root; the core text itself is kept.
  for (const char* core : {"/a/fgc/packages/1.11.6/", "/a/./fgc//packages/./1.11.6", "/a/fgc/packages/x/../1.11.6/."}) {
    DirLibrary l = lib(core, "/w/");
    EXPECT_EQ(l.FerngateRootDir(), "/a") << core;
    EXPECT_EQ(l.ConfigFilePath(), "/a/config/config.json") << core;
    EXPECT_EQ(l.CorePackageDir(), core);
    EXPECT_EQ(l.StateDir(), "/w/var/state");
  }
  EXPECT_EQ(lib("/d", "/w").FerngateRootDir(), "/");
  EXPECT_EQ(lib("/d", "/w").FGCDir(), "/fgc");
  EXPECT_EQ(lib("/x/y", "/w").ConfigDir(), "/config");
}

TEST(DirLibrary, AnchorsThatAreMissingEndTheProgram) {
  EXPECT_DEATH(NewDirLibrary(""), "NewDirLibrary: coreDir cannot be empty");
  EXPECT_DEATH(
      {
        DirLibrary l = NewDirLibrary("/a/b/c/d");
        l.SetWriteDir("");
      },
      "SetWriteDir: write directory cannot be empty");
  const DirLibrary noWrite = NewDirLibrary("/a/b/c/d");
  EXPECT_DEATH(noWrite.FerngateWriteDir(), "Write directory is not set");
  EXPECT_DEATH(noWrite.StateDir(), "Write directory is not set");
  EXPECT_DEATH(noWrite.NoncontainerLumoDir()->UserLumoRootPath("x"), "Write directory is not set");
  // Paths under the root need no write directory.
  EXPECT_EQ(noWrite.FGCDir(), "/a/fgc");
}

TEST(DirLibrary, DeletingAbsentTreesIsNoError) {
  TempDir t;
  const DirLibrary l = lib("/a/b/c/d", t.path() + "/nothing-here");
  EXPECT_TRUE(l.DeleteUserLumosDir());
  EXPECT_TRUE(l.DeleteUserLogDir());
  EXPECT_TRUE(l.DeleteStateDir());
}

TEST(DirLibrary, DeletesWholeTreesWithoutFollowingLinks) {
  TempDir t;
  const std::string w = t.path() + "/w";
  const std::string outside = t.path() + "/outside";
  writeFile(outside + "/keep.txt");
  const DirLibrary l = lib("/a/b/c/d", w);

  writeFile(l.StateDir() + "/spooler/spooler.db");
  writeFile(l.StateDir() + "/group/deep/er/Lumos.json");
  fs::create_directory_symlink(outside, l.StateDir() + "/shadow");  // a link to a directory
  fs::create_symlink(outside + "/keep.txt", l.StateDir() + "/group/link.txt");
  ASSERT_EQ(mkfifo((l.StateDir() + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(chmod((l.StateDir() + "/group/deep").c_str(), 0), 0);  // unreadable for others; root still removes

  writeFile(l.UserLumosDir() + "/zrn.zanth.lumo.x/code.py");
  writeFile(l.UserLogDir() + "/f.log");
  writeFile(w + "/var/log/system/runtime.log");

  ASSERT_TRUE(l.DeleteStateDir());
  ASSERT_TRUE(l.DeleteUserLumosDir());
  ASSERT_TRUE(l.DeleteUserLogDir());
  EXPECT_FALSE(fs::exists(fs::symlink_status(l.StateDir())));
  EXPECT_FALSE(fs::exists(l.UserLumosDir()));
  EXPECT_FALSE(fs::exists(l.UserLogDir()));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
  EXPECT_TRUE(fs::exists(w + "/var/log/system/runtime.log"));
}

TEST(DirLibrary, DeletingALinkRemovesOnlyTheLink) {
  TempDir t;
  const std::string w = t.path() + "/w";
  writeFile(t.path() + "/real/user/f.log");
  fs::create_directories(w + "/var/log");
  fs::create_directory_symlink(t.path() + "/real/user", w + "/var/log/user");
  ASSERT_TRUE(lib("/a/b/c/d", w).DeleteUserLogDir());
  EXPECT_TRUE(fs::exists(t.path() + "/real/user/f.log"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(w + "/var/log/user")));
}

TEST(DirLibrary, RemovalErrorsAreWrappedWithTheirMessage) {
  TempDir t;
  const std::string w = t.path() + "/w";
  writeFile(w);  // the write directory is a plain file, so nothing below it can be examined
  const DirLibrary l = lib("/a/b/c/d", w);
  struct Case { std::function<Status()> del; std::string path; std::string prefix; };
  const Case cases[] = {
      {[&] { return l.DeleteUserLumosDir(); }, l.UserLumosDir(), "failed to RemoveAll,  UserLumosDir: "},
      {[&] { return l.DeleteUserLogDir(); }, l.UserLogDir(), "failed to RemoveAll, UserLogDir: "},
      {[&] { return l.DeleteStateDir(); }, l.StateDir(), "failed to RemoveAll, StateDir: "},
  };
  for (const Case& c : cases) {
    Status st = c.del();
    ASSERT_FALSE(st) << c.prefix;
    const std::string parent = c.path.substr(0, c.path.rfind('/'));
    EXPECT_EQ(st.error().Message(), c.prefix + c.path + ": open " + parent + ": Not a directory");
    ASSERT_NE(st.error().Cause(), nullptr);
  }
  EXPECT_TRUE(fs::is_regular_file(w));
}

}  // namespace
}  // namespace fg::dir
