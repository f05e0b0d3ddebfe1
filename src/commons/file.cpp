#include "commons/file.h"

#include <fcntl.h>

#include <cerrno>

#include "commons/fd.h"

namespace fg::commons {

Result<std::string> ReadFile(const std::string& path, int extraOpenFlags) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extraOpenFlags));
  if (!fd.Valid()) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = ReadSome(fd.Get(), buf);
    if (!n) return Fail(Error::Wrap("read " + path, n.error()));
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace fg::commons
