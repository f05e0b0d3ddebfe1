/*
 * Composes version and platform texts from compile-time constants, the kernel's uname and a build
 * file, which is read anew on each call because nothing is cached.
 */
#include "version/version.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/core.h>

#include "commons/file.h"

namespace fg::version {

std::string Version() { return fmt::format("{}.{}.{}", Major, Minor, Patch); }

std::string Build(std::string_view coreDir) {
  if (coreDir.empty()) return {};
  char resolved[PATH_MAX];
  // realpath needs a terminated string, which a string_view does not promise, hence the copy.
  if (::realpath(std::string(coreDir).c_str(), resolved) == nullptr) return {};
  // Nothing when the file cannot be opened or read (a directory, no permission...).
  auto content = commons::ReadFile(std::string(resolved) + "/.build");
  if (!content) return {};
  const std::string& text = *content;
  const auto first = text.find_first_not_of("\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of("\r\n");
  // Both positions are inclusive, hence the + 1: "\nabc\r\n" has first 1 and last 3, which gives
  // "abc".
  return text.substr(first, last - first + 1);
}

std::string RunningTarget() {
  struct utsname u {};
  if (::uname(&u) != 0) return "linux-unknown";
  return fmt::format("linux-{}", u.machine);
}

// Settled by the compiler's target, so a 32-bit ARM build answers "arm" even under a 64-bit
// kernel.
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

std::string ProductInfo(std::string_view coreDir) {
  return fmt::format("{}/{}/{}/{}/{}", ProductToken, Version(), Build(coreDir), Target, Suffix);
}

}  // namespace fg::version
