#pragma once
// A throw-away installation for running the real daemon: a root in a temporary directory with
// config/config.json and certs/ (a self-signed certificate made with the openssl program), the
// core package directory three levels below it, a write directory, a group file, the functions'
// programs in their deployment directories, and a "results" directory every user may write.
// The daemon is started as a direct child of the calling process, which passes its own pid as
// -ferngatedPid and waits for the start-up signal. No gtest here: the benchmark uses it too.
//
// Other cores may run on the same machine (the demo, other test programs) with functions of the
// same names. An installation looks only at the processes below the calling one that belong to
// it: its functions (whose FG_DAEMON_PORT is its port) and whatever runs a program of its tree.
// The calling process adopts the orphans of a killed daemon (it becomes a child subreaper), so
// those stay below it until the installation kills them and removes their cgroups. A container
// whose processes ended with the daemon is named by no process: the installation removes its
// cgroups with the daemon's own clean-up of an earlier run, which finds them in its core's
// container state. So nothing of its containers outlives it, whether its Daemon went first or not.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_program.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kRegion = "eu-north-1";
inline constexpr const char* kAccount = "150987654321";
inline constexpr uint32_t kNobody = 65534;
inline constexpr int kNoContainer = 1;
inline constexpr int kContainer = 2;

// The system functions' flags, every one of them off: these tests run user functions only.
inline const std::vector<std::string> kSystemFunctionsOff = {
    "-connectionManager=false", "-cloudSpooler=false", "-shadow=false",         "-shadowSync=false",
    "-credbroker=false",        "-deviceCertificateManager=false", "-secretManager=false"};

// The same with one system function on, by its flag name (a test component's mode).
inline std::vector<std::string> SystemFunctionsOffBut(const std::vector<std::string>& names) {
  std::vector<std::string> flags;
  for (const auto& f : kSystemFunctionsOff) {
    bool on = false;
    for (const auto& name : names) on = on || f == "-" + name + "=false";
    flags.push_back(on ? f.substr(0, f.size() - 5) + "true" : f);
  }
  return flags;
}
inline std::vector<std::string> SystemFunctionsOffBut(const std::string& name) {
  return SystemFunctionsOffBut(std::vector<std::string>{name});
}

inline std::string FunctionZrn(const std::string& name) {
  return std::string("zrn:zanth:lumo:") + kRegion + ":" + kAccount + ":function:" + name + ":1";
}

// Why container cases cannot run here, or "" when they can: containers need root and the
// cgroup v1 memory and devices hierarchies.
inline std::string ContainerSkipReason() {
  if (::geteuid() != 0) return "containers need root";
#if defined(__SANITIZE_ADDRESS__)
  // The container's init is the daemon; instrumented, it outgrows a function's memory limit
  // while it loads, and the kernel ends it.
  return "an instrumented daemon does not fit a function's memory limit as a container init";
#endif
  if (!std::filesystem::exists("/sys/fs/cgroup/memory/cgroup.procs") ||
      !std::filesystem::exists("/sys/fs/cgroup/devices/cgroup.procs")) {
    return "containers need the cgroup v1 memory and devices hierarchies";
  }
  return "";
}

using fg::testing::FreePort;
using fg::testing::ReadFile;
using fg::testing::WriteFile;

// Polls a condition until it holds or the time is up.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  return fg::testing::WaitUntil(cond, limit);
}

// Alive and not a zombie.
inline bool ProcessRuns(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The end of a function's process as the daemon logged it ("exit status 0", "signal: killed"),
// from the text of its runtime log; "(none logged)" when it logged none.
inline std::string LoggedProcessState(const std::string& runtimeLog, pid_t pid) {
  const std::string mark = "\"pid\": " + std::to_string(pid) + ", \"processState\": \"";
  const auto at = runtimeLog.find(mark);
  if (at == std::string::npos) return "(none logged)";
  const auto begin = at + mark.size();
  return runtimeLog.substr(begin, runtimeLog.find('"', begin) - begin);
}

// Every process on the machine and its parent, from /proc/<pid>/stat; zombies left out (they
// run nothing and hold no cgroup).
inline std::map<pid_t, pid_t> LiveProcessParents() {
  std::map<pid_t, pid_t> parents;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile("/proc/" + name + "/stat");
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid) parents[static_cast<pid_t>(std::stol(name))] = ppid;
  }
  return parents;
}

