#include "version/version.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

namespace fg::version {

namespace {

std::mutex coreDirMu;
std::string& coreDirValue() {
  static std::string dir;
  return dir;
}

// The whole file, or nothing when it cannot be opened or read (a directory, no permission...).
bool readFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string Version() { return fmt::format("{}.{}.{}", Major, Minor, Patch); }

void SetCoreDir(std::string dir) {
  std::lock_guard lock(coreDirMu);
  coreDirValue() = std::move(dir);
}

std::string CoreDir() {
  std::lock_guard lock(coreDirMu);
  return coreDirValue();
}

std::string Build(std::string_view coreDir) {
  if (coreDir.empty()) return {};
  char resolved[PATH_MAX];
  if (::realpath(std::string(coreDir).c_str(), resolved) == nullptr) return {};
  std::string text;
  if (!readFile(std::string(resolved) + "/.build", text)) return {};
  const auto first = text.find_first_not_of("\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of("\r\n");
  return text.substr(first, last - first + 1);
}

std::string Build() { return Build(CoreDir()); }

std::string ProductInfo() {
  return fmt::format("{}/{}/{}/{}/{}", ProductToken, Version(), Build(), Target, Suffix);
}

}  // namespace fg::version
