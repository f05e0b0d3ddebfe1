/*
 * Builds the paths a function uses, in two variants: fixed mount points for a function in a
 * container, and host paths for one run as a plain process. DirLibrary's two factory methods
 * create a variant around a copy of the library, and the userLumoDir and sysLumoDir wrappers take
 * one and derive file paths from its directories. The wrappers never ask which variant they hold,
 * so a new path built from an existing directory works for both. Nothing here touches the file
 * system; the results are plain strings.
 */
#include "dir/lumo_dir.h"

#include <algorithm>

#include "dir/dir_library.h"
#include "commons/path.h"

namespace fg::dir {

using commons::CleanPath;
using commons::JoinPath;

namespace {

constexpr std::string_view kStreamManagerJar = "ZANTHFerngateStreamManager.jar";

// Paths as a function sees them inside its container, whose mounts put the host directories at
// these fixed places. The name arguments do not matter there.
class containerLumoDir final : public LumoDirVariant {
 public:
  // The copy serves only Library(); the paths of this class are constants, so they can be asked
  // for before a write directory is set.
  explicit containerLumoDir(DirLibrary lib) : lib_(std::move(lib)) {}

  std::string UserLumoRootPath(std::string_view) const override { return "/lumo"; }
  std::string UserLumoWorkingDirPath(std::string_view) const override { return "/lumo"; }
  std::string LumoRuntimeDir() const override { return "/runtime"; }
  std::string SystemLumoRootPath(std::string_view) const override { return "/lumo"; }
  std::string SystemLumoWorkingDirPath() const override { return "/state"; }
  // The name matters here after all, because it selects one of two programs.
  std::string SystemLumoExecutablePath(std::string_view name) const override {
    return name == kIPDetectorDirName ? "/lumo/ipdetector" : "/lumo/sysparts";
  }
  std::string LumoGroupStateDir() const override { return "/state/group"; }
  std::string LumoServerStateDir() const override { return "/state/server"; }
  std::string LumoShadowStateDir() const override { return "/state/shadow"; }
  std::string LumoSpoolerStateDir() const override { return "/state/spooler"; }
  std::string LumoSecretkeepStateDir() const override { return "/state/secretkeep"; }
  std::string LumoStreamManagerStateDir() const override { return "/state/stream_manager"; }
  std::string LumoStreamManagerJarPath() const override {
    return JoinPath({"/lumo", "stream_manager", kStreamManagerJar});
  }
  // The reference points into this object, so it is valid only as long as the variant lives.
  const DirLibrary& Library() const override { return lib_; }

 private:
  DirLibrary lib_;
};

// Host paths for functions that run as plain processes. A system function runs with the state
// directory as its working directory, so its state paths start at /proc/self/cwd and only mean
// something inside that process.
class noncontainerLumoDir final : public LumoDirVariant {
 public:
  // The copy is taken at construction, so a later SetWriteDir on the original library does not
  // reach this variant. Set the write directory first, or the paths that depend on it end the
  // program.
  explicit noncontainerLumoDir(DirLibrary lib) : lib_(std::move(lib)) {}

