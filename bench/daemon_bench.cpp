// The daemon as a whole, run as a real program on a throw-away installation (root needed):
//   - start-up: from exec to the start-up signal (SIGUSR1) on the fallback group and on the demo
//     group, beside "daemon -version" and posix_spawn of /bin/true;
//   - function to function: a message published by one function, routed to a second that
//     publishes it back, received by the first (one round trip is two routed messages and
//     six local API requests), next to a raw loopback HTTP round trip to a minimal server;
//   - the same round trip from one and from eight concurrent publishers (each with its own
//     peer function): routed messages per second, and the daemon's CPU time per routed message
//     (utime + stime from /proc/<pid>/stat over the run); eight publishers also beside eight
//     processes that only spin;
//   - the round trip and eight publishers with the cloud log upload on beside a daemon whose
//     group uploads nothing, in paired rounds with both event loops on one CPU;
//   - the floor under both: a minimal echo server on loopback with one or four epoll loops,
//     its exchanges per second and its CPU per exchange with one and eight clients;
//   - fan-out: the publish call with 1, 10 and 100 subscribers on one topic;
//   - a request-response invocation of a pinned function (post, then fetch its result);
//   - the daemon's memory while it runs the demo group with its functions as plain processes
//     (VmRSS, Pss from smaps_rollup, and the memory its in-memory copy holds; and the same with
//     each memory file it holds counted once), and its threads with 0 and 50 functions running;
//   - the whole core idle on the demo group: the daemon, the system components and the functions,
//     their Pss with each memory file counted once and whole, and their threads;
//   - a system component: a work item through the daemon to a Sysparts component (the test
//     component, run by the daemon as the shadow service) and its result back, next to a raw
//     Unix-socket ping-pong between two threads; and the PSS of that component while idle.
// The daemons of the message path and of the demo group talk to a stand-in cloud in this process
// (its broker, token exchange and log service) with the cloud log upload on as the demo's group
// has it, and telemetry on (it runs wherever the daemon has a cloud connection).
// The benchmark acts as a function by borrowing the token of an idle probe function, the same
// way the end-to-end tests do. Latency figures are per round trip; p50/p99 are counters.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "commons/fd.h"
#include "e2e/cloud_core.h"
#include "e2e/daemon_harness.h"
#include "e2e/functions_client.h"
#include "fakes/cloud.h"

namespace {

using namespace fg::e2e;
using Clock = std::chrono::steady_clock;

const std::string kComponent = std::string(FG_BIN_DIR) + "/e2e_component";
constexpr const char* kShadowZrn = "zrn:zanth:lumo:::function:FGShadowService";

void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The process's CPU time so far (utime + stime), in seconds; a thread's with tid.
double cpuSeconds(pid_t pid, pid_t tid = 0) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) +
                                    (tid ? "/task/" + std::to_string(tid) : std::string()) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double ticks = 0;
  // After the command: state is field 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i >= 14) ticks += std::stod(f);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The daemon's CPU time per routed message over a run, in microseconds.
class CpuPerMessage {
 public:
  explicit CpuPerMessage(pid_t pid) : pid_(pid), start_(cpuSeconds(pid)) {}
  double Of(double messages) const { return messages > 0 ? (cpuSeconds(pid_) - start_) * 1e6 / messages : 0; }

 private:
  pid_t pid_;
  double start_;
};

// The ids of the process's threads (this process's with pid 0).
std::vector<pid_t> tasksOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(
           (pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self")) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    out.push_back(static_cast<pid_t>(std::stol(it->path().filename().string())));
  return out;
}

std::string taskFile(pid_t pid, pid_t tid, const char* what) {
  return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/" + what;
}

long threadsOf(pid_t pid) { return static_cast<long>(tasksOf(pid).size()); }

// The process's threads by name, each with what it waits on in the kernel (its wchan) and how
// many share both, in name order: "name [wchan] xN, ...". For reading which task holds a thread.
std::string threadListOf(pid_t pid) {
  std::map<std::string, int> seen;
  for (pid_t tid : tasksOf(pid)) {
    std::string name, wchan;
    std::getline(std::ifstream(taskFile(pid, tid, "comm")), name);
    std::getline(std::ifstream(taskFile(pid, tid, "wchan")), wchan);
    ++seen[name + " [" + wchan + "]"];
  }
  std::string out;
  for (const auto& [what, n] : seen) {
    if (!out.empty()) out += ", ";
    out += n > 1 ? what + " x" + std::to_string(n) : what;
  }
  return out;
}

// The thread count once it has held still for a while (functions open their long polls after
// they start).
long settledThreadsOf(pid_t pid) {
  long last = threadsOf(pid);
  for (int still = 0, rounds = 0; still < 5 && rounds < 100; ++rounds) {
    std::this_thread::sleep_for(100ms);
    const long now = threadsOf(pid);
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

// ---- the stand-in cloud --------------------------------------------------------------------

// The daemons here reach the stand-in cloud by its host names, as a device reaches the cloud:
// this process runs in a mount namespace of its own whose /etc/hosts and system CA bundle are
// files of its own, bound over them in main() before any thread exists; the cloud's names and CA
// are added to those files once it runs. Every daemon started here inherits the namespace, so it
// starts directly (no launcher script between the exec and the timed start-up).
struct CloudNamespace {
  std::string dir, hosts, bundle;
  bool ready = false;
};
CloudNamespace& cloudNamespace() {
  static CloudNamespace ns;
  return ns;
}

void enterCloudNamespace() {
  auto& ns = cloudNamespace();
  char dir[] = "/tmp/fg-bench-cloud-XXXXXX";
  if (::geteuid() != 0 || !::mkdtemp(dir)) return;
  ns.dir = dir;
  ns.hosts = ns.dir + "/hosts";
  ns.bundle = ns.dir + "/ca-bundle.crt";
  WriteFile(ns.hosts, ReadFile("/etc/hosts"));
  WriteFile(ns.bundle, ReadFile(kSystemCaBundle));
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(ns.hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(ns.bundle.c_str(), kSystemCaBundle, nullptr, MS_BIND, nullptr) != 0) {
    std::perror("bench_daemon: the mount namespace for the stand-in cloud");
    return;
  }
  ns.ready = true;
}

void leaveCloudFiles() {
  // The bound files stay mounted until the namespace ends with this process; their names can go.
  if (!cloudNamespace().dir.empty()) std::filesystem::remove_all(cloudNamespace().dir);
}

// One stand-in cloud for every daemon here, its broker started: each daemon is a core of its own
// name (useCloud), so the broker keeps their connections apart.
struct BenchCloud {
  std::optional<fg::fakes::StandInCloud> cloud;
  fg::fakes::MosquittoBroker* broker = nullptr;
  std::string error;

  BenchCloud() {
    if (!cloudNamespace().ready) {
      error = "no mount namespace for the stand-in cloud's host names (run as root)";
      return;
    }
    try {
      cloud.emplace();
      // As the demo's stand-in: the device server's certificate names the loopback.
      cloud->ConnectivityInfo().SetDefault({{"127.0.0.1", 8883}, {"localhost", 8883}});
      broker = &cloud->StartBroker();
    } catch (const std::exception& e) {
      error = std::string("the stand-in cloud did not start: ") + e.what();
      return;
    }
    // Appended in place: the bound files are these very inodes.
    std::ofstream(cloudNamespace().hosts, std::ios::app) << cloud->HostsFile();
    std::ofstream(cloudNamespace().bundle, std::ios::app) << ReadFile(cloud->Ca().CaFile());
  }
};
BenchCloud& benchCloud() {
  static BenchCloud c;
  return c;
}

constexpr const char* kGroupZrn = "zrn:zanth:ferngate:eu-north-1:150987654321:/ferngate/groups/e2e/versions/v1";
const std::string kRuntimeLogGroup = "/zanth/ferngate/FerngateSystem/runtime";

// Points an installation's core at the stand-in cloud as the thing of that name, its device
// server (when the connection manager runs) on a free port. Empty, or what went wrong.
std::string useCloud(Installation& inst, const std::string& thing, int schedulingFrequency = 50) {
  auto& c = benchCloud();
  if (!c.error.empty()) return c.error;
  const auto over = std::filesystem::copy_options::overwrite_existing;
  std::filesystem::copy_file(c.cloud->Ca().CaFile(), inst.root + "/certs/root.ca.pem", over);
  std::filesystem::copy_file(c.cloud->Core().cert, inst.root + "/certs/core.crt", over);
  std::filesystem::copy_file(c.cloud->Core().key, inst.root + "/certs/core.key", over);
  const std::string httpsPort = std::to_string(c.cloud->Https().Port());
  inst.RawConfig(std::string(R"({"coreThing":{"caPath":"root.ca.pem","certPath":"core.crt","keyPath":"core.key",)") +
                 R"("thingZrn":"zrn:zanth:ivrel:)" + kRegion + ":" + kAccount + ":thing/" + thing + R"(",)" +
                 R"("ivrelHost":")" + fg::fakes::kCloudMqttHost + R"(","ivrelMqttPort":)" +
                 std::to_string(c.broker->Port()) + R"(,"ivrelHttpPort":)" + httpsPort + R"(,"fgHost":")" +
                 fg::fakes::kCloudHttpHost + R"(","fgHttpPort":)" + httpsPort +
                 R"(,"fgMqttPort":)" + std::to_string(FreePort()) +
                 R"(},"runtime":{"cgroup":{"useSystemd":"no"},"schedulingFrequency":)" +
                 std::to_string(schedulingFrequency) + R"(},"system":{"tmpDirectory":")" + DeploymentTmp(inst) +
                 R"("},"writeDirectory":")" + inst.write + R"("})");
  return {};
}

