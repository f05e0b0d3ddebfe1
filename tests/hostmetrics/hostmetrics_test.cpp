// The host metrics against procps on the same host: `free -b`, /proc/<pid>/fd as ls lists it,
// and `ps -o %cpu`.
#include "hostmetrics/hostmetrics.h"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/child_program.h"
#include "support/files.h"
#include "support/waiting.h"

namespace fg::hostmetrics {
namespace {

using namespace std::chrono_literals;

std::string run(std::vector<std::string> argv) {
  testing::ChildProgram p(std::move(argv));
  EXPECT_EQ(p.Wait(30s), 0);
  return p.Output();
}

uint64_t freeUsedBytes() {
  std::istringstream in(run({"free", "-b"}));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Mem:")) continue;
    std::istringstream row(line.substr(4));
    uint64_t total = 0, used = 0;
    row >> total >> used;
    return used;
  }
  ADD_FAILURE() << "no Mem: row in free -b";
  return 0;
}

TEST(HostMetrics, UsedMemoryAgreesWithFree) {
  // Memory moves while free runs, by hundreds of MiB when other suites run beside this one: each
  // try brackets free's reading between two of ours, and one try of a few must agree within
  // 32 MiB of the bracket. The page cache counted as used is off by far more (gigabytes on a host
  // that has run a build), in every try; the buffers alone (tens of MiB) may fall within the
  // slack, so MeminfoReading's table is what catches a sum that counts them.
  constexpr double kSlack = 32.0 * 1024 * 1024;
  std::string tries;
  bool agreed = false;
  for (int i = 0; i < 10 && !agreed; ++i) {
    auto before = UsedMemoryBytes();
    auto beforeMb = GetSystemMemUsage();
    const uint64_t theirs = freeUsedBytes();
    auto after = UsedMemoryBytes();
    auto afterMb = GetSystemMemUsage();
    ASSERT_TRUE(before && after) << (before ? after : before).error().Message();
    ASSERT_TRUE(beforeMb && afterMb);
    const double t = static_cast<double>(theirs);
    const double lo = static_cast<double>(std::min(*before, *after)) - kSlack;
    const double hi = static_cast<double>(std::max(*before, *after)) + kSlack;
    const double loMb = std::min(*beforeMb, *afterMb) - 40.0, hiMb = std::max(*beforeMb, *afterMb) + 40.0;
    agreed = lo <= t && t <= hi && loMb <= t / 1e6 && t / 1e6 <= hiMb;
    tries += "\nours " + std::to_string(*before) + ".." + std::to_string(*after) + " (" + std::to_string(*beforeMb) +
             ".." + std::to_string(*afterMb) + " MB), free " + std::to_string(theirs);
  }
  EXPECT_TRUE(agreed) << tries;
}

TEST(HostMetrics, DescriptorCountIsTheEntriesOfTheFdDirectory) {
  // A quiet child whose descriptors do not change while both look.
  testing::ChildProgram child({"sleep", "60"});
  const int pid = child.Pid();
  const std::string listed = run({"sh", "-c", "ls -1 /proc/" + std::to_string(pid) + "/fd | wc -l"});
  auto ours = GetFDUsageForProcess(Process{pid});
  ASSERT_TRUE(ours) << ours.error().Message();
  EXPECT_EQ(*ours, std::stod(listed));
  ::kill(pid, SIGKILL);
  child.Wait(10s);
  // Gone: an error, and zero descriptors are not claimed.
  EXPECT_FALSE(GetFDUsageForProcess(Process{pid}));
  EXPECT_FALSE(GetCPUPercentForProcess(Process{pid}));
}

TEST(HostMetrics, CpuPercentAgreesWithPs) {
  // A busy child, looked at once it has lived long enough for the clock's ticks not to matter.
  testing::ChildProgram busy({"sh", "-c", "while :; do :; done"});
  const std::string pid = std::to_string(busy.Pid());
  ASSERT_TRUE(testing::WaitUntil([&] { return std::stoi(run({"ps", "-o", "etimes=", "-p", pid})) >= 2; }, 30s));
  const double theirs = std::stod(run({"ps", "-o", "%cpu=", "-p", pid}));
  auto ours = GetCPUPercentForProcess(Process{busy.Pid()});
  ASSERT_TRUE(ours) << ours.error().Message();
  // ps truncates to a tenth; the two readings are a moment apart on a possibly loaded host.
  EXPECT_NEAR(*ours, theirs, 5.0);
  ::kill(busy.Pid(), SIGKILL);
  busy.Wait(10s);
}

// The figure is a process's CPU time over its whole life, as ps shows it, not its use of the
// moment, as top shows it: a process that was busy and now sleeps keeps its share. Summed over
// the processes of a busy host it can therefore pass 100 % times the number of CPUs (an 8-CPU
// host under a parallel build reads 800 to 950) without anything being counted twice.
TEST(HostMetrics, AProcesssFigureIsItsLifetimeShareNotItsCurrentUse) {
  // Busy for one to two seconds (whatever share of a CPU the host gives it), then asleep.
  testing::ChildProgram child({"bash", "-c", "while (( SECONDS < 2 )); do :; done; exec sleep 60"});
  const int pid = child.Pid();
  const std::string statPath = "/proc/" + std::to_string(pid) + "/stat";
  auto busyTicks = [&] {
    auto t = TimesOfStat(testing::ReadFile(statPath));
    EXPECT_TRUE(t);
    return t ? t->BusyTicks : 0;
  };
  // Asleep, and old enough that ps's whole seconds of age matter little.
  ASSERT_TRUE(testing::WaitUntil([&] {
    return testing::ReadFile(statPath).find("(sleep) S") != std::string::npos &&
           std::stoi(run({"ps", "-o", "etimes=", "-p", std::to_string(pid)})) >= 3;
  }, 30s));
  const uint64_t before = busyTicks();
  ASSERT_GT(before, 0u);

  const double theirs = std::stod(run({"ps", "-o", "%cpu=", "-p", std::to_string(pid)}));
  auto ours = GetCPUPercentForProcess(Process{pid});
  ASSERT_TRUE(ours) << ours.error().Message();
  EXPECT_GT(*ours, 0.0);
  EXPECT_LE(*ours, 100.0);  // one thread: never more than one CPU over its life
  // ps counts the age in whole seconds: a little above ours.
  EXPECT_NEAR(*ours, theirs, std::max(2.0, 0.4 * theirs)) << "ours " << *ours << " ps " << theirs;
  // What top would show for it now: no CPU time over a window.
  const auto scan = ScanProcesses();
  ASSERT_TRUE(scan);
  EXPECT_GE(scan->CpuPercent, *ours * 0.9);
  EXPECT_EQ(busyTicks(), before);
}

TEST(HostMetrics, TheScanSumsEveryListedProcess) {
  auto procs = GetRunningProcesses();
  ASSERT_TRUE(procs);
  EXPECT_TRUE(std::any_of(procs->begin(), procs->end(), [](const Process& p) { return p.Pid == ::getpid(); }));
  auto scan = ScanProcesses();
  ASSERT_TRUE(scan);
  EXPECT_GT(scan->Processes, 0u);
  EXPECT_GT(scan->FDs, 2.0);
  EXPECT_GE(scan->CpuPercent, 0.0);
  EXPECT_TRUE(std::isfinite(scan->CpuPercent));
}

TEST(HostMetrics, MeminfoReading) {
  const struct {
    const char* name;
    std::string text;
    std::optional<uint64_t> usedKiB;
  } cases[] = {
      {"total less available", "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 600 kB\nBuffers: 10 kB\nCached: 20 kB\n", 400},
      {"no available figure: free, buffers and cache", "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 10 kB\nCached: 20 kB\n", 870},
      {"available above total", "MemTotal: 1000 kB\nMemAvailable: 2000 kB\n", 0},
      {"no total", "MemFree: 100 kB\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = UsedMemoryOfMeminfo(c.text);
    ASSERT_EQ(got.has_value(), c.usedKiB.has_value());
    if (c.usedKiB) {
      EXPECT_EQ(*got, *c.usedKiB * 1024);
    }
  }
  EXPECT_EQ(Megabytes(1'234'567'890), 1234.57);
  EXPECT_EQ(Megabytes(5'000), 0.01);  // half away from zero
  EXPECT_EQ(RoundTo(12.125, 2), 12.13);
  EXPECT_EQ(RoundTo(12.3456, 2), 12.35);
}

TEST(HostMetrics, StatReading) {
  // Fields after the name: state (3) ... utime (14), stime (15) ... starttime (22).
  std::string tail = "S";
  for (int f = 4; f <= 25; ++f) {
    tail += " " + std::to_string(f == 14 ? 300 : f == 15 ? 45 : f == 22 ? 9000 : f);
  }
  for (const std::string name : {"(sh)", "(a b) (c))", "()"}) {
    SCOPED_TRACE(name);
    auto t = TimesOfStat("123 " + name + " " + tail);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->BusyTicks, 345u);
    EXPECT_EQ(t->StartTicks, 9000u);
  }
  for (const std::string bad : {"", "123 (sh)", "123 (sh) S 1 2", "123 sh S"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(TimesOfStat(bad));
  }
}

}  // namespace
}  // namespace fg::hostmetrics
