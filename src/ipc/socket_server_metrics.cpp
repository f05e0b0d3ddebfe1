// The statistics line logged when a socket connection fails before its start frame: a client
// that cannot deliver 20 bytes in time is most often a sign of a host out of CPU, memory or
// descriptors, so the line shows all three.
#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commons/file.h"
#include "commons/parse_int.h"
#include "ipc/logger.h"
#include "ipc/socket_server.h"
#include "logging/logging.h"

namespace fg::ipc {

namespace {

Result<std::vector<int>> runningProcesses() {
  DIR* d = ::opendir("/proc");
  if (!d) return Fail(SysError("open /proc", errno));
  std::vector<int> pids;
  while (dirent* e = ::readdir(d)) {
    const auto pid = commons::ParseInteger<int>(e->d_name);
    if (pid && *pid > 0) pids.push_back(*pid);
  }
  ::closedir(d);
  return pids;
}

std::optional<double> uptimeSeconds() {
  const auto content = commons::ReadFile("/proc/uptime");
  if (!content) return std::nullopt;
  std::istringstream in(*content);
  double up = 0;
  if (!(in >> up)) return std::nullopt;
  return up;
}

// Busy time since the process started over the time since it started, in percent.
std::optional<double> cpuPercent(int pid, double uptime, double hz) {
  const auto content = commons::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!content) return std::nullopt;
  std::istringstream in(*content);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name may hold blanks and parentheses; the fields start after its last ")".
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(std::move(s));
  // After the name: state is field 3, utime 14, stime 15, starttime 22.
  if (f.size() < 20) return std::nullopt;
  try {
    const double utime = std::stod(f[11]), stime = std::stod(f[12]), start = std::stod(f[19]);
    const double elapsed = uptime - start / hz;
    if (elapsed <= 0) return std::nullopt;
    const double pct = 100.0 * ((utime + stime) / hz) / elapsed;
    if (!std::isfinite(pct)) return std::nullopt;
    return pct;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<double> fdCount(int pid) {
  DIR* d = ::opendir(fmt::format("/proc/{}/fd", pid).c_str());
  if (!d) return std::nullopt;
  double n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Used memory as total less free, buffers, page cache and reclaimable slab, in megabytes of
// 1,000,000 bytes rounded to two decimals.
Result<double> systemMemUsage() {
  const auto content = commons::ReadFile("/proc/meminfo");
  if (!content) return Fail("open /proc/meminfo: cannot read");
  std::istringstream in(*content);
  uint64_t total = 0, free = 0, buffers = 0, cached = 0, reclaimable = 0;
  bool haveTotal = false;
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    if (!(ls >> key >> kb)) continue;
    if (key == "MemTotal:") total = kb, haveTotal = true;
    else if (key == "MemFree:") free = kb;
    else if (key == "Buffers:") buffers = kb;
    else if (key == "Cached:") cached = kb;
    else if (key == "SReclaimable:") reclaimable = kb;
  }
  if (!haveTotal) return Fail("/proc/meminfo holds no MemTotal");
  const uint64_t unused = free + buffers + cached + reclaimable;
  const double usedBytes = total > unused ? static_cast<double>(total - unused) * 1024.0 : 0.0;
  return std::round(usedBytes / 1e6 * 100.0) / 100.0;
}

// The shortest decimal form of a whole count, switching to the exponent form from seven
// integer digits on (1234567 as 1.234567e+06).
std::string shortCount(double v) {
  if (std::fabs(v) < 1e6) return fmt::format("{}", static_cast<int64_t>(v));
  std::string digits = fmt::format("{}", static_cast<int64_t>(std::fabs(v)));
  const size_t exp = digits.size() - 1;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = v < 0 ? "-" : "";
  out += digits[0];
  if (digits.size() > 1) out += "." + digits.substr(1);
  return out + fmt::format("e+{:02}", exp);
}

}  // namespace

std::string CollectSystemMetrics() {
  double cpu = -1, fds = -1, mem = -1;
  auto pids = runningProcesses();
  if (!pids) {
    logger().Warnf("Unable to get cpu usage data.", logging::NamedErrorString("errorString", pids.error()));
    logger().Warnf("Unable to get fd usage data.", logging::NamedErrorString("errorString", pids.error()));
  } else {
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const auto up = uptimeSeconds();
    cpu = 0;
    fds = 0;
    for (int pid : *pids) {
      if (up && hz > 0) {
        if (auto p = cpuPercent(pid, *up, hz)) cpu += *p;
      }
      if (auto n = fdCount(pid)) fds += *n;
    }
    cpu = std::round(cpu * 1e4) / 1e4;  // halves away from zero
  }
  if (auto m = systemMemUsage()) {
    mem = *m;
  } else {
    logger().Warnf("Unable to get system mem usage data.", logging::NamedErrorString("errorString", m.error()));
  }
  return fmt::format("CPU Usage: {:f} | Memory Usage: {:f} | FD Usage: {}", cpu, mem, shortCount(fds));
}

std::string CachedSystemMetrics(std::chrono::steady_clock::time_point now,
                                const std::function<std::string()>& collect) {
  static std::mutex mu;
  static std::optional<std::chrono::steady_clock::time_point> at;
  static std::string line;
  std::lock_guard lk(mu);
  if (!at || now - *at >= std::chrono::seconds(10) || now < *at) {
    line = collect();
    at = now;
  }
  return line;
}

}  // namespace fg::ipc
