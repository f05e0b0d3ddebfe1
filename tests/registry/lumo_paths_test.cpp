#include "registry/lumo_paths.h"

#include "registry/function_config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "commons/path.h"
#include "registry/fixture.h"
#include "support/log_capture.h"

namespace fg::registry {
namespace {

using namespace testing;

TEST(LumoPaths, VariantByIsolationMode) {
  RegistryEnv env;
  auto userHost = NewUserLumoPaths(env.lib(), kNoContainer);
  auto userIn = NewUserLumoPaths(env.lib(), kContainer);
  EXPECT_EQ(userHost.LumoRootPath(kUserDir), commons::JoinPath({env.write(), "deployment", "lumo", kUserDir}));
  EXPECT_EQ(userHost.RuntimeNodejsModulesPath("nodejs"), commons::JoinPath({env.core(), "runtime", "nodejs", "node_modules"}));
  EXPECT_EQ(userIn.LumoRootPath(kUserDir), "/lumo");
  EXPECT_EQ(userIn.LumoWorkingDirPath(kUserDir), "/lumo");
  EXPECT_EQ(userIn.LumoNodejsModulesPath("/lumo"), "/lumo/node_modules");

  auto sysHost = NewSysLumoPaths(env.lib(), kNoContainer);
  auto sysIn = NewSysLumoPaths(env.lib(), kContainer);
  EXPECT_EQ(sysHost.LumoWorkingDirPath(), commons::JoinPath({env.write(), "var", "state"}));
  EXPECT_EQ(sysHost.SystemLumoExecutablePath("x"), commons::JoinPath({env.core(), "lumo", "Sysparts", "sysparts"}));
  EXPECT_EQ(sysIn.LumoWorkingDirPath(), "/state");
  EXPECT_EQ(sysIn.LumoRuntimeDir(), "/runtime");
}

TEST(LumoPathsDeathTest, UnknownModeEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The mode is refused before any path is used, so the library names a tree that is never made:
  // the child that dies runs this body too and, ending without unwinding, would leave one behind.
  const dir::DirLibrary lib = dir::NewDirLibrary("/nonexistent/fg/fgc/packages/1.11.6");
  EXPECT_DEATH(NewSysLumoPaths(lib, 0), "NewSysLumoPaths: unknown isolation mode: 0");
  EXPECT_DEATH(NewUserLumoPaths(lib, 3), "NewUserlumoPaths: unknown isolation mode: 3");
}

TEST(LumoArtifactPathByParentDir, DirectoryOrTheZrnItself) {
  RegistryEnv env;
  fg::testing::LogCapture cap("runtime");
  const std::string parent = env.write();
  ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
  const std::string zrn = kUserZrn;

  // Absent: the ZRN as one path component.
  EXPECT_EQ(LumoArtifactPathByParentDir(parent, zrn), parent + "/" + zrn);
  EXPECT_TRUE(cap.Contains("Using the default Lumo Path.\t{\"path\": \"" + parent + "/" + zrn + "\"}"));

  // A regular file at the candidate is not the artifact directory.
  WriteFile(parent + "/" + kUserDir, "");
  EXPECT_EQ(LumoArtifactPathByParentDir(parent, zrn), parent + "/" + zrn);

  ASSERT_EQ(::unlink((parent + "/" + kUserDir).c_str()), 0);
  ASSERT_EQ(::mkdir((parent + "/" + kUserDir).c_str(), 0755), 0);
  EXPECT_EQ(LumoArtifactPathByParentDir(parent, zrn), parent + "/" + kUserDir);
  EXPECT_TRUE(cap.Contains("Found Lumo Artifact.\t{\"path\": \"" + parent + "/" + kUserDir + "\"}"));
}

}  // namespace
}  // namespace fg::registry
