/*
 * Checks the paths a DirLibrary hands out for lumos in two views: the container view, with fixed
 * places such as /lumo, /runtime and /state, and the host view, rooted in the core package, the
 * write directory or /proc/self/cwd. A variant object stands for one view. The wrappers
 * userLumoDir and sysLumoDir are built from the library and one variant, so the same wrapper call
 * answers differently in each view. Most checks are table rows that pair one call with its
 * expected path in both views.
 */
#include "dir/lumo_dir.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "dir/dir_library.h"

namespace fg::dir {
namespace {

// The tables spell out these roots again in their expected host paths, so a change here needs the
// same change in every row that uses them.
const char kCore[] = "/opt/fg/fgc/packages/1.11.6";
const char kWrite[] = "/w";
const char kHello[] = "zrn.zanth.lumo.aa-east-1.12.function.Hello.3";
// The two empty fields of the name leave three dots in a row: "lumo:::function" turns into
// "lumo...function".
const char kIPDetector[] = "zrn.zanth.lumo...function.FGIPDetector.1";

// Each test builds its own library, so nothing carries over between tests. The write directory is
// given after construction; the expected host paths under /w depend on it.
DirLibrary library() {
  DirLibrary l = NewDirLibrary(kCore);
  l.SetWriteDir(kWrite);
  return l;
}

// Every colon becomes one dot and empty fields are kept, so ":::" gives "..." and not a single
// dot. Text without colons, the empty string included, comes back unchanged.
TEST(FunctionDirName, ColonsBecomeDots) {
  struct Case { const char* zrn; const char* want; };
  const Case cases[] = {
      {"zrn:zanth:lumo:aa-east-1:12:function:Hello:3", kHello},
      {"zrn:zanth:lumo:::function:FGIPDetector:1", kIPDetector},
      {"zrn:zanth:lumo:::function:FGShadowService", "zrn.zanth.lumo...function.FGShadowService"},
      {"no-colons", "no-colons"},
      {"", ""},
      {":::", "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(FunctionDirName(c.zrn), c.want) << c.zrn;
}

TEST(LumoDirVariants, PathTable) {
  const DirLibrary l = library();
  auto in = l.ContainerLumoDir();
  // On Linux /proc/self/cwd leads to the working directory of whichever process opens it, so the
  // host's state paths depend on where the process was started. One started in the host's system
  // working directory, /w/var/state, reaches /w/var/state/group through /proc/self/cwd/group.
  auto host = l.NoncontainerLumoDir();
  using Fn = std::function<std::string(const LumoDirVariant&)>;
  // std::function gives the differently typed lambdas one type, so they can share an array and be
  // called on either variant.
  struct Case { const char* name; Fn fn; const char* container; const char* onHost; };
  // On the host, user code lies under the write directory and system code under the core package.
  // The name is appended to a root path, but it does not appear in the shared sysparts program's
  // path; the IP detector's executable sits in a directory of its own name.
  const Case cases[] = {
      {"UserLumoRootPath", [](auto& v) { return v.UserLumoRootPath(kHello); }, "/lumo",
       "/w/deployment/lumo/zrn.zanth.lumo.aa-east-1.12.function.Hello.3"},
      {"UserLumoWorkingDirPath", [](auto& v) { return v.UserLumoWorkingDirPath(kHello); }, "/lumo",
       "/w/deployment/lumo/zrn.zanth.lumo.aa-east-1.12.function.Hello.3"},
      {"LumoRuntimeDir", [](auto& v) { return v.LumoRuntimeDir(); }, "/runtime", "/opt/fg/fgc/packages/1.11.6/runtime"},
      {"SystemLumoRootPath", [](auto& v) { return v.SystemLumoRootPath("zrn.zanth.lumo...function.FGShadowService"); },
       "/lumo", "/opt/fg/fgc/packages/1.11.6/lumo/zrn.zanth.lumo...function.FGShadowService"},
      {"SystemLumoWorkingDirPath", [](auto& v) { return v.SystemLumoWorkingDirPath(); }, "/state", "/w/var/state"},
      {"SystemLumoExecutablePath", [](auto& v) { return v.SystemLumoExecutablePath("zrn.zanth.lumo...function.FGShadowService"); },
       "/lumo/sysparts", "/opt/fg/fgc/packages/1.11.6/lumo/Sysparts/sysparts"},
      {"SystemLumoExecutablePath(IP detector)", [](auto& v) { return v.SystemLumoExecutablePath(kIPDetector); },
       "/lumo/ipdetector", "/opt/fg/fgc/packages/1.11.6/lumo/zrn.zanth.lumo...function.FGIPDetector.1/ipdetector"},
      {"LumoGroupStateDir", [](auto& v) { return v.LumoGroupStateDir(); }, "/state/group", "/proc/self/cwd/group"},
      {"LumoServerStateDir", [](auto& v) { return v.LumoServerStateDir(); }, "/state/server", "/proc/self/cwd/server"},
      {"LumoShadowStateDir", [](auto& v) { return v.LumoShadowStateDir(); }, "/state/shadow", "/proc/self/cwd/shadow"},
      {"LumoSpoolerStateDir", [](auto& v) { return v.LumoSpoolerStateDir(); }, "/state/spooler", "/proc/self/cwd/spooler"},
      {"LumoSecretkeepStateDir", [](auto& v) { return v.LumoSecretkeepStateDir(); }, "/state/secretkeep",
       "/proc/self/cwd/secretkeep"},
      {"LumoStreamManagerStateDir", [](auto& v) { return v.LumoStreamManagerStateDir(); }, "/state/stream_manager",
       "/proc/self/cwd/stream_manager"},
      {"LumoStreamManagerJarPath", [](auto& v) { return v.LumoStreamManagerJarPath(); },
       "/lumo/stream_manager/ZANTHFerngateStreamManager.jar",
       "/opt/fg/fgc/packages/1.11.6/lumo/Sysparts/stream_manager/ZANTHFerngateStreamManager.jar"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.fn(*in), c.container) << c.name;
    EXPECT_EQ(c.fn(*host), c.onHost) << c.name;
  }
}

// The container paths are fixed, so even an empty name must give the same answer as a full one.
TEST(LumoDirVariants, NameArgumentsThatDoNotMatter) {
  const DirLibrary l = library();
  auto in = l.ContainerLumoDir();
  for (const char* name : {"a", "", kHello, kIPDetector}) {
    EXPECT_EQ(in->UserLumoRootPath(name), "/lumo");
    EXPECT_EQ(in->UserLumoWorkingDirPath(name), "/lumo");
    EXPECT_EQ(in->SystemLumoRootPath(name), "/lumo");
  }
  // Only the exact IP-detector name selects its own executable; anything else runs the
  // system-components program, whatever the name.
  auto host = l.NoncontainerLumoDir();
  // Near misses on purpose: the first differs from the IP detector's name just in its version, 2
  // for 1, and the second is the right function still written with colons. A caller therefore has
  // to pass the dotted form that FunctionDirName makes, or it gets the sysparts program.
  for (const char* name : {"zrn.zanth.lumo...function.FGIPDetector.2", "zrn:zanth:lumo:::function:FGIPDetector:1",
                           "anything", ""}) {
    EXPECT_EQ(host->SystemLumoExecutablePath(name), "/opt/fg/fgc/packages/1.11.6/lumo/Sysparts/sysparts") << name;
    EXPECT_EQ(in->SystemLumoExecutablePath(name), "/lumo/sysparts") << name;
  }
}

// A variant leads back to the library it came from. The library's own state path is absolute,
// /w/var/state/secretkeep, where the host variant answers /proc/self/cwd/secretkeep.
TEST(LumoDirVariants, BoundToTheLibrary) {
  const DirLibrary l = library();
  EXPECT_EQ(l.ContainerLumoDir()->Library().CorePackageDir(), kCore);
  EXPECT_EQ(l.NoncontainerLumoDir()->Library().SecretkeepStateDir(), "/w/var/state/secretkeep");
}

TEST(LumoDirWrappers, UserFunction) {
  const DirLibrary l = library();
  const userLumoDir host = l.UserLumoDir(l.NoncontainerLumoDir());
  const userLumoDir in = l.UserLumoDir(l.ContainerLumoDir());
  EXPECT_EQ(host.LumoRootPath(kHello), "/w/deployment/lumo/zrn.zanth.lumo.aa-east-1.12.function.Hello.3");
  // A user function works in its own code directory, while a system function works in the state
  // directory.
  EXPECT_EQ(host.LumoWorkingDirPath(kHello), host.LumoRootPath(kHello));
  EXPECT_EQ(host.RuntimeNodejsModulesPath("nodejs"), "/opt/fg/fgc/packages/1.11.6/runtime/nodejs/node_modules");
  // This call takes a root path, not a function name, and a trailing slash must not end up doubled
  // in the result.
  EXPECT_EQ(host.LumoNodejsModulesPath("/w/deployment/lumo/x/"), "/w/deployment/lumo/x/node_modules");
  EXPECT_EQ(host.LumoRuntimeDir(), "/opt/fg/fgc/packages/1.11.6/runtime");
  EXPECT_EQ(in.LumoRootPath(kHello), "/lumo");
  EXPECT_EQ(in.LumoWorkingDirPath(kHello), "/lumo");
  EXPECT_EQ(in.RuntimeNodejsModulesPath("nodejs"), "/runtime/nodejs/node_modules");
  EXPECT_EQ(in.LumoNodejsModulesPath(in.LumoRootPath(kHello)), "/lumo/node_modules");
}

TEST(LumoDirWrappers, SystemFunction) {
  const DirLibrary l = library();
  const sysLumoDir host = l.SystemLumoDir(l.NoncontainerLumoDir());
  const sysLumoDir in = l.SystemLumoDir(l.ContainerLumoDir());
  struct Case { const char* name; std::function<std::string(const sysLumoDir&)> fn; const char* container; const char* onHost; };
  // The file paths are a state directory of the variant plus a file name: /state/spooler and
  // spooler.db give /state/spooler/spooler.db. The stream manager's store path is the state
  // directory itself, with no file name added.
  const Case cases[] = {
      {"LumoRootPath", [](auto& s) { return s.LumoRootPath("n"); }, "/lumo", "/opt/fg/fgc/packages/1.11.6/lumo/n"},
      {"LumoWorkingDirPath", [](auto& s) { return s.LumoWorkingDirPath(); }, "/state", "/w/var/state"},
      {"RuntimeDirectory", [](auto& s) { return s.RuntimeDirectory(); }, "/runtime", "/opt/fg/fgc/packages/1.11.6/runtime"},
      {"FGCGroupComponentConfigPath", [](auto& s) { return s.FGCGroupComponentConfigPath("Subscriptions.json"); },
       "/state/group/Subscriptions.json", "/proc/self/cwd/group/Subscriptions.json"},
      {"FGCServerCertPath", [](auto& s) { return s.FGCServerCertPath(); }, "/state/server/server.crt",
       "/proc/self/cwd/server/server.crt"},
      {"FGCServerKeyPath", [](auto& s) { return s.FGCServerKeyPath(); }, "/state/server/server.key",
       "/proc/self/cwd/server/server.key"},
      {"SpoolerDbPath", [](auto& s) { return s.SpoolerDbPath(); }, "/state/spooler/spooler.db",
       "/proc/self/cwd/spooler/spooler.db"},
      {"ShadowDbPath", [](auto& s) { return s.ShadowDbPath(); }, "/state/shadow/shadow.db", "/proc/self/cwd/shadow/shadow.db"},
      {"SecretsDbPath", [](auto& s) { return s.SecretsDbPath(); }, "/state/secretkeep/secrets.db",
       "/proc/self/cwd/secretkeep/secrets.db"},
      {"StreamManagerDefaultStorePath", [](auto& s) { return s.StreamManagerDefaultStorePath(); }, "/state/stream_manager",
       "/proc/self/cwd/stream_manager"},
      {"StreamManagerJarPath", [](auto& s) { return s.StreamManagerJarPath(); },
       "/lumo/stream_manager/ZANTHFerngateStreamManager.jar",
       "/opt/fg/fgc/packages/1.11.6/lumo/Sysparts/stream_manager/ZANTHFerngateStreamManager.jar"},
      {"SystemLumoExecutablePath", [](auto& s) { return s.SystemLumoExecutablePath(kIPDetector); }, "/lumo/ipdetector",
       "/opt/fg/fgc/packages/1.11.6/lumo/zrn.zanth.lumo...function.FGIPDetector.1/ipdetector"},
  };
  // The row's name goes into the failure text, since two differing paths alone would not tell
  // which call produced them.
  for (const Case& c : cases) {
    EXPECT_EQ(c.fn(in), c.container) << c.name;
    EXPECT_EQ(c.fn(host), c.onHost) << c.name;
  }
}

}  // namespace
}  // namespace fg::dir
