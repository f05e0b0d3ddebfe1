#pragma once
// Host and process statistics read from /proc, for the telemetry agent's host metrics and the
// IPC service's statistics line. Nothing is cached between calls: each figure is read when asked.
//
// Used memory is total less available, as procps' `free` counts it (the kernel's MemAvailable;
// free + buffers + page cache on kernels that do not report it). A process's CPU figure is its
// user and system time over the wall-clock time since it started, in percent of one CPU, as `ps`
// shows it; its descriptor figure the number of entries of /proc/<pid>/fd. The host's CPU figure
// sums the processes' lifetime shares, not their use of the moment (as `top` shows it): a process
// busy long ago still counts, so on a busy host the sum can pass 100 % times the CPUs.
#include <cstdint>
#include <string>
#include <vector>

#include "commons/error.h"

namespace fg::hostmetrics {

// "invalid number received": a figure that is not finite.
inline constexpr ErrorKind kInvalidNumber{"hostmetrics.invalid_number"};

// A process of the host, by its id.
struct Process {
  int Pid = 0;
};

// Every process whose /proc directory could be opened, in the order /proc lists them. Fails only
// when /proc itself cannot be read.
Result<std::vector<Process>> GetRunningProcesses();

// The host's memory in use in bytes: MemTotal less MemAvailable, both from /proc/meminfo.
Result<uint64_t> UsedMemoryBytes();
// The same in megabytes of 1,000,000 bytes, rounded half away from zero to two decimals.
Result<double> GetSystemMemUsage();

// The process's CPU use in percent of one CPU, averaged over its lifetime. An ended process is
// an error.
Result<double> GetCPUPercentForProcess(const Process& p);
// The number of open descriptors of the process; an error when /proc/<pid>/fd cannot be opened
// (the process has ended or belongs to a user this one may not inspect).
Result<double> GetFDUsageForProcess(const Process& p);

// One pass over every process of the host, summing both per-process figures. A process whose
// figure cannot be read is left out of that sum and noted in its Missing flag.
struct HostScan {
  double CpuPercent = 0;
  bool CpuMissing = false;
  double FDs = 0;
  bool FDsMissing = false;
  std::size_t Processes = 0;
};
// Fails only when the process list cannot be read. Reads the clock once for the whole pass.
Result<HostScan> ScanProcesses();

// Bytes as megabytes of 1,000,000 bytes, rounded half away from zero to two decimals.
double Megabytes(uint64_t bytes);

// Rounds half away from zero to `decimals` places.
double RoundTo(double v, int decimals);

// The parsing behind the readers, exposed for tests: used bytes of a /proc/meminfo text; the
// busy seconds and start time (in clock ticks since boot) of a /proc/<pid>/stat text.
Result<uint64_t> UsedMemoryOfMeminfo(std::string_view meminfo);
struct StatTimes {
  uint64_t BusyTicks = 0;   // utime + stime
  uint64_t StartTicks = 0;  // starttime
};
Result<StatTimes> TimesOfStat(std::string_view stat);

}  // namespace fg::hostmetrics
