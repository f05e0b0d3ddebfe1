#pragma once
// Memory figures of this process (or another one) from /proc, for the tests and benchmarks that
// bound its memory (its thread count is ThreadCount of waiting.h).
#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace fg::testing {

// A figure of a /proc/<pid> file of "name: value" lines ("status": "VmRSS", "VmHWM" in KiB;
// "io": "rchar" in bytes); nothing when it cannot be read.
inline std::optional<uint64_t> ProcFigure(const std::string& procDir, std::string_view file, std::string_view key) {
  std::ifstream in(procDir + "/" + std::string(file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stoull(line.substr(key.size() + 1));
  }
  return std::nullopt;
}
// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
inline uint64_t StatusKbOf(const std::string& procDir, std::string_view key) {
  return ProcFigure(procDir, "status", key).value_or(0);
}
inline uint64_t StatusKb(std::string_view key) { return StatusKbOf("/proc/self", key); }
inline uint64_t StatusKb(pid_t pid, std::string_view key) { return StatusKbOf("/proc/" + std::to_string(pid), key); }

// Starts the peak-memory figure (VmHWM) afresh from the current one.
inline void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
inline void ResetPeakMemory(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

}  // namespace fg::testing
