#pragma once
// The launcher's view of the directory layout: the few paths it needs, answered by the one
// directory library that the daemon uses too, so both agree on where everything is.
#include <memory>
#include <string>

namespace fg::ferngated {

class Paths {
 public:
  virtual ~Paths() = default;
  virtual std::string ConfigFilePath() const = 0;
  virtual std::string CorePackageDir() const = 0;
  virtual std::string CrashLog() const = 0;
  virtual std::string FGCDir() const = 0;
  virtual std::string FerngateWriteDir() const = 0;
  virtual void SetWriteDir(std::string dir) = 0;
  virtual std::string VarDir() const = 0;
};

// Paths over a directory library made from the core package directory.
std::unique_ptr<Paths> NewPaths(std::string corePackageDir);

}  // namespace fg::ferngated