// A group file's text with the group's ZRN and region, which the log upload names its streams by,
// and with upload on the demo's cloud log rules: the system's and the functions' records at INFO.
std::string withCloudLogs(std::string json, bool upload) {
  if (upload) {
    const std::string logging = R"("Logging":{"Content":[)";
    const auto at = json.find(logging);
    if (at != std::string::npos)
      json.insert(at + logging.size(), R"({"Component":"FerngateSystem","Level":"INFO","Type":"ZANTHSkylog"},)"
                                       R"({"Component":"Lumo","Level":"INFO","Type":"ZANTHSkylog"},)");
  }
  return std::string(R"({"Zrn":")") + kGroupZrn + R"(","Region":")" + kRegion + R"(",)" + json.substr(1);
}

// True once the daemon of that thing has uploaded its first runtime record (its start banner).
bool uploadsArrive(const std::string& thing, const std::string& group = "e2e", std::chrono::milliseconds limit = 60s) {
  auto& c = benchCloud();
  if (!c.error.empty()) return false;
  return WaitFor([&] {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char day[16];
    std::strftime(day, sizeof day, "%Y/%m/%d", &utc);
    const std::string stream = std::string(day) + "/" + kAccount + "/" + group + "/" + thing;
    for (const auto& m : c.cloud->Logs().Messages(kRuntimeLogGroup, stream))
      if (m.find("]-Ferngate Version: ") != std::string::npos) return true;
    return false;
  }, limit);
}

// ---- start-up ------------------------------------------------------------------------------

// Times exec to the start-up signal, on an installation that prepare fills (none: the fallback
// group; it answers what went wrong, or nothing), with the system functions' flags given.
void measureStartUp(benchmark::State& state, std::string (*prepare)(Installation&),
                    const std::vector<std::string>& flags = kSystemFunctionsOff) {
  for (auto _ : state) {
    Installation inst;
    if (prepare) {
      if (auto failed = prepare(inst); !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
      }
    }
    Daemon d;
    if (!d.Launch(kDaemonBinary, inst, flags) || d.WaitForStart(60s) != Daemon::Start::Ready) {
      state.SkipWithError(("daemon did not start: " + d.Stderr()).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(d.StartUpTime()).count());
    // Killed, not stopped: an orderly stop waits seconds for the demo's functions and the
    // components, which the next start need not; the installation removes what it leaves.
    d.Kill();
    d.WaitForExit(60s);
  }
}

// Each iteration one posix_spawn of the program with its output to /dev/null, waited for.
void spawnAndWait(benchmark::State& state, const std::string& program, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError((program + " failed").c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  posix_spawn_file_actions_destroy(&fa);
}

// The floor under any start-up: "daemon -version", which makes the in-memory copy, executes it
// and ends, so it pays the self-copy and both executions and nothing of the daemon's own work.
void BM_DaemonExecFloor(benchmark::State& state) { spawnAndWait(state, kDaemonBinary, {"daemon", "-version"}); }
BENCHMARK(BM_DaemonExecFloor)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The floor under that: one execution of a program that does nothing.
void BM_PosixSpawnTrue(benchmark::State& state) { spawnAndWait(state, "/bin/true", {"true"}); }
BENCHMARK(BM_PosixSpawnTrue)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_DaemonStartUpSignal(benchmark::State& state) { measureStartUp(state, nullptr); }
BENCHMARK(BM_DaemonStartUpSignal)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// ---- function to function ------------------------------------------------------------------

constexpr int kPublishers = 8;

// Pair i of the routing daemon: the idle function whose token publisher i borrows, and the
// topic it publishes on (pair 0 is "front" and "bench/ping").
std::string frontName(int i) { return i == 0 ? "front" : "front" + std::to_string(i); }
std::string pongName(int i) { return i == 0 ? "pong" : "pong" + std::to_string(i); }
std::string pingTopic(int i) { return i == 0 ? "bench/ping" : "bench/ping" + std::to_string(i); }
std::string pongTopic(int i) { return i == 0 ? "bench/pong" : "bench/pong" + std::to_string(i); }

// One daemon for the routing benchmarks: kPublishers pairs of "front" (idle, its token borrowed
// by the benchmark) and "pong" (publishes each message it gets back to its front), and "echo"
// (answers invocations). It is a core of the stand-in cloud named thing, with the cloud log
// upload on or off.
struct RoutingDaemon {
  Installation inst;
  Daemon daemon;
  std::vector<std::unique_ptr<FunctionClient>> fronts;
  FunctionClient* front = nullptr;
  std::string error;

  RoutingDaemon(const std::string& thing, const std::string& systemLogLevel, bool upload) {
    if (error = useCloud(inst, thing); !error.empty()) return;
    inst.systemLogLevel = systemLogLevel;
    std::vector<FunctionDef> functions;
    std::vector<SubscriptionDef> subscriptions;
    for (int i = 0; i < kPublishers; ++i) {
      functions.push_back({.name = frontName(i), .program = kProbe, .args = {"idle", inst.results}});
      functions.push_back({.name = pongName(i), .program = kProbe, .args = {"pong", inst.results, pongTopic(i)}});
      subscriptions.push_back({FunctionZrn(frontName(i)), pingTopic(i), FunctionZrn(pongName(i))});
      subscriptions.push_back({FunctionZrn(pongName(i)), pongTopic(i), FunctionZrn(frontName(i))});
    }
    functions.push_back({.name = "echo", .program = kProbe, .args = {"echo", inst.results}});
    inst.Group(functions, subscriptions);
    inst.RawGroup(withCloudLogs(inst.GroupJson(functions, subscriptions), upload));
    if (!daemon.Launch(kDaemonBinary, inst, kSystemFunctionsOff) || daemon.WaitForStart(60s) != Daemon::Start::Ready) {
      error = "daemon did not start: " + daemon.Stderr();
      return;
    }
    if (upload && !uploadsArrive(thing)) {
      error = "the daemon's records did not reach the stand-in log service";
      return;
    }
    for (int i = 0; i < kPublishers; ++i) {
      auto id = inst.WaitForProbe(frontName(i));
      if (!id || !inst.WaitForProbe(pongName(i))) {
        error = "the probe functions did not start";
        return;
      }
      fronts.push_back(std::make_unique<FunctionClient>(inst.port, id->authorization, FunctionZrn(frontName(i))));
    }
    if (!inst.WaitForProbe("echo")) {
      error = "the echo function did not start";
      return;
    }
    front = fronts.front().get();
  }
  ~RoutingDaemon() {
    fronts.clear();
    daemon.Terminate();
    daemon.WaitForExit(60s);
  }
};

// One round trip from a front: publish, take the message its pong sent back, post the result.
std::string pingPong(FunctionClient& front, const std::string& topic, const std::string& payload) {
  auto p = front.Publish(topic, payload);
  auto w = front.GetWork(10s);
  if (p.status != 202 || w.status != 200 || w.body != payload)
    return "round trip failed: " + std::to_string(p.status) + " " + std::to_string(w.status) + " " + w.error + w.body;
  auto r = front.PostResult(w.Header("x-zth-invocationid").value_or(""), "ok");
  if (r.status != 200) return "posting the result failed";
  return {};
}

RoutingDaemon& routing() {
  static RoutingDaemon d("e2e-core-routing", "DEBUG", true);
  return d;
}
// The same group with its system log at INFO, where the routing's DEBUG records are not made.
RoutingDaemon& routingAtInfo() {
  static RoutingDaemon d("e2e-core-routing-info", "INFO", true);
  return d;
}
// The same group with no cloud log rules: nothing uploaded.
RoutingDaemon& routingUploadOff() {
  static RoutingDaemon d("e2e-core-routing-local", "DEBUG", false);
  return d;
}

void functionToFunction(benchmark::State& state, RoutingDaemon& d) {
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  const std::string payload = "{\"n\":42}";
  std::vector<double> us;
  const CpuPerMessage cpu(d.daemon.Pid());
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (auto failed = pingPong(*d.front, pingTopic(0), payload); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * 2);  // two routed messages per round trip
  state.counters["cpu_us_per_msg"] = cpu.Of(static_cast<double>(state.iterations()) * 2);
  percentiles(state, us);
}
void BM_FunctionToFunctionPingPong(benchmark::State& state) { functionToFunction(state, routing()); }
BENCHMARK(BM_FunctionToFunctionPingPong)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

// Processes that each spin on a CPU until they are killed (with this one, if it ends first).
class BusyProcesses {
 public:
  explicit BusyProcesses(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Nothing of this process's held open by the child: its connections end when they end here.
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) asm volatile("" ::: "memory");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyProcesses() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;
  size_t Count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// The same round trip from N publishers at once, each with its own pair, for a fixed time:
// routed messages per second over all of them, the round trip's p50/p99, and the daemon's CPU
// time per routed message. With busy > 0 that many spinning processes run beside it, for the
// run only.
void concurrentPublishers(benchmark::State& state, RoutingDaemon& d, int busy = 0) {
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  const int n = static_cast<int>(state.range(0));
  const std::string payload = "{\"n\":42}";
  for (auto _ : state) {
    const BusyProcesses load(busy);
    if (static_cast<int>(load.Count()) != busy) {
      state.SkipWithError("could not start the busy processes");
      return;
    }
    std::vector<std::vector<double>> us(n);
    std::vector<std::string> errors(n);
    std::atomic<bool> stop{false};
    const CpuPerMessage cpu(d.daemon.Pid());
    const auto t0 = Clock::now();
    std::vector<std::thread> publishers;
    for (int i = 0; i < n; ++i) {
      publishers.emplace_back([&, i] {
        while (!stop) {
          const auto began = Clock::now();
          if (errors[i] = pingPong(*d.fronts[i], pingTopic(i), payload); !errors[i].empty()) return;
          us[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
        }
      });
    }
    // FG_BENCH_PUBLISH_SECONDS lengthens the run, for a profiler attached to the daemon.
    const char* secs = std::getenv("FG_BENCH_PUBLISH_SECONDS");
    std::this_thread::sleep_for(std::chrono::seconds(secs && *secs ? std::max(1, std::atoi(secs)) : 3));
    stop = true;
    for (auto& t : publishers) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (int i = 0; i < n; ++i) {
      if (!errors[i].empty()) {
        state.SkipWithError(errors[i].c_str());
        return;
      }
      all.insert(all.end(), us[i].begin(), us[i].end());
    }
    const double messages = static_cast<double>(all.size()) * 2;
    state.SetIterationTime(seconds);
    state.counters["msgs_per_s"] = messages / seconds;
    state.counters["cpu_us_per_msg"] = cpu.Of(messages);
    percentiles(state, all);
  }
}
// The ids of the process's threads of that name.
std::vector<pid_t> threadsNamed(pid_t pid, const std::string& name) {
  std::vector<pid_t> out;
  for (pid_t tid : tasksOf(pid)) {
    std::string comm;
    std::getline(std::ifstream(taskFile(pid, tid, "comm")), comm);
    if (comm == name) out.push_back(tid);
  }
  return out;
}

// The daemon's thread of that name (its event loop is "HTTP server") pinned to cpu, or to every
// CPU this process may use when cpu < 0. False when the thread is not found or cannot be moved.
bool pinThread(pid_t pid, const std::string& name, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu >= 0) {
    CPU_SET(cpu, &set);
  } else if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    return false;
  }
  bool pinned = false;
  for (pid_t tid : threadsNamed(pid, name)) pinned = ::sched_setaffinity(tid, sizeof set, &set) == 0 || pinned;
  return pinned;
}

// Every thread of this process (the publishers, the stand-in cloud) kept off cpu, or allowed on
// every CPU in mask again when cpu < 0.
void keepOff(int cpu, const cpu_set_t& mask) {
  cpu_set_t set = mask;
  if (cpu >= 0 && CPU_COUNT(&set) > 1) CPU_CLR(cpu, &set);
  for (pid_t tid : tasksOf(0)) (void)::sched_setaffinity(tid, sizeof set, &set);
}

// Upload on beside off, in pairs: each round pins the event loop of both daemons to the same CPU
// (the next one of this process's CPUs, round by round) and runs the eight publishers, then the
// one-publisher round trip, on each daemon in turn (which goes first alternates). On this virtual
// machine some CPUs run the loop 30-40 % slower than others for minutes at a time; rounds that
// let the scheduler place the loops measure where it put them more than the upload. The ratios
// of each pair are counters, so the medians over the rounds are the medians of the ratios.
void BM_UploadOnBesideOff(benchmark::State& state) {
  RoutingDaemon& on = routing();
  RoutingDaemon& off = routingUploadOff();
  for (const RoutingDaemon* d : {&on, &off}) {
    if (!d->error.empty()) {
      state.SkipWithError(d->error.c_str());
      return;
    }
  }
  static int round = 0;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (cpus.empty()) {
    state.SkipWithError("no CPU to pin the event loops to");
    return;
  }
  const std::string payload = "{\"n\":42}";
  for (auto _ : state) {
    const int cpu = cpus[static_cast<size_t>(round) % cpus.size()];
    const bool onFirst = round % 2 == 0;
    ++round;
    if (!pinThread(on.daemon.Pid(), "HTTP server", cpu) || !pinThread(off.daemon.Pid(), "HTTP server", cpu)) {
      state.SkipWithError("could not pin the daemons' event loops");
      return;
    }
    keepOff(cpu, allowed);
    // Short turns in the order on, off, off, on (or the reverse), twice over: a drift in the
    // machine's speed within the round falls on both alike.
    struct Figures {
      double trips = 0, seconds = 0, loopSeconds = 0;
      std::vector<double> us;
    } figures[2];
    const auto onLoop = threadsNamed(on.daemon.Pid(), "HTTP server");
    const auto offLoop = threadsNamed(off.daemon.Pid(), "HTTP server");
    std::string failed;
    const auto t0 = Clock::now();
    auto turnIsOn = [&](int turn) { return ((turn % 4 == 0 || turn % 4 == 3) == onFirst); };
    for (int turn = 0; turn < 8 && failed.empty(); ++turn) {
      RoutingDaemon& d = turnIsOn(turn) ? on : off;
      Figures& f = figures[turnIsOn(turn) ? 0 : 1];
      std::vector<size_t> trips(kPublishers, 0);
      std::vector<std::string> errors(kPublishers);
      std::atomic<bool> stop{false};
      const auto& loops = turnIsOn(turn) ? onLoop : offLoop;
      const pid_t loop = loops.empty() ? 0 : loops.front();
      const double loopBefore = loop ? cpuSeconds(d.daemon.Pid(), loop) : 0;
      const auto began = Clock::now();
      std::vector<std::thread> publishers;
      for (int i = 0; i < kPublishers; ++i) {
        publishers.emplace_back([&, i] {
          while (!stop && errors[i].empty()) {
            if (errors[i] = pingPong(*d.fronts[i], pingTopic(i), payload); errors[i].empty()) ++trips[i];
          }
        });
      }
      std::this_thread::sleep_for(1s);
      stop = true;
      for (auto& t : publishers) t.join();
      f.seconds += std::chrono::duration<double>(Clock::now() - began).count();
      if (loop) f.loopSeconds += cpuSeconds(d.daemon.Pid(), loop) - loopBefore;
      for (int i = 0; i < kPublishers; ++i) {
        if (!errors[i].empty()) failed = errors[i];
        f.trips += static_cast<double>(trips[i]);
      }
    }
    for (int turn = 0; turn < 8 && failed.empty(); ++turn) {
      RoutingDaemon& d = turnIsOn(turn) ? on : off;
      Figures& f = figures[turnIsOn(turn) ? 0 : 1];
      const auto until = Clock::now() + 500ms;
      while (failed.empty() && Clock::now() < until) {
        const auto t = Clock::now();
        failed = pingPong(*d.front, pingTopic(0), payload);
        f.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      }
    }
    double rate[2], p50[2];
    for (int i = 0; i < 2; ++i) {
      rate[i] = figures[i].seconds > 0 ? figures[i].trips * 2 / figures[i].seconds : 0;
      auto& us = figures[i].us;
      std::sort(us.begin(), us.end());
      p50[i] = us.empty() ? 0 : us[us.size() / 2];
    }
    (void)pinThread(on.daemon.Pid(), "HTTP server", -1);
    (void)pinThread(off.daemon.Pid(), "HTTP server", -1);
    keepOff(-1, allowed);
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    state.counters["cpu"] = cpu;
    state.counters["on_msgs_per_s"] = rate[0];
    state.counters["off_msgs_per_s"] = rate[1];
    state.counters["msgs_ratio"] = rate[1] > 0 ? rate[0] / rate[1] : 0;
    // The event loop's CPU time per routed message, eight publishers.
    for (int i = 0; i < 2; ++i) {
      const double us = figures[i].trips > 0 ? figures[i].loopSeconds * 1e6 / (figures[i].trips * 2) : 0;
      state.counters[i == 0 ? "on_loop_us_per_msg" : "off_loop_us_per_msg"] = us;
    }
    state.counters["on_p50_us"] = p50[0];
    state.counters["off_p50_us"] = p50[1];
    state.counters["p50_ratio"] = p50[1] > 0 ? p50[0] / p50[1] : 0;
  }
}
BENCHMARK(BM_UploadOnBesideOff)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ConcurrentPublishers(benchmark::State& state) { concurrentPublishers(state, routing()); }
void BM_ConcurrentPublishersLogAtInfo(benchmark::State& state) { concurrentPublishers(state, routingAtInfo()); }
// Beside as many spinning processes as there are publishers.
void BM_ConcurrentPublishersUnderLoad(benchmark::State& state) {
  concurrentPublishers(state, routing(), static_cast<int>(state.range(0)));
}
BENCHMARK(BM_ConcurrentPublishers)->Arg(1)->Arg(kPublishers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcurrentPublishersLogAtInfo)->Arg(1)->Arg(kPublishers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcurrentPublishersUnderLoad)->Arg(kPublishers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- fan-out -------------------------------------------------------------------------------

constexpr int kMaxSubscribers = 100;

// A daemon with an idle publisher "fan" and kMaxSubscribers echo functions; topic "fan/<N>"
// reaches the first N of them.
struct FanOutDaemon {
  Installation inst;
  Daemon daemon;
  std::unique_ptr<FunctionClient> publisher;
  std::string error;

  FanOutDaemon(const std::string& thing, const std::string& systemLogLevel) {
    if (error = useCloud(inst, thing); !error.empty()) return;
    inst.systemLogLevel = systemLogLevel;
    std::vector<FunctionDef> functions = {{.name = "fan", .program = kProbe, .args = {"idle", inst.results}}};
    std::vector<SubscriptionDef> subscriptions;
    for (int i = 0; i < kMaxSubscribers; ++i) {
      const std::string name = "sub" + std::to_string(i);
      functions.push_back({.name = name, .program = kProbe, .args = {"echo", inst.results}});
      for (int n : {1, 10, 100})
        if (i < n) subscriptions.push_back({FunctionZrn("fan"), "fan/" + std::to_string(n), FunctionZrn(name)});
    }
    inst.Group(functions, subscriptions);
    inst.RawGroup(withCloudLogs(inst.GroupJson(functions, subscriptions), true));
    if (!daemon.Launch(kDaemonBinary, inst, kSystemFunctionsOff) || daemon.WaitForStart(60s) != Daemon::Start::Ready) {
      error = "daemon did not start: " + daemon.Stderr();
      return;
    }
    auto id = inst.WaitForProbe("fan");
    for (int i = 0; id && i < kMaxSubscribers; ++i) {
      if (!inst.WaitForProbe("sub" + std::to_string(i))) {
        error = "the subscriber functions did not start";
        return;
      }
    }
    if (!id) {
      error = "the publisher function did not start";
      return;
    }
    publisher = std::make_unique<FunctionClient>(inst.port, id->authorization, FunctionZrn("fan"));
  }
  ~FanOutDaemon() {
    publisher.reset();
    daemon.Terminate();
    daemon.WaitForExit(60s);
  }
};

FanOutDaemon& fanOutDaemon() {
  static FanOutDaemon d("e2e-core-fan", "DEBUG");
  return d;
}
// The same group with its system log at INFO, where the routing's DEBUG records are not made.
FanOutDaemon& fanOutDaemonAtInfo() {
  static FanOutDaemon d("e2e-core-fan-info", "INFO");
  return d;
}

// The publish call (until its 202) on a topic with N subscribers, which take and answer every
// message meanwhile. Back to back, each publish also waits behind the loop's work for the
// previous message's deliveries, the subscribers' results and their next polls; settled, the
// next publish comes only once that traffic has had time to end (a pause of 1 ms and 100 us per
// subscriber, not timed), so the figure is the publish's own cost.
void publishFanOut(benchmark::State& state, bool settled, bool atInfo = false) {
  FanOutDaemon& d = atInfo ? fanOutDaemonAtInfo() : fanOutDaemon();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  const std::string topic = "fan/" + std::to_string(state.range(0));
  const auto settle = std::chrono::microseconds(1000 + 100 * state.range(0));
  std::vector<double> us;
  for (auto _ : state) {
    if (settled) std::this_thread::sleep_for(settle);
    const auto t0 = Clock::now();
    auto p = d.publisher->Publish(topic, "{\"n\":42}");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (p.status != 202) {
      state.SkipWithError(("publish failed: " + std::to_string(p.status) + " " + p.error + p.body).c_str());
      return;
    }
  }
  state.counters["subscribers"] = static_cast<double>(state.range(0));
  percentiles(state, us);
}
void BM_PublishFanOut(benchmark::State& state) { publishFanOut(state, false); }
void BM_PublishFanOutSettled(benchmark::State& state) { publishFanOut(state, true); }
void BM_PublishFanOutSettledLogAtInfo(benchmark::State& state) { publishFanOut(state, true, true); }
BENCHMARK(BM_PublishFanOut)->Arg(1)->Arg(10)->Arg(kMaxSubscribers)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublishFanOutSettled)->Arg(1)->Arg(10)->Arg(kMaxSubscribers)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublishFanOutSettledLogAtInfo)->Arg(1)->Arg(10)->Arg(kMaxSubscribers)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Request-response invocations of target with "ping", one after the other: each posted, its
// result fetched and compared with what the target answers.
void invokeInALoop(benchmark::State& state, FunctionClient& caller, const std::string& target,
                   const std::string& answer) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto p = caller.Invoke(target, "RequestResponse", "ping");
    auto r = caller.GetResult(target, p.Header("x-zth-invocationid").value_or(""), 10s);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (p.status != 200 || r.body != answer) {
      state.SkipWithError(("invocation failed: " + std::to_string(p.status) + " " + r.error + r.body).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  percentiles(state, us);
}

void BM_RequestResponseInvocation(benchmark::State& state) {
  auto& d = routing();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  invokeInALoop(state, *d.front, FunctionZrn("echo"), "echo:ping");
}
BENCHMARK(BM_RequestResponseInvocation)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

// A listening socket on a free loopback port (socket type flags as given), and that port.
int listenOnLoopback(int typeFlags, uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | typeFlags, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// The answer of the peers below to the first request in buf, which it takes out of buf: a 200
// with the request's body. Nothing while buf does not yet hold the whole request.
std::optional<std::string> takeEchoReply(std::string& buf) {
  const size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  size_t length = 0;
  const auto at = buf.find("Content-Length: ");
  if (at != std::string::npos && at < end) length = std::stoul(buf.substr(at + 16));
  if (buf.size() < end + 4 + length) return std::nullopt;
  std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + buf.substr(end + 4, length);
  buf.erase(0, end + 4 + length);
  return reply;
}

// The peer: a minimal keep-alive HTTP server on loopback that answers every request with its
// body, one connection at a time.
class RawHttpServer {
 public:
  RawHttpServer() : fd_(listenOnLoopback(0, port_)) { thread_ = std::thread([this] { run(); }); }
  ~RawHttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      serve(c);
      ::close(c);
    }
  }
  void serve(int c) {
    std::string buf;
    char tmp[16384];
    for (;;) {
      std::optional<std::string> reply;
      while (!(reply = takeEchoReply(buf))) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      if (::send(c, reply->data(), reply->size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_RawLoopbackHttpRoundTrip(benchmark::State& state) {
  RawHttpServer server;
  HttpConnection http(server.Port());
  const std::string payload = "{\"n\":42}";
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = http.Do("POST", "/echo", {{"X-Zth-Invocation-Type", "Event"}}, payload);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (r.status != 200 || r.body != payload) {
      state.SkipWithError(("raw round trip failed: " + r.error).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  percentiles(state, us);
}
BENCHMARK(BM_RawLoopbackHttpRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

// The floor under the message path: a minimal HTTP echo server on loopback whose event loops
// (epoll, as the daemon's) do nothing but read a request and write its answer. What it pays
// per exchange is the kernel's loopback TCP and the wakes on both ends, which any local HTTP
// server pays here. A routed message is at least three exchanges for the daemon (the publish,
// the waiting poll's answer and the receiver's result), so three of these are its floor.
class RawEpollServer {
 public:
  explicit RawEpollServer(int loops) : ln_(listenOnLoopback(SOCK_NONBLOCK, port_)) {
    for (int i = 0; i < loops; ++i) epolls_.emplace_back(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event ev{.events = EPOLLIN, .data = {.fd = ln_.Get()}};
    ::epoll_ctl(epolls_[0].Get(), EPOLL_CTL_ADD, ln_.Get(), &ev);
    for (int i = 0; i < loops; ++i) threads_.emplace_back([this, i] { run(i); });
  }
  ~RawEpollServer() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  uint16_t Port() const { return port_; }
  long Served() const { return served_.load(); }
  // The CPU time of the loops' threads so far, in seconds.
  double CpuSeconds() {
    double s = 0;
    for (auto& t : threads_) {
      clockid_t id;
      timespec ts{};
      if (::pthread_getcpuclockid(t.native_handle(), &id) == 0 && ::clock_gettime(id, &ts) == 0)
        s += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    return s;
  }

 private:
  void run(int loop) {
    const int ep = epolls_[loop].Get();
    std::map<int, std::string> pending;
    epoll_event events[64];
    char tmp[16384];
    while (!stop_) {
      const int n = ::epoll_wait(ep, events, 64, 50);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == ln_.Get()) {
          // Connections are dealt to the loops in turn.
          const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) continue;
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event ev{.events = EPOLLIN, .data = {.fd = c}};
          ::epoll_ctl(epolls_[next_++ % epolls_.size()].Get(), EPOLL_CTL_ADD, c, &ev);
          continue;
        }
        const ssize_t got = ::read(fd, tmp, sizeof tmp);
        if (got <= 0) {
          ::close(fd);
          pending.erase(fd);
          continue;
        }
        std::string& buf = pending[fd];
        buf.append(tmp, static_cast<size_t>(got));
        while (auto reply = takeEchoReply(buf)) {
          ::send(fd, reply->data(), reply->size(), MSG_NOSIGNAL);
          ++served_;
        }
      }
    }
    for (auto& [fd, buf] : pending) ::close(fd);
  }

  uint16_t port_ = 0;
  fg::commons::UniqueFd ln_;
  std::vector<fg::commons::UniqueFd> epolls_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<long> served_{0};
  size_t next_ = 0;  // the accepting loop's own
};

// Clients in a request/answer loop against that server for a fixed time: exchanges per second
// and the server's CPU per exchange. Arguments: clients, loops.
void BM_RawLoopbackHttpServerFloor(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  RawEpollServer server(static_cast<int>(state.range(1)));
  const std::string payload = "{\"n\":42}";
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::string> errors(clients);
    std::vector<std::unique_ptr<HttpConnection>> connections;
    // Connected before the clock starts, so every loop has its share from the first exchange.
    for (int i = 0; i < clients; ++i) {
      connections.push_back(std::make_unique<HttpConnection>(server.Port()));
      connections.back()->Socket();
    }
    const double cpu0 = server.CpuSeconds();
    const long served0 = server.Served();
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        while (!stop) {
          auto r = connections[i]->Do("POST", "/echo", {{"Content-Type", "application/json"}}, payload);
          if (r.status != 200 || r.body != payload) {
            errors[i] = "raw exchange failed: " + r.error;
            return;
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double exchanges = static_cast<double>(server.Served() - served0);
    const double cpu = server.CpuSeconds() - cpu0;
    for (const auto& e : errors) {
      if (!e.empty()) {
        state.SkipWithError(e.c_str());
        return;
      }
    }
    state.SetIterationTime(seconds);
    state.counters["exchanges_per_s"] = exchanges / seconds;
    state.counters["cpu_us_per_exchange"] = exchanges > 0 ? cpu * 1e6 / exchanges : 0;
  }
}
BENCHMARK(BM_RawLoopbackHttpServerFloor)
    ->Args({1, 1})
    ->Args({kPublishers, 1})
    ->Args({kPublishers, 4})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- the demo group: start-up, idle memory ------------------------------------------------

long statusKiB(pid_t pid, const std::string& file, const std::string& key) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/" + file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// The daemon runs from its sealed in-memory copy: the memory that copy holds. Its pages never
// written (the cloud module's, left out of the copy) take none, so its blocks count, not its size.
long executableKiB(pid_t pid) {
  struct stat st{};
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) != 0) return -1;
  return static_cast<long>(st.st_blocks * 512 / 1024);
}

// The memory files the daemon holds (its program's copy and the cloud module's file): the KiB of
// their resident pages, each file once, and the part of its Pss that its mappings of them make
// up (pages the files' own count already holds).
struct MemoryFiles {
  long residentKiB = 0;
  long mappedPssKiB = 0;
  long opensslPssKiB = 0;  // libcrypto and libssl, which the start loads for the cloud's TLS
};
MemoryFiles memoryFilesOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  MemoryFiles m;
  std::set<std::pair<dev_t, ino_t>> seen;
  auto add = [&](const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && seen.insert({st.st_dev, st.st_ino}).second) m.residentKiB += st.st_blocks / 2;
  };
  add(proc + "/exe");
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec).string().starts_with("/memfd:")) add(e.path().string());
  }
  std::istringstream in(ReadFile(proc + "/smaps"));
  bool memfd = false, openssl = false;
  for (std::string line; std::getline(in, line);) {
    const auto first = line.substr(0, line.find(' '));
    if (first.find('-') != std::string::npos && first.find(':') == std::string::npos) {
      memfd = line.find(" /memfd:") != std::string::npos;
      openssl = line.find("/libcrypto.so") != std::string::npos || line.find("/libssl.so") != std::string::npos;
    } else if (openssl && line.starts_with("Pss:")) {
      m.opensslPssKiB += std::stol(line.substr(4));
    } else if (memfd && line.starts_with("Pss:")) {
      m.mappedPssKiB += std::stol(line.substr(4));
    } else if (memfd && line.starts_with("Anonymous:")) {
      // Pages written since (relocations): the process's own, not the file's.
      m.mappedPssKiB -= std::stol(line.substr(10));
    }
  }
  return m;
}

// The demo group with both functions as plain processes, and the demo's programs, on a core of
// the stand-in cloud (the group's cloud log rules upload to it); the system components' program
// is in place for a daemon that runs them.
std::string installDemoGroup(Installation& inst) {
  if (auto failed = useCloud(inst, "e2e-core-demo", 100); !failed.empty()) return failed;
  inst.InstallSysparts(kSysparts);
  std::string group = ReadFile(std::string(FG_SOURCE_DIR) + "/demo/group.json");
  group = std::regex_replace(group, std::regex("\"FerngateContainer\""), "\"NoContainer\"");
  std::string fingerprint = fg::fakes::CertFingerprint(benchCloud().cloud->Stranger().cert);
  std::transform(fingerprint.begin(), fingerprint.end(), fingerprint.begin(), ::tolower);
  inst.RawGroup(std::regex_replace(group, std::regex("@DEMO_DEVICE_FINGERPRINT@"), fingerprint));
  for (const char* f : {"publisher", "subscriber"})
    inst.InstallProgram(f, std::string(FG_SOURCE_DIR) + "/demo/functions/" + f + ".sh");
  return {};
}

// The demo group's daemon with its system components off, and with every one of them on (the
// whole core the launcher starts on a device).
void BM_DaemonStartUpSignalDemoGroup(benchmark::State& state) { measureStartUp(state, installDemoGroup); }
void BM_DaemonStartUpSignalDemoCore(benchmark::State& state) { measureStartUp(state, installDemoGroup, {}); }
BENCHMARK(BM_DaemonStartUpSignalDemoGroup)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonStartUpSignalDemoCore)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Starts the demo group's daemon (flags: its system functions) and waits until it is idle: the
// subscriber has printed a few messages and the daemon's first records have been uploaded.
std::string startDemoGroup(Installation& inst, Daemon& d, const std::vector<std::string>& flags) {
  if (auto failed = installDemoGroup(inst); !failed.empty()) return failed;
  if (!d.Launch(kDaemonBinary, inst, flags) || d.WaitForStart(60s) != Daemon::Start::Ready)
    return "daemon did not start: " + d.Stderr();
  if (!WaitFor([&] { return ReadFile(inst.UserLog("subscriber")).find("\"counter\":3") != std::string::npos; }, 30s))
    return "the demo's messages do not flow";
  if (!uploadsArrive("e2e-core-demo", "demo")) return "the daemon's records did not reach the stand-in log service";
  return {};
}

void BM_DaemonIdleRssDemoGroup(benchmark::State& state) {
  Installation inst;
  Daemon d;
  if (auto failed = startDemoGroup(inst, d, kSystemFunctionsOff); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  long rss = 0, pss = 0;
  for (auto _ : state) {
    rss = statusKiB(d.Pid(), "status", "VmRSS:");
    pss = statusKiB(d.Pid(), "smaps_rollup", "Pss:");
  }
  const long copy = executableKiB(d.Pid());
  const MemoryFiles files = memoryFilesOf(d.Pid());
  state.counters["VmRSS_KiB"] = static_cast<double>(rss);
  state.counters["Pss_KiB"] = static_cast<double>(pss);
  state.counters["memfd_KiB"] = static_cast<double>(copy);
  state.counters["Pss_plus_memfd_KiB"] = static_cast<double>(pss + copy);
  // Pss + copy counts the copy's pages the daemon maps twice and the module file's pages it does
  // not map never: this counts every memory file once and whole.
  state.counters["memfd_mapped_Pss_KiB"] = static_cast<double>(files.mappedPssKiB);
  state.counters["memfds_KiB"] = static_cast<double>(files.residentKiB);
  state.counters["memory_KiB"] = static_cast<double>(pss - files.mappedPssKiB + files.residentKiB);
  state.counters["openssl_Pss_KiB"] = static_cast<double>(files.opensslPssKiB);
  state.counters["threads"] = static_cast<double>(settledThreadsOf(d.Pid()));
  d.Terminate();
  d.WaitForExit(60s);
}
BENCHMARK(BM_DaemonIdleRssDemoGroup)->Iterations(1);

// ---- the whole core idle ------------------------------------------------------------------------

// The memory files (memfd) one process maps or holds open, by device and inode, with the KiB of
// their resident pages: shared by several processes, each is counted once.
using MemoryFileSet = std::map<std::pair<dev_t, ino_t>, long>;

// One process of the core: its Pss, the part of it that its mappings of memory files make up
// (their file pages, which the files' own count holds), and its threads.
struct ProcessShare {
  long pssKiB = 0;
  long memfdMappedPssKiB = 0;
  long threads = 0;
};

ProcessShare processShare(pid_t pid, MemoryFileSet& files) {
  const std::string proc = "/proc/" + std::to_string(pid);
  ProcessShare share;
  share.pssKiB = std::max(0L, statusKiB(pid, "smaps_rollup", "Pss:"));
  share.threads = threadsOf(pid);
  auto add = [&](const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) files.emplace(std::pair{st.st_dev, st.st_ino}, static_cast<long>(st.st_blocks / 2));
  };
  std::error_code ec;
  if (std::filesystem::read_symlink(proc + "/exe", ec).string().starts_with("/memfd:")) add(proc + "/exe");
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec).string().starts_with("/memfd:")) add(e.path().string());
  }
  std::istringstream in(ReadFile(proc + "/smaps"));
  bool memfd = false;
  for (std::string line; std::getline(in, line);) {
    const auto first = line.substr(0, line.find(' '));
    if (first.find('-') != std::string::npos && first.find(':') == std::string::npos) {
      memfd = line.find(" /memfd:") != std::string::npos;
      if (memfd) add(proc + "/map_files/" + first);
    } else if (memfd && line.starts_with("Pss:")) {
      share.memfdMappedPssKiB += std::stol(line.substr(4));
    } else if (memfd && line.starts_with("Anonymous:")) {
      share.memfdMappedPssKiB -= std::stol(line.substr(10));  // written since: the process's own
    }
  }
  return share;
}