// The live processes below ancestor (children, theirs, and so on).
inline std::vector<pid_t> DescendantsOf(pid_t ancestor) {
  const auto parents = LiveProcessParents();
  std::vector<pid_t> out;
  for (const auto& [pid, ppid] : parents) {
    // Bounded: a chain read while processes come and go may be inconsistent.
    pid_t up = ppid;
    for (int depth = 0; depth < 64 && up > 1 && up != ancestor; ++depth) {
      auto it = parents.find(up);
      up = it == parents.end() ? 0 : it->second;
    }
    if (up == ancestor && pid != ancestor) out.push_back(pid);
  }
  return out;
}

// A process's environment, one "NAME=value" an entry (empty when it has gone or is a zombie).
inline std::vector<std::string> EnvironmentOf(pid_t pid) {
  std::istringstream env(ReadFile("/proc/" + std::to_string(pid) + "/environ"));
  std::vector<std::string> vars;
  for (std::string var; std::getline(env, var, '\0');) vars.push_back(var);
  return vars;
}

// The cgroup v1 directories of a process in the memory and devices hierarchies, those it does
// not share with the calling process (whose own cgroups and their parents are never touched).
inline std::vector<std::string> OwnCgroupsOf(pid_t pid) {
  auto read = [](const std::string& file) {
    std::map<std::string, std::string> paths;
    std::istringstream in(ReadFile(file));
    for (std::string line; std::getline(in, line);) {
      // "id:controllers:path"
      const auto a = line.find(':'), b = line.find(':', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      const std::string controller = line.substr(a + 1, b - a - 1);
      if (controller == "memory" || controller == "devices") paths[controller] = line.substr(b + 1);
    }
    return paths;
  };
  const auto mine = read("/proc/self/cgroup");
  std::vector<std::string> dirs;
  for (const auto& [controller, path] : read("/proc/" + std::to_string(pid) + "/cgroup")) {
    auto it = mine.find(controller);
    const std::string own = it == mine.end() ? std::string("/") : it->second;
    if (path == "/" || own == path || own.starts_with(path + "/")) continue;
    dirs.push_back("/sys/fs/cgroup/" + controller + path);
  }
  return dirs;
}

// The start-up signals and SIGCHLD are taken with sigtimedwait. Call this before any thread
// exists (a static initialiser does), so every thread inherits the mask and none of them ends the
// process on a signal meant for the waiting one.
inline void BlockStartSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGUSR1);
  sigaddset(&s, SIGUSR2);
  ::sigprocmask(SIG_BLOCK, &s, nullptr);
}

// Before gtest or anything else starts a thread.
inline const bool kSignalsBlocked = (BlockStartSignals(), true);

// The programs under test, where the build puts them.
inline const std::string kDaemonBinary = std::string(FG_BIN_DIR) + "/daemon";
inline const std::string kProbe = std::string(FG_BIN_DIR) + "/e2e_probe";
inline const std::string kSysparts = std::string(FG_BIN_DIR) + "/Sysparts";

// One user function of a test group.
struct FunctionDef {
  std::string name;
  std::string program;  // host file copied in as the function's executable
  std::vector<std::string> args;
  bool pinned = true;
  int isolation = kNoContainer;
  int64_t initTimeoutMs = 0;
  int64_t timeoutSeconds = 5;
  int32_t memoryKiB = 65536;
  std::vector<std::pair<std::string, std::string>> variables;
  std::string zrn;  // a ZRN of its own (a system function's entry, say); empty: FunctionZrn(name)
  // What a deployment fetches: the deployment named in the artifact ZRN, and the zip's digest
  // (base64 SHA-256) and size.
  std::string deployment = "d1";
  std::string codeSha256;
  int64_t codeSize = 0;
};

