/*
 * Turns text and directory listings under /proc into memory, CPU and descriptor figures. Reading
 * and parsing are kept apart: readSmall fills a buffer on the caller's stack, and
 * UsedMemoryOfMeminfo and TimesOfStat work on the text alone. Per-process files are opened
 * relative to a descriptor of /proc, which ScanProcesses opens once and hands to pidsOf,
 * cpuPercentAt and fdCountAt in turn. A process may end between the listing and the reading, so a
 * failure for one pid is an ordinary result that a scan records and passes over.
 */
#include "hostmetrics/hostmetrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "commons/fd.h"
#include "logging/logging.h"

namespace fg::hostmetrics {
namespace {

logging::Logger& logger() { return logging::GetLogger("runtime"); }

Error invalidNumber() { return Error("invalid number received").Tagged(kInvalidNumber); }

// Reads a small /proc file whole into buf (its size bounds what is read); the text read.
Result<std::string_view> readSmall(int dirFd, const char* path, std::span<char> buf) {
  // openat ignores dirFd for an absolute path, so such callers pass AT_FDCWD; "1234/stat" is
  // looked up under the open /proc.
  commons::UniqueFd fd(::openat(dirFd, path, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(PathError("open", path));
  size_t have = 0;
  // One read may return only part of the text, so reading goes on until end of file or a full
  // buffer.
  while (have < buf.size()) {
    auto n = commons::ReadSome(fd.Get(), buf.subspan(have));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  // The view points into buf, which must outlive it, and no NUL ends it.
  return std::string_view(buf.data(), have);
}

// The unsigned number at the start of s (after blanks); s moves past it.
std::optional<uint64_t> takeNumber(std::string_view& s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  uint64_t v = 0;
  // from_chars takes no sign and reports overflow, so "-1" and a number beyond 64 bits both give
  // nothing.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc()) return std::nullopt;
  s.remove_prefix(static_cast<size_t>(p - s.data()));
  return v;
}

std::optional<double> uptimeSeconds() {
  std::array<char, 128> buf{};
  auto text = readSmall(AT_FDCWD, "/proc/uptime", buf);
  if (!text) return std::nullopt;
  double up = 0;
  // Only the first number counts: "350.25 1200.10" gives 350.25, as parsing stops at the blank.
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), up);
  if (ec != std::errc()) return std::nullopt;
  return up;
}

double ticksPerSecond() {
  static const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return hz;
}

// The process list as pid numbers, read from an open /proc.
Result<std::vector<int>> pidsOf(int procFd) {
  // closedir closes the descriptor its stream was made from, so the stream gets a duplicate and
  // procFd stays open for the caller. Both share one read position: a second listing from the same
  // procFd would start where this one ended.
  int dup = ::dup(procFd);
  if (dup < 0) return Fail(SysError("open /proc"));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return Fail(SysError("open /proc"));
  }
  std::vector<int> pids;
  while (dirent* e = ::readdir(d)) {
    int pid = 0;
    const char* end = e->d_name + std::char_traits<char>::length(e->d_name);
    auto [p, ec] = std::from_chars(e->d_name, end, pid);
    // The whole name must be digits: "1234" is taken, while "self" and "12ab" are not.
    if (ec == std::errc() && p == end && pid > 0) pids.push_back(pid);
  }
  ::closedir(d);
  return pids;
}

Result<commons::UniqueFd> openProc() {
  commons::UniqueFd fd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(PathError("open", "/proc"));
  return fd;
}

Result<double> cpuPercentAt(int procFd, int pid, double uptime) {
  std::array<char, 1024> buf{};
  char path[32];
  // At most 31 characters are written and out points just past them, so the terminating NUL always
  // fits.
  fmt::format_to_n(path, sizeof path - 1, "{}/stat", pid).out[0] = '\0';
  auto text = readSmall(procFd, path, buf);
  if (!text) return Fail(text.error());
  auto times = TimesOfStat(*text);
  if (!times) return Fail(times.error());
  const double hz = ticksPerSecond();
  // With 100 ticks a second, an uptime of 1000 s and a start at tick 90000, the process has lived
  // 100 s; 2500 busy ticks are 25 s, which gives 25 %.
  const double elapsed = uptime - static_cast<double>(times->StartTicks) / hz;
  // A process started within the clock's resolution has used no measurable share yet.
  if (elapsed <= 0) return 0.0;
  const double pct = 100.0 * (static_cast<double>(times->BusyTicks) / hz) / elapsed;
  if (!std::isfinite(pct)) {
    logger().Debugf(fmt::format("invalid number received: {:f}", pct));
    return Fail(invalidNumber());
  }
  return pct;
}

Result<double> fdCountAt(int procFd, int pid) {
  char path[32];
  fmt::format_to_n(path, sizeof path - 1, "{}/fd", pid).out[0] = '\0';
  const int fd = ::openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", fmt::format("/proc/{}", path)));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return Fail(PathError("open", fmt::format("/proc/{}", path)));
  }
  double n = 0;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and "..". When pid is this process, the descriptors opened for the reading are
    // counted too.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

// Dividing by 10000 first leaves hundredths of a megabyte to round: 1,235,000 bytes become 123.5,
// then 124, then 1.24.
double Megabytes(uint64_t bytes) { return std::round(static_cast<double>(bytes) / 10000.0) / 100.0; }

double RoundTo(double v, int decimals) {
  // For 0.125 and two decimals the scale is 100: 12.5 rounds to 13, giving 0.13.
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;  // std::round takes halves away from zero
}

Result<uint64_t> UsedMemoryOfMeminfo(std::string_view text) {
  std::optional<uint64_t> total, available, free, buffers, cached;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a newline leaves text empty, which ends the loop after that line is
    // handled.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    auto kb = takeNumber(rest);
    if (!kb) continue;
    if (key == "MemTotal") total = kb;
    else if (key == "MemAvailable") available = kb;
    else if (key == "MemFree") free = kb;
    else if (key == "Buffers") buffers = kb;
    else if (key == "Cached") cached = kb;
  }
  if (!total) return Fail("/proc/meminfo holds no MemTotal");
  const uint64_t avail = available ? *available : free.value_or(0) + buffers.value_or(0) + cached.value_or(0);
  // Unsigned subtraction would wrap to a huge figure if available exceeded the total, so that case
  // gives 0.
  const uint64_t used = *total > avail ? *total - avail : 0;
  // The kB of /proc/meminfo are units of 1024 bytes.
  return used * 1024;
}

Result<StatTimes> TimesOfStat(std::string_view stat) {
  // The command name may hold blanks and parentheses: the fields start after its last ")".
  const size_t close = stat.rfind(')');
  // A text ending one character after the ")" passes here with nothing left, and the loop below
  // then reports it as malformed.
  if (close == std::string_view::npos || close + 2 > stat.size()) return Fail("malformed process stat");
  std::string_view rest = stat.substr(close + 2);
  // After the name: state is field 3; utime 14, stime 15, starttime 22.
  StatTimes t;
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) return Fail("malformed process stat");
    if (field == 14 || field == 15 || field == 22) {
      // Counters the kernel prints unsigned; a negative one (never seen) reads as malformed.
      auto v = takeNumber(rest);
      if (!v) return Fail("malformed process stat");
      if (field == 22) t.StartTicks = *v;
      else t.BusyTicks += *v;
      continue;
    }
    const size_t sp = rest.find(' ');
    // The blank stays in front of rest; the next pass strips it before reading its field.
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp);
  }
  return t;
}

