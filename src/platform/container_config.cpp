/*
 * Supplies container settings through one shared object. The path lists are fixed, while the other
 * answers are neutral: the memory amount comes back unchanged, and CPU defaults, cgroups path and
 * mounts are empty.
 */
#include "platform/platform.h"

namespace fg::platform {

namespace {

class linuxOsContainerConfigGeneratorModule final : public IPlatContainerConfigGenerator {
 public:
  uint64_t GetContainerMemory(uint64_t amount) override { return amount; }
  // nullopt tells the caller there are no defaults, as distinct from a PlatformCpu with zero
  // values.
  std::optional<PlatformCpu> GetCpuDefaults() override { return std::nullopt; }
  std::string GetDefaultCgroupsPath() override { return {}; }
  std::vector<std::string> GetMaskedPaths() override {
    return {"/proc/kcore", "/proc/latency_stats", "/proc/timer_stats", "/proc/sched_debug"};
  }
  std::vector<PlatformMount> GetMounts() override { return {}; }
  std::vector<std::string> GetReadOnlyPaths() override {
    return {"/proc/asound", "/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"};
  }
  bool IsNoPivotRootEnabled() override { return false; }
};

}  // namespace

IPlatContainerConfigGenerator& GetPlatContainerConfigGenerator() {
  // Created on the first call, thread-safe as a function-local static, and never deleted.
  static linuxOsContainerConfigGeneratorModule* m = new linuxOsContainerConfigGeneratorModule;
  return *m;
}

}  // namespace fg::platform