struct SubscriptionDef {
  std::string source, subject, target;  // ZRNs, or "cloud"
};

class Installation {
  // Not below /tmp: a container function has a private /tmp and could not reach the results.
  const fg::testing::TempDir dir_{"fg-e2e", {.parent = std::string(fg::testing::kOutsideContainerTmp), .mode = 0755}};

 public:
  Installation() {
    // Functions a killed daemon leaves behind become this process's children instead of init's:
    // they stay below it, so they are found and removed with the rest of the installation.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    root = tmp + "/root";
    core = root + "/fgc/packages/1.11.6";
    write = tmp + "/write";
    results = tmp + "/results";
    port = FreePort();
    // The device gateway's too: the product's 8883 may be held by a demo or another suite.
    do devicePort = FreePort();
    while (devicePort == port);
    // The core package: its programs and the runtime directory functions see as /runtime.
    fs::create_directories(core + "/bin");
    fs::create_directories(core + "/runtime");
    fs::create_directories(root + "/certs");
    fs::create_directories(results);
    ::chmod(results.c_str(), 0777);
    makeCertificate();
    Config();
  }

  // Puts the system-components program where the core package keeps it.
  // A system function run in a container finds it in its own function directory, which is
  // mounted as /lumo: the container test's directory gets a copy too.
  void InstallSysparts(const std::string& program) {
    if (!fs::exists(program)) return;
    for (const char* dir : {"Sysparts", "zrn.zanth.lumo...function.FGCanary.1"}) {
      const std::string target = core + "/lumo/" + dir + "/sysparts";
      fs::create_directories(fs::path(target).parent_path());
      fs::copy_file(program, target, fs::copy_options::overwrite_existing);
      ::chmod(target.c_str(), 0755);
    }
  }
  ~Installation() {
    // Whatever still runs from this installation (a daemon, the functions a killed daemon left
    // behind) goes, and so do the cgroups of its containers.
    RemoveProcesses();
    // So are the mounts a killed daemon could not take down (removing below them would fail).
    std::istringstream mounts(ReadFile("/proc/self/mountinfo"));
    std::vector<std::string> points;
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream fields(line);
      std::string id, parent, dev, rootField, point;
      fields >> id >> parent >> dev >> rootField >> point;
      if (point.starts_with(tmp + "/")) points.push_back(point);
    }
    for (auto it = points.rbegin(); it != points.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    // Last, with the mounts gone: below them the clean-up would remove what they show.
    RemoveContainerLeftovers();
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // A configuration for a core without a reachable cloud; runtime holds extra "runtime" members
  // (JSON text without the braces).
  void Config(const std::string& runtime = R"("schedulingFrequency":50)") {
    WriteFile(root + "/config/config.json",
              std::string(R"({"coreThing":{"caPath":"root.ca.pem","certPath":"core.crt","keyPath":"core.key",)") +
                  R"("thingZrn":"zrn:zanth:ivrel:)" + kRegion + ":" + kAccount + R"(:thing/e2e-core",)" +
                  R"("ivrelHost":"e2e.ivrel.)" + kRegion + R"(.zanthcloud.com","fgHost":"fg.)" + kRegion +
                  R"(.zanthcloud.com","fgMqttPort":)" + std::to_string(devicePort) +
                  R"(},"runtime":{"cgroup":{"useSystemd":"no"})" + (runtime.empty() ? "" : ",") +
                  runtime + R"(},"system":{"tmpDirectory":")" + DeploymentTmp() + R"("},"writeDirectory":")" +
                  write + R"("})");
  }
  void RawConfig(const std::string& json) { WriteFile(root + "/config/config.json", json); }
  // Where the core's deployments download to (its "tmpDirectory"): inside the installation, never
  // the daemon's default below /tmp.
  std::string DeploymentTmp() const { return tmp + "/deployment-tmp"; }

  std::string GroupFile() const { return write + "/deployment/group/group.json"; }
  std::string FunctionRoot(const std::string& name) const {
    std::string dirName = FunctionZrn(name);
    for (auto& c : dirName)
      if (c == ':') c = '.';
    return write + "/deployment/lumo/" + dirName;
  }
  std::string RuntimeLog() const { return write + "/var/log/system/runtime.log"; }
  std::string UserLog(const std::string& name) const {
    return write + "/var/log/user/" + kRegion + "/" + kAccount + "/" + name + ".log";
  }

  // Writes the group file (a core, functions run as nobody, the given default isolation) and
  // puts each function's program in place.
  void Group(const std::vector<FunctionDef>& functions, const std::vector<SubscriptionDef>& subscriptions = {},
             int defaultIsolation = kNoContainer) {
    for (const auto& f : functions) InstallProgram(f.name, f.program);
    WriteFile(GroupFile(), GroupJson(functions, subscriptions, defaultIsolation), 0600);
  }

  // The group file's text: a core, functions run as nobody, the given default isolation.
  std::string GroupJson(const std::vector<FunctionDef>& functions, const std::vector<SubscriptionDef>& subscriptions = {},
                        int defaultIsolation = kNoContainer, const std::string& version = "e2e") const {
    std::string lumos;
    for (const auto& f : functions) {
      const std::string handler = fs::path(f.program).filename().string();
      std::string args, vars;
      for (const auto& a : f.args) args += (args.empty() ? "" : ",") + quote(a);
      for (const auto& [k, v] : f.variables) vars += (vars.empty() ? "" : ",") + quote(k) + ":" + quote(v);
      if (!lumos.empty()) lumos += ",";
      lumos += R"({"FunctionZrn":)" + quote(f.zrn.empty() ? FunctionZrn(f.name) : f.zrn) +
               R"(,"ArtifactZrn":"zrn:zanth:ferngate:)" + kRegion + ":" + kAccount +
               R"(:/ferngate/groups/e2e/deployments/)" + f.deployment + "/artifacts/lumo/" + f.name +
               R"(","DeploymentConfiguration":{"Priority":1,"Pinned":)" + (f.pinned ? "true" : "false") +
               R"(,"CodeSha256":)" + quote(f.codeSha256) + R"(,"CodeSize":)" + std::to_string(f.codeSize) +
               R"(,"Executable":"","ExecArgs":[)" + args + R"(],"Handler":)" + quote(handler) +
               R"(,"Runtime":"executable","EncodingType":"binary","MemorySize":)" + std::to_string(f.memoryKiB) +
               R"(,"Timeout":)" + std::to_string(f.timeoutSeconds) + R"(,"Environment":{"Variables":{)" + vars +
               R"(},"Execution":{"IsolationMode":)" + quote(isolationText(f.isolation)) +
               R"(}},"LifeCycle":{"InitializationTimeout":)" + std::to_string(f.initTimeoutMs) +
               R"(,"DestructionTimeout":2000}}})";
    }
    std::string subs;
    int id = 0;
    for (const auto& s : subscriptions) {
      if (!subs.empty()) subs += ",";
      subs += R"({"Id":"s)" + std::to_string(++id) + R"(","Source":)" + quote(s.source) + R"(,"Subject":)" +
              quote(s.subject) + R"(,"Target":)" + quote(s.target) + "}";
    }
    return std::string(R"({"Version":)") + quote(version) + R"(,"Cores":[{"ThingZrn":"zrn:zanth:ivrel:)" + kRegion + ":" + kAccount +
                  R"(:thing/e2e-core"}],"Devices":[],"GroupDefinitions":{)" +
                  R"("Lumos":{"DefaultConfig":{"Execution":{"IsolationMode":)" +
                  quote(isolationText(defaultIsolation)) + R"(,"RunAs":{"Uid":65534,"Gid":65534}}},)" +
                  R"("Content":[)" + lumos + R"(]},"Subscriptions":{"Content":[)" + subs + R"(]},)" +
                  R"("ShadowSync":{"Content":[)" + shadowSyncList() + R"(]},)" +
                  R"("Logging":{"Content":[)" +
                  R"({"Component":"FerngateSystem","Level":)" + quote(systemLogLevel) +
                  R"(,"Type":"FileSystem","Space":25600},)" +
                  R"({"Component":"Lumo","Level":"DEBUG","Type":"FileSystem","Space":25600}]}}})";
  }

  // A group file as given, and a program put in place as a function's executable.
  void RawGroup(const std::string& json) { WriteFile(GroupFile(), json, 0600); }
  void InstallProgram(const std::string& name, const std::string& program) {
    const std::string target = FunctionRoot(name) + "/" + fs::path(program).filename().string();
    fs::create_directories(FunctionRoot(name));
    fs::copy_file(program, target, fs::copy_options::overwrite_existing);
    ::chmod(target.c_str(), 0755);
  }

  // The pid and authorization header a probe function left at its start.
  struct ProbeId {
    pid_t pid = 0;
    std::string authorization;
  };
  // The running process of this installation's function, found by its environment (root reads
  // it in any namespace), and the token it was given. A function's own children share its
  // environment: the one whose parent is not of the same function is the function.
  std::optional<ProbeId> Probe(const std::string& name) const {
    const std::string want = "MY_FUNCTION_ZRN=" + FunctionZrn(name);
    const std::string tokenVar = "ZANTH_CONTAINER_AUTHORIZATION_TOKEN=";
    std::map<pid_t, std::string> found;  // pid -> token
    for (pid_t pid : DescendantsOf(::getpid())) {
      std::string token;
      bool match = false, ours = false;
      for (const auto& var : EnvironmentOf(pid)) {
        if (var == want) match = true;
        if (var == portVariable()) ours = true;
        if (var.starts_with(tokenVar)) token = var.substr(tokenVar.size());
      }
      if (match && ours && !token.empty()) found[pid] = token;
    }
    if (found.empty()) return std::nullopt;
    const auto parents = LiveProcessParents();
    for (const auto& [pid, token] : found) {
      auto parent = parents.find(pid);
      if (parent == parents.end() || !found.contains(parent->second)) return ProbeId{pid, token};
    }
    return ProbeId{found.begin()->first, found.begin()->second};
  }

  // The live processes of this installation below the calling process: its functions and their
  // children (FG_DAEMON_PORT names this installation's port) and whatever runs with this
  // installation's directory on its command line (its daemon, a daemon's child before it
  // becomes a function).
  std::vector<pid_t> Processes() const {
    std::vector<pid_t> out;
    for (pid_t pid : DescendantsOf(::getpid())) {
      const auto env = EnvironmentOf(pid);
      if (std::find(env.begin(), env.end(), portVariable()) != env.end() ||
          ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find(tmp + "/") != std::string::npos) {
        out.push_back(pid);
      }
    }
    return out;
  }

  // Kills every process of this installation (a killed container's init takes its namespace
  // with it), waits for them to end and removes the cgroups they were in. The daemons this
  // installation launched are left for their Daemon to reap; the orphans it adopted are reaped
  // here.
  void RemoveProcesses() {
    std::set<pid_t> killed;
    std::set<std::string> cgroups;
    WaitFor(
        [&] {
          const auto pids = Processes();
          for (pid_t pid : pids) {
            for (auto& dir : OwnCgroupsOf(pid)) cgroups.insert(std::move(dir));
            ::kill(pid, SIGKILL);
            killed.insert(pid);
          }
          return pids.empty();
        },
        10s);
    for (pid_t pid : killed) {
      if (daemons_.contains(pid)) continue;
      WaitFor([&] { return !ProcessRuns(pid); }, 5s);
      ::waitpid(pid, nullptr, WNOHANG);
    }
    // Deepest first; a cgroup empties once its last task has exited.
    for (auto it = cgroups.rbegin(); it != cgroups.rend(); ++it) {
      WaitFor([&] { return ::rmdir(it->c_str()) == 0 || errno == ENOENT; }, 5s);
    }
  }

  // The cgroup directories of this installation's containers, as the daemon's container state
  // lists them (a "cgroups" file per container below .../var/worker/container), whether or not
  // they still exist.
  std::vector<std::string> ContainerCgroups() const {
    std::vector<std::string> dirs;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(write, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& p = it->path();
      if (p.filename() != "cgroups" || p.parent_path().parent_path().filename() != "container") continue;
      std::istringstream in(ReadFile(p.string()));
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("/sys/fs/cgroup/")) dirs.push_back(line);
      }
    }
    return dirs;
  }

  // Called by Daemon::Launch: the pid of a daemon started on this installation, which only its
  // Daemon reaps.
  void NoteDaemon(pid_t pid) const { daemons_.insert(pid); }

  // The live process of this installation that runs the function of that ZRN (a system
  // function's process has no parent of the same function), or 0.
  pid_t FunctionProcess(const std::string& zrn) const {
    for (pid_t pid : Processes()) {
      for (const auto& var : EnvironmentOf(pid)) {
        if (var == "MY_FUNCTION_ZRN=" + zrn) return pid;
      }
    }
    return 0;
  }

  std::optional<ProbeId> WaitForProbe(const std::string& name, std::chrono::milliseconds limit = 30s) const {
    std::optional<ProbeId> id;
    WaitFor([&] { return (id = Probe(name)).has_value(); }, limit);
    return id;
  }
  // The payloads a recording probe printed, one a line, from its log file.
  std::string Messages(const std::string& name) const {
    std::istringstream in(ReadFile(UserLog(name)));
    std::string line, out;
    const std::string mark = "]-recorded: ";
    while (std::getline(in, line)) {
      if (auto at = line.find(mark); at != std::string::npos) out += line.substr(at + mark.size()) + "\n";
    }
    return out;
  }

  // The lines a system component logged as it gave up ("[FATAL]-..."), each after its log's
  // name, one a line; empty when none did. A test that waits in vain for a component quotes
  // them: "Failed to create an MQTT server." names the port the gateway could not listen on.
  std::string FatalLogLines() const {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(write + "/var/log/system", ec)) {
      std::istringstream in(ReadFile(e.path().string()));
      for (std::string line; std::getline(in, line);) {
        if (line.find("[FATAL]-") != std::string::npos) out += e.path().filename().string() + ": " + line + "\n";
      }
    }
    return out;
  }

  std::string tmp = dir_.path(), root, core, write, results;
  uint16_t port = 0;
  // The device gateway's port ("fgMqttPort"), which the connection manager listens on.
  uint16_t devicePort = 0;
  // The things whose shadows the group keeps in step with the cloud, by name.
  std::vector<std::string> shadowSync;
  // The level of the group's system log ("runtime" and the other system components).
  std::string systemLogLevel = "DEBUG";

 private:
  std::string portVariable() const { return "FG_DAEMON_PORT=" + std::to_string(port); }

  // A container whose processes ended with its daemon (a system component gives up once the
  // daemon has gone) is named by no process any more: only the daemon's container state still
  // names its cgroups. The daemon's own clean-up of an earlier run removes them, and only those
  // of this installation's core. Call it once no daemon of this installation runs.
  void RemoveContainerLeftovers() const {
    const auto dirs = ContainerCgroups();
    if (std::none_of(dirs.begin(), dirs.end(), [](const std::string& d) { return fs::exists(d); })) return;
    const auto run = fg::testing::RunProgram({kDaemonBinary, "-core-dir", core, "removeLeftovers"}, {}, 60s);
    if (run.status != 0) {
      std::fprintf(stderr, "the clean-up of %s's containers ended with status %d:\n%s\n", core.c_str(), run.status,
                   run.out.c_str());
    }
  }

  mutable std::set<pid_t> daemons_;

  std::string shadowSyncList() const {
    std::string out;
    for (const auto& thing : shadowSync) {
      out += (out.empty() ? "" : ",") + std::string(R"({"ThingZrn":"zrn:zanth:ivrel:)") + kRegion + ":" + kAccount +
             ":thing/" + thing + R"("})";
    }
    return out;
  }

  static std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  static std::string isolationText(int mode) { return mode == kContainer ? "FerngateContainer" : "NoContainer"; }

  void makeCertificate() {
    const std::string certs = root + "/certs";
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                            "-subj /CN=e2e-core -keyout '" + certs + "/core.key' -out '" + certs +
                            "/core.crt' >/dev/null 2>&1 && cp '" + certs + "/core.crt' '" + certs + "/root.ca.pem'";
    if (std::system(cmd.c_str()) != 0) {
      // Without the openssl program the files still exist, which is all the loader checks.
      WriteFile(certs + "/core.key", "key");
      WriteFile(certs + "/core.crt", "cert");
      WriteFile(certs + "/root.ca.pem", "ca");
    }
  }
};