Result<std::vector<Process>> GetRunningProcesses() {
  auto proc = openProc();
  if (!proc) return Fail(proc.error());
  auto pids = pidsOf(proc->Get());
  if (!pids) return Fail(pids.error());
  std::vector<Process> out;
  out.reserve(pids->size());
  char path[24];
  for (int pid : *pids) {
    // A process that ended since the listing is simply not there.
    fmt::format_to_n(path, sizeof path - 1, "{}", pid).out[0] = '\0';
    // F_OK asks only whether the entry exists, not whether it may be read.
    if (::faccessat(proc->Get(), path, F_OK, 0) == 0) out.push_back(Process{pid});
  }
  return out;
}

Result<uint64_t> UsedMemoryBytes() {
  std::array<char, 8192> buf{};
  auto text = readSmall(AT_FDCWD, "/proc/meminfo", buf);
  if (!text) return Fail(text.error());
  return UsedMemoryOfMeminfo(*text);
}

Result<double> GetSystemMemUsage() {
  auto used = UsedMemoryBytes();
  if (!used) return Fail(used.error());
  const double bytes = static_cast<double>(*used);
  const double mb = Megabytes(*used);
  if (!std::isfinite(bytes) || !std::isfinite(mb)) {
    logger().Debugf(fmt::format("invalid number received: {}", *used));
    return Fail(invalidNumber());
  }
  return mb;
}

Result<double> GetCPUPercentForProcess(const Process& p) {
  // Taken before the stat file is read: a process started in between has a start time past this
  // uptime and gets 0 rather than a negative share.
  auto up = uptimeSeconds();
  if (!up) return Fail("unable to read /proc/uptime");
  auto proc = openProc();
  if (!proc) return Fail(proc.error());
  return cpuPercentAt(proc->Get(), p.Pid, *up);
}

Result<double> GetFDUsageForProcess(const Process& p) {
  auto proc = openProc();
  if (!proc) return Fail(proc.error());
  return fdCountAt(proc->Get(), p.Pid);
}

Result<HostScan> ScanProcesses() {
  auto proc = openProc();
  if (!proc) return Fail(proc.error());
  auto pids = pidsOf(proc->Get());
  if (!pids) return Fail(pids.error());
  // Without an uptime the scan still counts descriptors; only the CPU sum is flagged as missing.
  const auto up = uptimeSeconds();
  HostScan s;
  // Counts the listing, so processes that end before their turn are included.
  s.Processes = pids->size();
  for (int pid : *pids) {
    if (!up) {
      s.CpuMissing = true;
    } else if (auto c = cpuPercentAt(proc->Get(), pid, *up)) {
      s.CpuPercent += *c;
    } else {
      s.CpuMissing = true;
    }
    // Tried even when the CPU figure failed, since the two can fail separately: another user's
    // stat may be readable while its fd directory is not.
    if (auto f = fdCountAt(proc->Get(), pid)) {
      s.FDs += *f;
    } else {
      s.FDsMissing = true;
    }
  }
  return s;
}

}  // namespace fg::hostmetrics
