#pragma once
// A temporary directory for one test or fixture: made on construction, removed with everything
// below it when the object goes. No GoogleTest here: the benchmarks use it too.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace fg::testing {

// Below /tmp a container function sees a /tmp of its own, not ours: a tree a container must
// reach goes here.
inline constexpr std::string_view kOutsideContainerTmp = "/var/tmp";

struct TempDirOptions {
  // The folder it is made in; empty: $TMPDIR, else /tmp.
  std::string parent;
  // Its mode. 0700 keeps other users out; 0755 lets function users and "nobody" pass through
  // to what a test puts below it.
  mode_t mode = 0700;
};

class TempDir {
 public:
  // "<parent>/<prefix>-XXXXXX"; throws std::runtime_error when the directory cannot be made.
  explicit TempDir(std::string_view prefix = "fg-test", const TempDirOptions& options = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // "<path>/<rel>".
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

}  // namespace fg::testing