// The daemon as a direct child of this process.
class Daemon {
 public:
  enum class Start { Ready, Failed, Exited, TimedOut };  // SIGUSR1, SIGUSR2, ended, nothing

  // Starts FG_BIN_DIR-style daemon binary with -core-dir, -port, -ferngatedPid (this process)
  // and the extra arguments; its standard error goes to a file.
  bool Launch(const std::string& binary, const Installation& inst, const std::vector<std::string>& extra,
              bool signalParent = true) {
    stderrPath_ = inst.tmp + "/daemon.stderr";
    std::vector<std::string> args = {binary, "-core-dir", inst.core, "-port", std::to_string(inst.port)};
    if (signalParent) args.push_back("-ferngatedPid=" + std::to_string(::getpid()));
    args.insert(args.end(), extra.begin(), extra.end());
    fg::testing::ChildOptions options;
    options.out = fg::testing::ChildOptions::Sink::Null;
    options.mergeErr = false;
    options.err = fg::testing::ChildOptions::Sink::File;
    options.errFile = stderrPath_;
    launched_ = std::chrono::steady_clock::now();
    try {
      child_.emplace(std::move(args), std::move(options));
    } catch (const std::exception&) {
      return false;
    }
    inst.NoteDaemon(child_->Pid());
    return true;
  }

