// The statistics line logged when a socket connection fails before its start frame: a client
// that cannot deliver 20 bytes in time is most often a sign of a host out of CPU, memory or
// descriptors, so the line shows all three.
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "hostmetrics/hostmetrics.h"
#include "ipc/logger.h"
#include "ipc/socket_server.h"
#include "logging/logging.h"

namespace fg::ipc {

namespace {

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
  auto scan = hostmetrics::ScanProcesses();
  if (!scan) {
    logger().Warnf("Unable to get cpu usage data.", logging::NamedErrorString("errorString", scan.error()));
    logger().Warnf("Unable to get fd usage data.", logging::NamedErrorString("errorString", scan.error()));
  } else {
    cpu = hostmetrics::RoundTo(scan->CpuPercent, 4);
    fds = scan->FDs;
  }
  if (auto m = hostmetrics::GetSystemMemUsage()) {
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
