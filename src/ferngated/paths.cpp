/*
 * Answers the launcher's path questions by forwarding each call unchanged to one directory
 * library, which NewPaths builds from the core package directory. The object holds that library by
 * value, and SetWriteDir goes to the same library that the getters ask.
 */
#include "ferngated/paths.h"

#include "dir/dir_library.h"

namespace fg::ferngated {
namespace {

class paths final : public Paths {
 public:
  explicit paths(std::string core) : lib_(dir::NewDirLibrary(std::move(core))) {}

  std::string ConfigFilePath() const override { return lib_.ConfigFilePath(); }
  std::string CorePackageDir() const override { return lib_.CorePackageDir(); }
  std::string CrashLog() const override { return lib_.CrashLog(); }
  std::string FGCDir() const override { return lib_.FGCDir(); }
  std::string FerngateWriteDir() const override { return lib_.FerngateWriteDir(); }
  void SetWriteDir(std::string dir) override { lib_.SetWriteDir(std::move(dir)); }
  std::string VarDir() const override { return lib_.VarDir(); }

 private:
  dir::DirLibrary lib_;
};

}  // namespace

std::unique_ptr<Paths> NewPaths(std::string corePackageDir) {
  return std::make_unique<paths>(std::move(corePackageDir));
}

}  // namespace fg::ferngated
