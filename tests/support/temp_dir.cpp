/*
 * Makes a uniquely named directory with mkdtemp and deletes its tree in the destructor.
 */
#include "support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace fg::testing {

TempDir::TempDir(std::string_view prefix, const TempDirOptions& options) {
  std::string parent = options.parent;
  if (parent.empty()) {
    const char* env = ::getenv("TMPDIR");
    // A TMPDIR set to nothing counts as unset.
    parent = env && *env ? env : "/tmp";
  }
  std::string tmpl = parent + "/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  path_ = std::move(tmpl);
  // chmod, not the umask: the mode must not depend on the test program's umask.
  if (::chmod(path_.c_str(), options.mode) != 0) {
    // Saved before the clean-up can overwrite errno. The clean-up is done here because no
    // destructor runs for an object whose constructor throws.
    const int e = errno;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    throw std::runtime_error("chmod " + path_ + ": " + std::strerror(e));
  }
}

TempDir::~TempDir() {
  // With an error_code a failed removal is ignored, not thrown from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace fg::testing
