#include "daemon_harness.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace fg::daemonbench {

// Picks samples by index after sorting: of 200, p50 is element 100 and p99 element 198; of one,
// both are element 0. Without samples no counter is set.
void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// ---- /proc -------------------------------------------------------------------------------------

double CpuSeconds(pid_t pid, pid_t tid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) +
                                    (tid ? "/task/" + std::to_string(tid) : std::string()) + "/stat");
  // The command name may itself hold spaces and parentheses, so only the last ')' ends it.
  // Skipping two characters from there puts the first read on the state field.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double ticks = 0;
  // After the command: state is field 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i >= 14) ticks += std::stod(f);
  // Ticks become seconds: at 100 ticks a second, utime 250 and stime 50 give 3.0.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The error_code overloads keep a process that exits meanwhile from throwing: the loop ends, and
// the list is empty or holds what was read so far.
std::vector<pid_t> TasksOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(
           (pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self")) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    out.push_back(static_cast<pid_t>(std::stol(it->path().filename().string())));
  return out;
}

namespace {
std::string taskFile(pid_t pid, pid_t tid, const char* what) {
  return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/" + what;
}
}  // namespace

// The kernel keeps at most 15 characters of a thread's name, so a longer name matches nothing.
std::vector<pid_t> ThreadsNamed(pid_t pid, const std::string& name) {
  std::vector<pid_t> out;
  for (pid_t tid : TasksOf(pid)) {
    // Fresh for each thread: getline on a file that failed to open leaves the string as it was,
    // and a thread that has just exited would otherwise pass under the previous one's name.
    std::string comm;
    std::getline(std::ifstream(taskFile(pid, tid, "comm")), comm);
    if (comm == name) out.push_back(tid);
  }
  return out;
}

long ThreadsOf(pid_t pid) { return static_cast<long>(TasksOf(pid).size()); }

std::string ThreadListOf(pid_t pid) {
  std::map<std::string, int> seen;
  for (pid_t tid : TasksOf(pid)) {
    std::string name, wchan;
    std::getline(std::ifstream(taskFile(pid, tid, "comm")), name);
    std::getline(std::ifstream(taskFile(pid, tid, "wchan")), wchan);
    // Threads with equal name and wchan fall on one key, so two "worker" threads in ep_poll print
    // as "worker [ep_poll] x2".
    ++seen[name + " [" + wchan + "]"];
  }
  std::string out;
  for (const auto& [what, n] : seen) {
    if (!out.empty()) out += ", ";
    out += n > 1 ? what + " x" + std::to_string(n) : what;
  }
  return out;
}

long SettledThreadsOf(pid_t pid) {
  long last = ThreadsOf(pid);
  // Settled means five equal readings in a row, 100 ms apart; a change starts the count again.
  // After 100 rounds, about ten seconds, the latest count is returned even if it still moves.
  for (int still = 0, rounds = 0; still < 5 && rounds < 100; ++rounds) {
    std::this_thread::sleep_for(100ms);
    const long now = ThreadsOf(pid);
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

long StatusKiB(pid_t pid, const std::string& file, const std::string& key) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/" + file));
  std::string line;
  while (std::getline(in, line)) {
    // The key is matched as a prefix, so it needs its colon: "Pss:" passes over "Pss_Anon:". stol
    // skips the padding and stops before the unit, so "Pss:   1234 kB" gives 1234.
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// ---- the stand-in cloud ------------------------------------------------------------------------

namespace {

// The files bound over /etc/hosts and the CA bundle; the cloud's names and CA are added to them
// once it runs. Every daemon started here inherits the namespace, so it starts directly (no
// launcher script between the exec and the timed start-up).
struct CloudNamespace {
  std::string dir, hosts, bundle;
  // Set only once both files are bound; BenchCloud refuses to start without it.
  bool ready = false;
};
CloudNamespace& cloudNamespace() {
  static CloudNamespace ns;
  return ns;
}

// One stand-in cloud for every daemon here, its broker started: each daemon is a core of its own
// name (UseCloud), so the broker keeps their connections apart.
struct BenchCloud {
  std::optional<fg::fakes::StandInCloud> cloud;
  fg::fakes::MosquittoBroker* broker = nullptr;
  std::string error;

  // Runs once, at the first benchCloud() call. Exceptions from the start are turned into error,
  // since one leaving the constructor would make the next call try again; as it is, later callers
  // get the same text.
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

// The group id in this ZRN, e2e, is the default group of StartBannerUploaded; the two must agree
// for the stream to be found.
constexpr const char* kGroupZrn = "zrn:zanth:ferngate:eu-north-1:150987654321:/ferngate/groups/e2e/versions/v1";
const std::string kRuntimeLogGroup = "/zanth/ferngate/FerngateSystem/runtime";

}  // namespace

void EnterCloudNamespace() {
  auto& ns = cloudNamespace();
  char dir[] = "/tmp/fg-bench-cloud-XXXXXX";
  // The root check comes first, so an ordinary user leaves no directory behind. mkdtemp writes the
  // final name into dir.
  if (::geteuid() != 0 || !::mkdtemp(dir)) return;
  ns.dir = dir;
  ns.hosts = ns.dir + "/hosts";
  ns.bundle = ns.dir + "/ca-bundle.crt";
  // Copied before the mounts, which hide the originals: the machine's own host names and CAs stay
  // usable beside the cloud's.
  WriteFile(ns.hosts, ReadFile("/etc/hosts"));
  WriteFile(ns.bundle, ReadFile(kSystemCaBundle));
  // The order matters. unshare gives this thread, and threads and children it starts later, their
  // own mount table; making it private recursively keeps the two binds from spreading to the rest
  // of the system, where they would cover the real files.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(ns.hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(ns.bundle.c_str(), kSystemCaBundle, nullptr, MS_BIND, nullptr) != 0) {
    std::perror("bench_daemon: the mount namespace for the stand-in cloud");
    return;
  }
  ns.ready = true;
}

void LeaveCloudFiles() {
  // The bound files stay mounted until the namespace ends with this process; their names can go.
  if (!cloudNamespace().dir.empty()) std::filesystem::remove_all(cloudNamespace().dir);
}

std::string UseCloud(Installation& inst, const std::string& thing, int schedulingFrequency) {
  auto& c = benchCloud();
  if (!c.error.empty()) return c.error;
  const auto over = std::filesystem::copy_options::overwrite_existing;
  std::filesystem::copy_file(c.cloud->Ca().CaFile(), inst.root + "/certs/root.ca.pem", over);
  std::filesystem::copy_file(c.cloud->Core().cert, inst.root + "/certs/core.crt", over);
  std::filesystem::copy_file(c.cloud->Core().key, inst.root + "/certs/core.key", over);
  // One HTTPS server answers for both hosts, so ivrelHttpPort and fgHttpPort below get the same
  // port.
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

// Puts the new members in front by dropping the opening brace: {"A":1} becomes
// {"Zrn":...,"Region":...,"A":1}. The text must therefore start with the brace and hold at least
// one member.
std::string WithCloudLogs(std::string json, bool upload) {
  if (upload) {
    const std::string logging = R"("Logging":{"Content":[)";
    // The match is exact, spacing included; without it the text gets no log rules. The inserted
    // rules end in a comma, so the Content array must already have an entry.
    const auto at = json.find(logging);
    if (at != std::string::npos)
      json.insert(at + logging.size(), R"({"Component":"FerngateSystem","Level":"INFO","Type":"ZANTHSkylog"},)"
                                       R"({"Component":"Lumo","Level":"INFO","Type":"ZANTHSkylog"},)");
  }
  return std::string(R"({"Zrn":")") + kGroupZrn + R"(","Region":")" + kRegion + R"(",)" + json.substr(1);
}

bool Uploaded(const std::string& logGroup, const std::string& thing, const std::string& group,
              const std::string& needle, std::chrono::milliseconds limit) {
  auto& c = benchCloud();
  if (!c.error.empty()) return false;
  return WaitFor([&] {
    // Taken anew at each poll and in UTC, as a wait that crosses midnight has to move on to the
    // next day's stream.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char day[16];
    std::strftime(day, sizeof day, "%Y/%m/%d", &utc);
    const std::string stream = std::string(day) + "/" + kAccount + "/" + group + "/" + thing;
    for (const auto& m : c.cloud->Logs().Messages(logGroup, stream))
      if (m.find(needle) != std::string::npos) return true;
    return false;
  }, limit);
}

bool StartBannerUploaded(const std::string& thing, const std::string& group) {
  return Uploaded(kRuntimeLogGroup, thing, group, "]-Ferngate Version: ");
}

// ---- start-up and the demo group ---------------------------------------------------------------

void MeasureStartUp(benchmark::State& state, std::string (*prepare)(Installation&),
                    const std::vector<std::string>& flags) {
  // Each round has its own installation and daemon, with inst declared first so that it outlives
  // d.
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
    // The daemon's own start-up figure is reported, leaving out prepare and the kill; the
    // benchmark has to be registered with UseManualTime for it to count.
    state.SetIterationTime(std::chrono::duration<double>(d.StartUpTime()).count());
    // Killed, not stopped: an orderly stop waits seconds for the demo's functions and the
    // components, which the next start need not; the installation removes what it leaves.
    d.Kill();
    d.WaitForExit(60s);
  }
}

namespace {
// Names the core in its configuration and in the log stream StartDemoGroup looks for, so both must
// use this constant.
constexpr const char* kDemoThing = "e2e-core-demo";
}  // namespace

std::string InstallDemoGroup(Installation& inst) {
  // Must come first: the fingerprint below is read from the cloud object, which may not exist
  // after a failed start.
  if (auto failed = UseCloud(inst, kDemoThing, 100); !failed.empty()) return failed;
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

std::string StartDemoGroup(Installation& inst, Daemon& d, const std::vector<std::string>& flags) {
  if (auto failed = InstallDemoGroup(inst); !failed.empty()) return failed;
  if (!d.Launch(kDaemonBinary, inst, flags) || d.WaitForStart(60s) != Daemon::Start::Ready)
    return "daemon did not start: " + d.Stderr();
  // Reaching counter 3 shows that several messages have passed from publisher to subscriber.
  if (!WaitFor([&] { return ReadFile(inst.UserLog("subscriber")).find("\"counter\":3") != std::string::npos; }, 30s))
    return "the demo's messages do not flow";
  // The demo group sends the system's records to the cloud only from WARN up, and an idle daemon
  // has none; the functions' records go at INFO. The subscriber's lines in the stand-in log
  // service show the whole upload at work: the group's appender, the token exchange's
  // credentials, the uploader's TLS connection.
  const std::string subscriberLogs = std::string("/zanth/ferngate/Lumo/") + kRegion + "/" + kAccount + "/subscriber";
  if (!Uploaded(subscriberLogs, kDemoThing, "demo", "received on demo/counter: "))
    return "the subscriber's records did not reach the stand-in log service";
  return {};
}

void InvokeInALoop(benchmark::State& state, FunctionClient& caller, const std::string& target,
                   const std::string& answer) {
  std::vector<double> us;
  for (auto _ : state) {
    // The time covers both the post and the fetching of the result; the checks come after the
    // clock is read. A failure ends the run before any percentiles are set.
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
  Percentiles(state, us);
}

}  // namespace fg::daemonbench
