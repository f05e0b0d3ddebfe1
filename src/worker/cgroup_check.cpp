/*
 * Decides whether the host offers the cgroup controllers that containers need. The check first
 * looks for the kernel's cgroup list, then collects the controller names from the process's own
 * cgroup file and reports the required ones that are not in that set. Nothing is kept between
 * calls, so each check reads the files again.
 */
#include "worker/cgroup_check.h"

#include <errno.h>
#include <sys/stat.h>

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commons/file.h"
#include "logging/logging.h"

namespace fg::worker {
namespace {

logging::Logger& logger() { return logging::GetLogger("runtime"); }

constexpr const char* kRequiredCgroups[] = {"devices", "memory"};

// Keeps empty parts: a text without the separator comes back as one part, and an empty text as one
// empty part.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

Result<std::set<std::string>> mountedCgroups(const std::string& selfCgroupPath) {
  logger().Infof("Finding mounted cgroups.");
  const auto content = commons::ReadFile(selfCgroupPath);
  if (!content) return Fail(content.error());
  std::set<std::string> found;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    const std::string text(rest.substr(0, eol));
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    auto parts = split(text, ':');
    if (parts.size() < 2) continue;
    // A line such as 4:cpu,memory:/x has "cpu,memory" as its second part, so both cpu and memory
    // are stored.
    for (auto& name : split(parts[1], ',')) {
      logger().Debugf("Found cgroup.", logging::String("cgroup", name));
      found.insert(std::move(name));
    }
  }
  return found;
}

Status validate(const CgroupCheckPaths& paths) {
  struct stat st;
  // Only a missing file counts as no cgroup support; after another stat error the read below
  // decides.
  if (::stat(paths.ProcCgroups.c_str(), &st) != 0 && errno == ENOENT) {
    return Fail("The kernel in use does NOT support cgroup");
  }
  auto mounted = mountedCgroups(paths.SelfCgroup);
  if (!mounted) return Fail(mounted.error());
  std::vector<std::string> missing;
  for (const char* name : kRequiredCgroups) {
    if (!mounted->contains(name)) missing.emplace_back(name);
  }
  if (missing.empty()) return Ok();
  return Failf("The following cgroup subsystem{} not mounted: {}", missing.size() == 1 ? " is" : "s are",
               fmt::join(missing, ", "));
}

Status validate() { return validate(CgroupCheckPaths{}); }

}  // namespace fg::worker