  // Waits for SIGUSR1 or SIGUSR2 from the daemon, or its end.
  Start WaitForStart(std::chrono::milliseconds limit = 60s) {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGUSR1);
    sigaddset(&s, SIGUSR2);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      timespec slice{0, 20'000'000};
      siginfo_t info{};
      int sig = ::sigtimedwait(&s, &info, &slice);
      if (sig > 0 && info.si_pid == Pid()) {
        signalled_ = std::chrono::steady_clock::now();
        return sig == SIGUSR1 ? Start::Ready : Start::Failed;
      }
      if (Exited()) return Start::Exited;
    }
    return Start::TimedOut;
  }

  // True once the daemon has ended (its status is then kept).
  bool Exited() { return child_ && child_->Exited(); }

  // The exit status (128 + signal for a signal), or nothing when it runs on past the limit.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit = 60s) {
    return child_ ? child_->Wait(limit) : std::nullopt;
  }

  void Terminate() {
    if (child_) child_->Signal(SIGTERM);
  }
  void Kill() {
    if (child_) child_->Kill();
  }

  pid_t Pid() const { return child_ ? child_->Pid() : -1; }
  std::string Stderr() const { return ReadFile(stderrPath_); }
  std::chrono::nanoseconds StartUpTime() const { return signalled_ - launched_; }

 private:
  std::optional<fg::testing::ChildProgram> child_;  // killed and reaped when the object goes
  std::string stderrPath_;
  std::chrono::steady_clock::time_point launched_, signalled_;
};

}  // namespace fg::e2e