  std::string UserLumoRootPath(std::string_view name) const override {
    return JoinPath({lib_.FerngateWriteDir(), "deployment", "lumo", name});
  }
  std::string UserLumoWorkingDirPath(std::string_view name) const override { return UserLumoRootPath(name); }
  std::string LumoRuntimeDir() const override { return JoinPath({lib_.CorePackageDir(), "runtime"}); }
  // System functions ship with the core package, so this path works without a write directory,
  // unlike UserLumoRootPath.
  std::string SystemLumoRootPath(std::string_view name) const override {
    return JoinPath({lib_.CorePackageDir(), "lumo", name});
  }
  // This must stay the parent of the group, server, shadow and other state directories, since the
  // /proc/self/cwd paths below resolve against it.
  std::string SystemLumoWorkingDirPath() const override { return lib_.StateDir(); }
  std::string SystemLumoExecutablePath(std::string_view name) const override {
    // The comparison is exact, including the trailing version, and expects a directory name: a ZRN
    // still written with ":" falls through to the shared program.
    if (name == kIPDetectorDirName) return JoinPath({lib_.CorePackageDir(), "lumo", name, "ipdetector"});
    return JoinPath({lib_.CorePackageDir(), "lumo", "Sysparts", "sysparts"});
  }
  std::string LumoGroupStateDir() const override { return "/proc/self/cwd/group"; }
  std::string LumoServerStateDir() const override { return "/proc/self/cwd/server"; }
  std::string LumoShadowStateDir() const override { return "/proc/self/cwd/shadow"; }
  std::string LumoSpoolerStateDir() const override { return "/proc/self/cwd/spooler"; }
  std::string LumoSecretkeepStateDir() const override { return "/proc/self/cwd/secretkeep"; }
  std::string LumoStreamManagerStateDir() const override { return "/proc/self/cwd/stream_manager"; }
  std::string LumoStreamManagerJarPath() const override {
    return JoinPath({lib_.CorePackageDir(), "lumo", "Sysparts", "stream_manager", kStreamManagerJar});
  }
  const DirLibrary& Library() const override { return lib_; }

 private:
  DirLibrary lib_;
};

}  // namespace

// Example: "zrn:zanth:lumo:::function:FGIPDetector:1" becomes
// "zrn.zanth.lumo...function.FGIPDetector.1", the form kIPDetectorDirName has. Empty fields
// survive as consecutive dots.
std::string FunctionDirName(std::string_view zrn) {
  std::string s(zrn);
  std::replace(s.begin(), s.end(), ':', '.');
  return s;
}

std::shared_ptr<const LumoDirVariant> DirLibrary::ContainerLumoDir() const {
  return std::make_shared<containerLumoDir>(*this);
}

std::shared_ptr<const LumoDirVariant> DirLibrary::NoncontainerLumoDir() const {
  return std::make_shared<noncontainerLumoDir>(*this);
}

// The variant must not be null, as the forwarding methods dereference it unchecked. Ownership is
// shared, so the caller may drop its own pointer.
userLumoDir::userLumoDir(std::shared_ptr<const UserLumoDirIntf> variant) : v_(std::move(variant)) {}

std::string userLumoDir::RuntimeNodejsModulesPath(std::string_view language) const {
  return JoinPath({v_->LumoRuntimeDir(), language, "node_modules"});
}

// Depends on root alone, not on the variant; with the container root "/lumo" it gives
// "/lumo/node_modules".
std::string userLumoDir::LumoNodejsModulesPath(std::string_view root) const {
  return JoinPath({root, "node_modules"});
}

sysLumoDir::sysLumoDir(std::shared_ptr<const SysLumoDirIntf> variant) : v_(std::move(variant)) {}

std::string sysLumoDir::FGCGroupComponentConfigPath(std::string_view file) const {
  return JoinPath({v_->LumoGroupStateDir(), file});
}
std::string sysLumoDir::FGCServerCertPath() const { return JoinPath({v_->LumoServerStateDir(), "server.crt"}); }
std::string sysLumoDir::FGCServerKeyPath() const { return JoinPath({v_->LumoServerStateDir(), "server.key"}); }
// The database paths follow the same pattern: "/state/spooler/spooler.db" in a container,
// "/proc/self/cwd/spooler/spooler.db" on the host.
std::string sysLumoDir::SpoolerDbPath() const { return JoinPath({v_->LumoSpoolerStateDir(), "spooler.db"}); }
std::string sysLumoDir::ShadowDbPath() const { return JoinPath({v_->LumoShadowStateDir(), "shadow.db"}); }
std::string sysLumoDir::SecretsDbPath() const { return JoinPath({v_->LumoSecretkeepStateDir(), "secrets.db"}); }
// The store is the state directory itself, not a file inside it.
std::string sysLumoDir::StreamManagerDefaultStorePath() const { return CleanPath(v_->LumoStreamManagerStateDir()); }
std::string sysLumoDir::StreamManagerJarPath() const { return CleanPath(v_->LumoStreamManagerJarPath()); }

}  // namespace fg::dir
