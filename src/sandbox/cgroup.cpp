// Cgroup v1 handling of the container runtime: one directory per container under the memory
// and devices hierarchies, with the memory limits and the device rules of its configuration.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commons/fd.h"
#include "sandbox/internal.h"

namespace fg::sandbox::internal {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

// Device nodes every container gets, and so the rules that let it use them.
const std::vector<SpecDeviceCgroup>& standardDeviceRules() {
  static const std::vector<SpecDeviceCgroup> rules = {
      {true, "c", 1, 3, "rwm"}, {true, "c", 1, 5, "rwm"},
      {true, "c", 1, 7, "rwm"}, {true, "c", 1, 8, "rwm"},
      {true, "c", 1, 9, "rwm"}, {true, "c", 5, 0, "rwm"},
      {true, "c", 5, 2, "rwm"}, {true, "c", 136, std::nullopt, "rwm"},
  };
  return rules;
}

Status writeFile(const fs::path& path, std::string_view value) {
  commons::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(PathError("open", path.string(), errno));
  // One write: a control file takes each value in a single call.
  ssize_t n = ::write(fd.Get(), value.data(), value.size());
  int err = errno;
  fd.Reset();
  if (n != static_cast<ssize_t>(value.size())) {
    return Fail(
        SysError(fmt::format("write {:?} to {}", value, path.string()), n < 0 ? err : EIO));
  }
  return Ok();
}

std::string ruleText(const SpecDeviceCgroup& r) {
  auto num = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("*"); };
  std::string type = r.Type.empty() ? "a" : r.Type;
  if (type == "a") return "a";
  return fmt::format("{} {}:{} {}", type, num(r.Major), num(r.Minor), r.Access);
}

Status writeDeviceRules(const fs::path& dir, const std::vector<SpecDeviceCgroup>& rules) {
  for (const auto& r : rules) {
    // A grant without any access grants nothing; the kernel would refuse the empty rule.
    if (r.Allow && r.Access.empty()) continue;
    if (auto st = writeFile(dir / (r.Allow ? "devices.allow" : "devices.deny"), ruleText(r)); !st) return st;
  }
  return Ok();
}

}  // namespace

Result<std::vector<std::string>> CgroupDirs(const ContainerRuntimeConfig& config, const std::string& id) {
  if (config.SystemdCgroup) return Fail("systemd cgroups are not supported by this container runtime");
  fs::path parent = fs::path(config.Spec.Linux ? config.Spec.Linux->CgroupsPath : "").relative_path();
  for (const auto& part : parent) {
    if (part == "..") return Failf("invalid cgroups path {:?}", parent.string());
  }
  const std::string& name = config.CgroupName.empty() ? id : config.CgroupName;
  std::vector<std::string> dirs;
  for (std::string_view controller : {"memory", "devices"}) {
    dirs.push_back((fs::path(kCgroupRoot) / controller / parent / name).lexically_normal().string());
  }
  return dirs;
}

Status CreateCgroups(const std::vector<std::string>& dirs, const ContainerRuntimeConfig& config) {
  for (const auto& d : dirs) {
    std::error_code ec;
    fs::create_directories(d, ec);
    if (ec) return Failf("create cgroup {}: {}", d, ec.message());
  }
  const fs::path memory = dirs.at(0), devices = dirs.at(1);
  const auto& res = config.Spec.Linux ? config.Spec.Linux->Resources : std::nullopt;
  if (res && res->Memory) {
    // A new cgroup has no limits, so the memory limit can go first and memory plus swap after.
    if (res->Memory->Limit && *res->Memory->Limit > 0) {
      if (auto st = writeFile(memory / "memory.limit_in_bytes", std::to_string(*res->Memory->Limit)); !st) return st;
    }
    if (res->Memory->Swap && *res->Memory->Swap > 0 && fs::exists(memory / "memory.memsw.limit_in_bytes")) {
      if (auto st = writeFile(memory / "memory.memsw.limit_in_bytes", std::to_string(*res->Memory->Swap)); !st) {
        return st;
      }
    }
  }
  // Everything is denied first, whatever the configuration says; the grants follow.
  if (auto st = writeFile(devices / "devices.deny", "a"); !st) return st;
  if (res) {
    if (auto st = writeDeviceRules(devices, res->Devices); !st) return st;
  }
  return writeDeviceRules(devices, standardDeviceRules());
}

Status JoinCgroups(const std::vector<std::string>& dirs, int pid) {
  for (const auto& d : dirs) {
    if (auto st = writeFile(fs::path(d) / "cgroup.procs", std::to_string(pid)); !st) return st;
  }
  return Ok();
}

Status RemoveCgroups(const std::vector<std::string>& dirs) {
  Status result = Ok();
  for (const auto& d : dirs) {
    if (::rmdir(d.c_str()) != 0 && errno != ENOENT && result) {
      result = Fail(SysError(fmt::format("remove cgroup {}", d), errno));
    }
  }
  return result;
}

}  // namespace fg::sandbox::internal