// The daemon and every live process below it.
std::vector<pid_t> processTree(pid_t root) {
  std::vector<pid_t> tree = DescendantsOf(root);
  tree.insert(tree.begin(), root);
  return tree;
}

// Every page the processes have resident, each once by its page frame (/proc/<pid>/pagemap, which
// gives root the frame numbers), the memory files' own pages left out (their count holds them):
// the processes' memory as if nothing outside them shared their libraries' pages, which Pss
// splits with every other process on the machine that maps them.
long distinctPagesKiB(const std::vector<pid_t>& pids) {
  std::set<uint64_t> frames;
  const long page = ::sysconf(_SC_PAGESIZE);
  for (pid_t pid : pids) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const fg::commons::UniqueFd pagemap(::open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC));
    if (!pagemap.Valid()) continue;
    std::istringstream in(ReadFile(proc + "/smaps"));
    uint64_t start = 0, end = 0;
    bool memfd = false;
    for (std::string line; std::getline(in, line);) {
      const auto first = line.substr(0, line.find(' '));
      if (first.find('-') != std::string::npos && first.find(':') == std::string::npos) {
        start = std::stoull(first.substr(0, first.find('-')), nullptr, 16);
        end = std::stoull(first.substr(first.find('-') + 1), nullptr, 16);
        memfd = line.find(" /memfd:") != std::string::npos;
        continue;
      }
      // Rss follows the range: a range with nothing resident is not read.
      if (!line.starts_with("Rss:") || std::stol(line.substr(4)) == 0) continue;
      std::vector<uint64_t> entries((end - start) / static_cast<uint64_t>(page));
      const ssize_t got = ::pread(pagemap.Get(), entries.data(), entries.size() * sizeof(uint64_t),
                                  static_cast<off_t>(start / static_cast<uint64_t>(page) * sizeof(uint64_t)));
      for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof(uint64_t)); ++i) {
        const uint64_t e = entries[static_cast<size_t>(i)];
        const bool present = e >> 63 & 1, filePage = e >> 61 & 1;
        if (!present || (memfd && filePage)) continue;
        frames.insert(e & ((uint64_t{1} << 55) - 1));
      }
    }
  }
  return static_cast<long>(frames.size()) * page / 1024;
}

