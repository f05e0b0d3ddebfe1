#pragma once
// What the daemon benchmarks share: reading a process's CPU time, threads and memory from /proc,
// the stand-in cloud every daemon here is a core of, the demo group's installation, and the
// latency counters. The benchmarks themselves are in daemon_*_bench.cpp, by what they measure.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "e2e/cloud_core.h"
#include "e2e/daemon_harness.h"
#include "e2e/functions_client.h"
#include "fakes/cloud.h"

namespace fg::daemonbench {

using namespace fg::e2e;
using Clock = std::chrono::steady_clock;

// p50_us and p99_us of the samples (sorted in place) as the benchmark's counters.
void Percentiles(benchmark::State& state, std::vector<double>& us);

// ---- /proc -------------------------------------------------------------------------------------

// The process's CPU time so far (utime + stime), in seconds; a thread's with tid.
double CpuSeconds(pid_t pid, pid_t tid = 0);

// The daemon's CPU time per routed message over a run, in microseconds.
class CpuPerMessage {
 public:
  explicit CpuPerMessage(pid_t pid) : pid_(pid), start_(CpuSeconds(pid)) {}
  double Of(double messages) const { return messages > 0 ? (CpuSeconds(pid_) - start_) * 1e6 / messages : 0; }

 private:
  pid_t pid_;
  double start_;
};

// The ids of the process's threads (this process's with pid 0), and of those of that name.
std::vector<pid_t> TasksOf(pid_t pid);
std::vector<pid_t> ThreadsNamed(pid_t pid, const std::string& name);
long ThreadsOf(pid_t pid);
// The process's threads by name, each with what it waits on in the kernel (its wchan) and how
// many share both, in name order: "name [wchan] xN, ...". For reading which task holds a thread.
std::string ThreadListOf(pid_t pid);
// The thread count once it has held still for a while (functions open their long polls after
// they start).
long SettledThreadsOf(pid_t pid);
// The figure after key in /proc/<pid>/<file> (a "status" or "smaps_rollup" line, in KiB); -1
// when there is none.
long StatusKiB(pid_t pid, const std::string& file, const std::string& key);

// ---- the stand-in cloud ------------------------------------------------------------------------

// The daemons here reach the stand-in cloud by its host names, as a device reaches the cloud:
// this process runs in a mount namespace of its own whose /etc/hosts and system CA bundle are
// files of its own. EnterCloudNamespace binds them, in main() before any thread exists (a
// process with threads cannot leave its namespace); LeaveCloudFiles removes their names at the
// end.
void EnterCloudNamespace();
void LeaveCloudFiles();

// Points an installation's core at the stand-in cloud (started at the first call) as the thing
// of that name, its device server (when the connection manager runs) on a free port. Empty, or
// what went wrong.
std::string UseCloud(Installation& inst, const std::string& thing, int schedulingFrequency = 50);

// A group file's text with the group's ZRN and region, which the log upload names its streams by,
// and with upload on cloud log rules for the system's and the functions' records at INFO.
std::string WithCloudLogs(std::string json, bool upload);

// True once a message holding needle has reached the stand-in log service in that log group, on
// today's stream of the core of that thing in that group (the group id of its group's ZRN).
bool Uploaded(const std::string& logGroup, const std::string& thing, const std::string& group,
              const std::string& needle, std::chrono::milliseconds limit = 60s);
// The daemon's runtime records: its start banner, uploaded when the group sends the system's
// records at INFO.
bool StartBannerUploaded(const std::string& thing, const std::string& group = "e2e");

// ---- start-up and the demo group ---------------------------------------------------------------

// Times exec to the start-up signal, on an installation that prepare fills (none: the fallback
// group; it answers what went wrong, or nothing), with the system functions' flags given.
void MeasureStartUp(benchmark::State& state, std::string (*prepare)(Installation&),
                    const std::vector<std::string>& flags = kSystemFunctionsOff);

// The demo group with both functions as plain processes, and the demo's programs, on a core of
// the stand-in cloud (the group's cloud log rules upload to it); the system components' program
// is in place for a daemon that runs them.
std::string InstallDemoGroup(Installation& inst);

// Starts the demo group's daemon (flags: its system functions) and waits until it is idle: the
// subscriber has printed a few messages and its records have reached the stand-in log service.
std::string StartDemoGroup(Installation& inst, Daemon& d, const std::vector<std::string>& flags);

// Request-response invocations of target with "ping", one after the other: each posted, its
// result fetched and compared with answer, what the target answers.
void InvokeInALoop(benchmark::State& state, FunctionClient& caller, const std::string& target,
                   const std::string& answer);

}  // namespace fg::daemonbench
