#include "commons/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace fg::commons {

Result<std::string> ReadFile(const std::string& path, int extraOpenFlags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extraOpenFlags);
  if (fd < 0) return Fail(Error::Wrap("open " + path, Error::FromErrno(errno)));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (n < 0) return Fail(Error::Wrap("read " + path, Error::FromErrno(err)));
    return out;
  }
}

}  // namespace fg::commons