long treeThreads(pid_t root) {
  long n = 0;
  for (pid_t pid : processTree(root)) n += threadsOf(pid);
  return n;
}

// The system functions the daemon runs as Sysparts components, by the ZRNs they run under.
const std::vector<std::string> kComponentZrns = {
    "zrn:zanth:lumo:::function:FGConnManager",          "zrn:zanth:lumo:::function:FGCloudSpooler:1",
    "zrn:zanth:lumo:::function:FGShadowService",        "zrn:zanth:lumo:::function:FGShadowSyncManager",
    "zrn:zanth:lumo:::function:FGCredbroker",           "zrn:zanth:lumo:::function:FGDeviceCertificateManager",
    "zrn:zanth:lumo:::function:FGSecretManager:1"};

bool isComponent(pid_t pid) {
  for (const auto& var : EnvironmentOf(pid))
    if (var.starts_with("MY_FUNCTION_ZRN=zrn:zanth:lumo:::function:FG")) return true;
  return false;
}

// The demo group on the whole core, every system component on, once it is idle: the Pss of the
// daemon and of every process below it (the components, the functions and what they run), each
// memory file counted once and whole, split into the daemon's, the components' and the rest; and
// the threads of them all (the median of samples over two seconds, the demo's publisher starting
// a short-lived process or two each second).
void BM_WholeCoreIdleDemoGroup(benchmark::State& state) {
  Installation inst;
  Daemon d;
  if (auto failed = startDemoGroup(inst, d, {}); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  int components = 0;
  for (const auto& zrn : kComponentZrns)
    components += WaitFor([&] { return inst.FunctionProcess(zrn) != 0; }, 30s) ? 1 : 0;
  // Settled: the tree's thread count has held still for a second.
  long last = treeThreads(d.Pid());
  for (int still = 0, rounds = 0; still < 5 && rounds < 100; ++rounds) {
    std::this_thread::sleep_for(200ms);
    const long now = treeThreads(d.Pid());
    still = now == last ? still + 1 : 0;
    last = now;
  }
  std::vector<long> threads;
  for (int i = 0; i < 10; ++i) {
    threads.push_back(treeThreads(d.Pid()));
    std::this_thread::sleep_for(200ms);
  }
  std::sort(threads.begin(), threads.end());
  std::fprintf(stderr, "daemon threads (%ld): %s\n", threadsOf(d.Pid()), threadListOf(d.Pid()).c_str());
  long daemonKiB = 0, componentsKiB = 0, othersKiB = 0, daemonThreads = 0, componentThreads = 0, processes = 0;
  MemoryFileSet files;
  for (auto _ : state) {
    files.clear();
    daemonKiB = componentsKiB = othersKiB = daemonThreads = componentThreads = processes = 0;
    for (pid_t pid : processTree(d.Pid())) {
      const ProcessShare share = processShare(pid, files);
      const long own = share.pssKiB - share.memfdMappedPssKiB;
      ++processes;
      if (pid == d.Pid()) {
        daemonKiB += own;
        daemonThreads += share.threads;
      } else if (isComponent(pid)) {
        componentsKiB += own;
        componentThreads += share.threads;
      } else {
        othersKiB += own;
      }
    }
  }
  long filesKiB = 0;
  for (const auto& [id, kib] : files) filesKiB += kib;
  state.counters["distinct_pages_KiB"] = static_cast<double>(distinctPagesKiB(processTree(d.Pid())) + filesKiB);
  state.counters["whole_KiB"] = static_cast<double>(daemonKiB + componentsKiB + othersKiB + filesKiB);
  state.counters["daemon_KiB"] = static_cast<double>(daemonKiB);
  state.counters["components_KiB"] = static_cast<double>(componentsKiB);
  state.counters["others_KiB"] = static_cast<double>(othersKiB);
  state.counters["memory_files_KiB"] = static_cast<double>(filesKiB);
  state.counters["memory_files"] = static_cast<double>(files.size());
  state.counters["processes"] = static_cast<double>(processes);
  state.counters["components"] = components;
  state.counters["threads"] = static_cast<double>(threads[threads.size() / 2]);
  state.counters["daemon_threads"] = static_cast<double>(daemonThreads);
  state.counters["component_threads"] = static_cast<double>(componentThreads);
  d.Terminate();
  d.WaitForExit(60s);
}
BENCHMARK(BM_WholeCoreIdleDemoGroup)->Iterations(1);

// ---- threads per running function ------------------------------------------------------------

// The daemon's threads with N idle-waiting functions running (each in its long poll for work),
// once the count has settled.
void BM_DaemonThreads(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Installation inst;
  std::vector<FunctionDef> functions;
  for (int i = 0; i < n; ++i)
    functions.push_back({.name = "fn" + std::to_string(i), .program = kProbe, .args = {"echo", inst.results}});
  inst.Group(functions);
  Daemon d;
  if (!d.Launch(kDaemonBinary, inst, kSystemFunctionsOff) || d.WaitForStart(60s) != Daemon::Start::Ready) {
    state.SkipWithError(("daemon did not start: " + d.Stderr()).c_str());
    return;
  }
  for (int i = 0; i < n; ++i) {
    if (!inst.WaitForProbe("fn" + std::to_string(i))) {
      state.SkipWithError("the functions did not start");
      return;
    }
  }
  long threads = 0;
  for (auto _ : state) threads = settledThreadsOf(d.Pid());
  state.counters["functions"] = n;
  state.counters["threads"] = static_cast<double>(threads);
  d.Terminate();
  d.WaitForExit(60s);
}
BENCHMARK(BM_DaemonThreads)->Arg(0)->Arg(50)->Iterations(1);

// ---- a system component ----------------------------------------------------------------------

// A daemon whose shadow service is the test component, and an idle function whose token the
// benchmark borrows to invoke it.
struct ComponentDaemon {
  Installation inst;
  Daemon daemon;
  std::unique_ptr<FunctionClient> front;
  pid_t component = 0;
  std::string error;

  ComponentDaemon() {
    inst.InstallSysparts(kComponent);
    inst.Group({{.name = "front", .program = kProbe, .args = {"idle", inst.results}}});
    if (!daemon.Launch(kDaemonBinary, inst, SystemFunctionsOffBut("shadow")) || daemon.WaitForStart(60s) != Daemon::Start::Ready) {
      error = "daemon did not start: " + daemon.Stderr();
      return;
    }
    auto id = inst.WaitForProbe("front");
    if (!id) {
      error = "the front function did not start";
      return;
    }
    front = std::make_unique<FunctionClient>(inst.port, id->authorization, FunctionZrn("front"));
    component = inst.FunctionProcess(kShadowZrn);
    if (component == 0) error = "the component did not start";
  }
  ~ComponentDaemon() {
    front.reset();
    daemon.Terminate();
    daemon.WaitForExit(60s);
  }
};

ComponentDaemon& componentDaemon() {
  static ComponentDaemon d;
  return d;
}

void BM_ComponentWorkItem(benchmark::State& state) {
  auto& d = componentDaemon();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  invokeInALoop(state, *d.front, kShadowZrn, "component:ping");
}
BENCHMARK(BM_ComponentWorkItem)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

// The peer: 64-byte messages echoed by a thread over a Unix socket pair.
void BM_RawUnixSocketPingPong(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  auto exchange = [](int fd, char* buf, bool first) {
    size_t done = 0;
    auto io = [&](bool writing) {
      for (done = 0; done < 64;) {
        const ssize_t n = writing ? ::write(fd, buf + done, 64 - done) : ::read(fd, buf + done, 64 - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
      }
      return true;
    };
    return first ? io(true) && io(false) : io(false) && io(true);
  };
  std::thread echo([&] {
    char buf[64];
    while (exchange(fds[1], buf, false)) {
    }
  });
  char buf[64] = {};
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!exchange(fds[0], buf, true)) {
      state.SkipWithError("ping-pong failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetItemsProcessed(state.iterations());
  percentiles(state, us);
}
BENCHMARK(BM_RawUnixSocketPingPong)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

void BM_IdleComponentPss(benchmark::State& state) {
  auto& d = componentDaemon();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  long pss = 0, rss = 0;
  for (auto _ : state) {
    pss = statusKiB(d.component, "smaps_rollup", "Pss:");
    rss = statusKiB(d.component, "status", "VmRSS:");
  }
  state.counters["Pss_KiB"] = static_cast<double>(pss);
  state.counters["VmRSS_KiB"] = static_cast<double>(rss);
  state.counters["threads"] = static_cast<double>(settledThreadsOf(d.component));
}
BENCHMARK(BM_IdleComponentPss)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  enterCloudNamespace();  // before any thread, which would keep the namespace from being left
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  leaveCloudFiles();
  return 0;
}
