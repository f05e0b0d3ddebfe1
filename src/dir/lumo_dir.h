#pragma once
// The per-function view of the directory layout: where a function finds its files, either from
// inside its container (short fixed paths where the host directories are mounted) or on the host
// as a plain process (the real paths). A function directory name is the function's ZRN with
// every ":" replaced by ".".
#include <memory>
#include <string>
#include <string_view>

namespace fg::dir {

class DirLibrary;

// The function directory name of a ZRN.
std::string FunctionDirName(std::string_view zrn);

// The function directory name of the IP detector, the one system function that runs its own
// executable instead of the system-components program.
inline constexpr std::string_view kIPDetectorDirName = "zrn.zanth.lumo...function.FGIPDetector.1";

// Paths of a user function; the name argument is a function directory name.
class UserLumoDirIntf {
 public:
  virtual ~UserLumoDirIntf() = default;
  virtual std::string LumoRuntimeDir() const = 0;
  virtual std::string UserLumoRootPath(std::string_view name) const = 0;
  virtual std::string UserLumoWorkingDirPath(std::string_view name) const = 0;
};

// Paths of a system function; the name argument is a function directory name.
class SysLumoDirIntf {
 public:
  virtual ~SysLumoDirIntf() = default;
  virtual std::string LumoGroupStateDir() const = 0;
  virtual std::string LumoRuntimeDir() const = 0;
  virtual std::string LumoSecretkeepStateDir() const = 0;
  virtual std::string LumoServerStateDir() const = 0;
  virtual std::string LumoShadowStateDir() const = 0;
  virtual std::string LumoSpoolerStateDir() const = 0;
  virtual std::string LumoStreamManagerJarPath() const = 0;
  virtual std::string LumoStreamManagerStateDir() const = 0;
  virtual std::string SystemLumoExecutablePath(std::string_view name) const = 0;
  virtual std::string SystemLumoRootPath(std::string_view name) const = 0;
  virtual std::string SystemLumoWorkingDirPath() const = 0;
};

// One variant of the path set (container or host). It answers both interfaces and gives access
// to the library it is bound to.
class LumoDirVariant : public UserLumoDirIntf, public SysLumoDirIntf {
 public:
  std::string LumoRuntimeDir() const override = 0;
  virtual const DirLibrary& Library() const = 0;
};

// The user-function wrapper over a variant.
class userLumoDir : public UserLumoDirIntf {
 public:
  explicit userLumoDir(std::shared_ptr<const UserLumoDirIntf> variant);

  std::string LumoRuntimeDir() const override { return v_->LumoRuntimeDir(); }
  std::string UserLumoRootPath(std::string_view name) const override { return v_->UserLumoRootPath(name); }
  std::string UserLumoWorkingDirPath(std::string_view name) const override {
    return v_->UserLumoWorkingDirPath(name);
  }

  std::string LumoRootPath(std::string_view name) const { return v_->UserLumoRootPath(name); }
  std::string LumoWorkingDirPath(std::string_view name) const { return v_->UserLumoWorkingDirPath(name); }
  // LumoRuntimeDir()/language/"node_modules".
  std::string RuntimeNodejsModulesPath(std::string_view language) const;
  // root/"node_modules".
  std::string LumoNodejsModulesPath(std::string_view root) const;

  const UserLumoDirIntf& Variant() const { return *v_; }

 private:
  std::shared_ptr<const UserLumoDirIntf> v_;
};

// The system-function wrapper over a variant; also the path set the system-function
// definitions receive.
class sysLumoDir : public SysLumoDirIntf {
 public:
  explicit sysLumoDir(std::shared_ptr<const SysLumoDirIntf> variant);

  std::string LumoGroupStateDir() const override { return v_->LumoGroupStateDir(); }
  std::string LumoRuntimeDir() const override { return v_->LumoRuntimeDir(); }
  std::string LumoSecretkeepStateDir() const override { return v_->LumoSecretkeepStateDir(); }
  std::string LumoServerStateDir() const override { return v_->LumoServerStateDir(); }
  std::string LumoShadowStateDir() const override { return v_->LumoShadowStateDir(); }
  std::string LumoSpoolerStateDir() const override { return v_->LumoSpoolerStateDir(); }
  std::string LumoStreamManagerJarPath() const override { return v_->LumoStreamManagerJarPath(); }
  std::string LumoStreamManagerStateDir() const override { return v_->LumoStreamManagerStateDir(); }
  std::string SystemLumoExecutablePath(std::string_view name) const override {
    return v_->SystemLumoExecutablePath(name);
  }
  std::string SystemLumoRootPath(std::string_view name) const override { return v_->SystemLumoRootPath(name); }
  std::string SystemLumoWorkingDirPath() const override { return v_->SystemLumoWorkingDirPath(); }

  std::string LumoRootPath(std::string_view name) const { return v_->SystemLumoRootPath(name); }
  std::string LumoWorkingDirPath() const { return v_->SystemLumoWorkingDirPath(); }
  std::string RuntimeDirectory() const { return v_->LumoRuntimeDir(); }
  std::string FGCGroupComponentConfigPath(std::string_view file) const;
  std::string FGCServerCertPath() const;
  std::string FGCServerKeyPath() const;
  std::string SpoolerDbPath() const;
  std::string ShadowDbPath() const;
  std::string SecretsDbPath() const;
  std::string StreamManagerDefaultStorePath() const;
  std::string StreamManagerJarPath() const;

  const SysLumoDirIntf& Variant() const { return *v_; }

 private:
  std::shared_ptr<const SysLumoDirIntf> v_;
};

}  // namespace fg::dir
