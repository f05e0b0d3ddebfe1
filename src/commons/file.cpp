/*
 * Both readers open a descriptor that UniqueFd closes on every return, then append blocks of up to
 * 16384 bytes until ReadSome reports 0, the end of input. The stricter one first checks the type
 * and size of what it opened, then counts the bytes again as they arrive.
 */
#include "commons/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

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

Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string* untrusted) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return Fail(PathError("open", path, errno).Tagged(kOpenFailed));
  struct stat st {};
  // Asked of the descriptor, not the path, so the checks hold for the very file read below even if
  // the path is replaced meanwhile.
  if (::fstat(fd.Get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::Format("{} is not a regular file", path).Tagged(kNotRegularFile));
  if (untrusted != nullptr) {
    untrusted->clear();
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
      *untrusted = fmt::format("{} is owned by user {}, neither the current user nor root", path, st.st_uid);
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      *untrusted = fmt::format("{} is writable by its group or others", path);
    }
  }
  auto tooLarge = [&] { return Error::Format("{} is larger than {} bytes", path, maxBytes).Tagged(kFileTooLarge); };
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > maxBytes) return Fail(tooLarge());
  std::string out;
  // The size told is a hint only: the file may grow while it is read.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    auto n = ReadSome(fd.Get(), buf);
    if (!n) return Fail(Error::Wrap("read " + path, n.error()));
    if (*n == 0) return out;
    // out never exceeds maxBytes, so the subtraction cannot wrap, as a sum could: with a limit of
    // 10 and 8 bytes held, 3 more fail since 3 > 2.
    if (*n > maxBytes - out.size()) return Fail(tooLarge());
    out.append(buf, *n);
  }
}

}  // namespace fg::commons
