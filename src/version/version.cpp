#include "version/version.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

#include "commons/file.h"

namespace fg::version {

namespace {

std::mutex coreDirMu;
std::string& coreDirValue() {
  static std::string dir;
  return dir;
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
  // Nothing when the file cannot be opened or read (a directory, no permission...).
  auto content = commons::ReadFile(std::string(resolved) + "/.build");
  if (!content) return {};
  const std::string& text = *content;
  const auto first = text.find_first_not_of("\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of("\r\n");
  return text.substr(first, last - first + 1);
}

std::string Build() { return Build(CoreDir()); }

std::string RunningTarget() {
  struct utsname u {};
  if (::uname(&u) != 0) return "linux-unknown";
  return fmt::format("linux-{}", u.machine);
}

std::string_view Architecture() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

std::string ProductInfo() {
  return fmt::format("{}/{}/{}/{}/{}", ProductToken, Version(), Build(), Target, Suffix);
}

}  // namespace fg::version
