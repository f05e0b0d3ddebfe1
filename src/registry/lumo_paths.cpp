/*
 * Chooses the host-side or in-container path set for a function from its registry isolation mode,
 * and finds the directory that holds its artifact. Both path constructors go through variantFor,
 * which ends the process on a mode outside the two known ones, while the artifact lookup takes no
 * mode and tests the disk.
 */
#include "registry/lumo_paths.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "dir/dir_library.h"
#include "commons/path.h"
#include "logging/logging.h"
#include "registry/function_config.h"

namespace fg::registry {

namespace {

logging::Logger& logger() { return logging::GetLogger("runtime"); }

[[noreturn]] void abortWith(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Expects a registry mode, not a group mode: group mode 0 has to pass through MapIsolationMode
// first, or it aborts here.
std::shared_ptr<const dir::LumoDirVariant> variantFor(const dir::DirLibrary& lib, int32_t mode, std::string_view who) {
  if (mode != kNoContainer && mode != kContainer) {
    abortWith(fmt::format("{}: unknown isolation mode: {}", who, mode));
  }
  return mode == kNoContainer ? lib.NoncontainerLumoDir() : lib.ContainerLumoDir();
}

}  // namespace

sysLumoPaths NewSysLumoPaths(const dir::DirLibrary& lib, int32_t mode) {
  return dir::sysLumoDir(variantFor(lib, mode, "NewSysLumoPaths"));
}

userLumoPaths NewUserLumoPaths(const dir::DirLibrary& lib, int32_t mode) {
  return dir::userLumoDir(variantFor(lib, mode, "NewUserlumoPaths"));
}

std::string LumoArtifactPathByParentDir(std::string_view parent, std::string_view zrn) {
  const std::string candidate = commons::JoinPath({parent, dir::FunctionDirName(zrn)});
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts; a regular file or a failed stat
  // leads to the fallback, which is returned untested.
  if (::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    logger().Debugf("Found Lumo Artifact.", logging::String("path", candidate));
    return candidate;
  }
  const std::string fallback = commons::JoinPath({parent, zrn});
  logger().Debugf("Using the default Lumo Path.", logging::String("path", fallback));
  return fallback;
}

}  // namespace fg::registry
