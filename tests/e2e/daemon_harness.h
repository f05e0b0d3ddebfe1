#pragma once
// A throw-away installation for running the real daemon: a root in a temporary directory with
// config/config.json and certs/ (a self-signed certificate made with the openssl program), the
// core package directory three levels below it, a write directory, a group file, the functions'
// programs in their deployment directories, and a "results" directory every user may write.
// The daemon is started as a direct child of the calling process, which passes its own pid as
// -ferngatedPid and waits for the start-up signal. No gtest here: the benchmark uses it too.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fg::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kRegion = "eu-north-1";
inline constexpr const char* kAccount = "123456789012";
inline constexpr uint32_t kNobody = 65534;
inline constexpr int kNoContainer = 1;
inline constexpr int kContainer = 2;

// The system functions' flags, every one of them off: these tests run user functions only.
inline const std::vector<std::string> kSystemFunctionsOff = {
    "-connectionManager=false", "-cloudSpooler=false", "-shadow=false",         "-shadowSync=false",
    "-credbroker=false",        "-deviceCertificateManager=false", "-secretManager=false"};

inline std::string FunctionZrn(const std::string& name) {
  return std::string("zrn:zanth:lumo:") + kRegion + ":" + kAccount + ":function:" + name + ":1";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// Polls a condition until it holds or the time is up.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A loopback port nobody listens on at the moment of asking.
inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Alive and not a zombie.
inline bool ProcessRuns(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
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
};

struct SubscriptionDef {
  std::string source, subject, target;  // ZRNs, or "cloud"
};

class Installation {
 public:
  Installation() {
    // Not below /tmp: a container function has a private /tmp and could not reach the results.
    char tmpl[] = "/var/tmp/fg-e2e-XXXXXX";
    tmp = ::mkdtemp(tmpl);
    ::chmod(tmp.c_str(), 0755);
    root = tmp + "/root";
    core = root + "/fgc/packages/1.11.6";
    write = tmp + "/write";
    results = tmp + "/results";
    port = FreePort();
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
    // Whatever still runs from this installation (functions a killed daemon left behind) goes.
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = ReadFile("/proc/" + name + "/cmdline");
      if (cmdline.find(tmp + "/") != std::string::npos) ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
    }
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
    std::error_code ec;
    fs::remove_all(tmp, ec);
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
                  R"(.zanthcloud.com"},"runtime":{"cgroup":{"useSystemd":"no"})" + (runtime.empty() ? "" : ",") +
                  runtime + R"(},"writeDirectory":")" + write + R"("})");
  }
  void RawConfig(const std::string& json) { WriteFile(root + "/config/config.json", json); }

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
    std::string lumos;
    for (const auto& f : functions) {
      const std::string handler = fs::path(f.program).filename().string();
      InstallProgram(f.name, f.program);
      std::string args, vars;
      for (const auto& a : f.args) args += (args.empty() ? "" : ",") + quote(a);
      for (const auto& [k, v] : f.variables) vars += (vars.empty() ? "" : ",") + quote(k) + ":" + quote(v);
      if (!lumos.empty()) lumos += ",";
      lumos += R"({"FunctionZrn":)" + quote(FunctionZrn(f.name)) +
               R"(,"ArtifactZrn":"zrn:zanth:ferngate:)" + kRegion + ":" + kAccount +
               R"(:/ferngate/groups/e2e/deployments/d1/artifacts/lumo/)" + f.name +
               R"(","DeploymentConfiguration":{"Priority":1,"Pinned":)" + (f.pinned ? "true" : "false") +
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
    WriteFile(GroupFile(),
              std::string(R"({"Version":"e2e","Cores":[{"ThingZrn":"zrn:zanth:ivrel:)") + kRegion + ":" + kAccount +
                  R"(:thing/e2e-core"}],"Devices":[],"GroupDefinitions":{)" +
                  R"("Lumos":{"DefaultConfig":{"Execution":{"IsolationMode":)" +
                  quote(isolationText(defaultIsolation)) + R"(,"RunAs":{"Uid":65534,"Gid":65534}}},)" +
                  R"("Content":[)" + lumos + R"(]},"Subscriptions":{"Content":[)" + subs + R"(]},)" +
                  R"("Logging":{"Content":[)" +
                  R"({"Component":"FerngateSystem","Level":"DEBUG","Type":"FileSystem","Space":25600},)" +
                  R"({"Component":"Lumo","Level":"DEBUG","Type":"FileSystem","Space":25600}]}}})",
              0600);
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
  // The running process of the function, found by its environment (root reads it in any
  // namespace), and the token it was given.
  std::optional<ProbeId> Probe(const std::string& name) const {
    const std::string want = "MY_FUNCTION_ZRN=" + FunctionZrn(name);
    const std::string tokenVar = "ZANTH_CONTAINER_AUTHORIZATION_TOKEN=";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::istringstream env(ReadFile("/proc/" + pid + "/environ"));
      std::string var, token;
      bool match = false;
      while (std::getline(env, var, '\0')) {
        if (var == want) match = true;
        if (var.starts_with(tokenVar)) token = var.substr(tokenVar.size());
      }
      if (match && !token.empty()) return ProbeId{static_cast<pid_t>(std::stol(pid)), token};
    }
    return std::nullopt;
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

  std::string tmp, root, core, write, results;
  uint16_t port = 0;

 private:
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

  ~Daemon() { Kill(); }

  // Starts FG_BIN_DIR-style daemon binary with -core-dir, -port, -ferngatedPid (this process)
  // and the extra arguments; its standard error goes to a file.
  bool Launch(const std::string& binary, const Installation& inst, const std::vector<std::string>& extra,
              bool signalParent = true) {
    stderrPath_ = inst.tmp + "/daemon.stderr";
    std::vector<std::string> args = {binary, "-core-dir", inst.core, "-port", std::to_string(inst.port)};
    if (signalParent) args.push_back("-ferngatedPid=" + std::to_string(::getpid()));
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    launched_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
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
      if (sig > 0 && info.si_pid == pid_) {
        signalled_ = std::chrono::steady_clock::now();
        return sig == SIGUSR1 ? Start::Ready : Start::Failed;
      }
      if (Exited()) return Start::Exited;
    }
    return Start::TimedOut;
  }

  // True once the daemon has ended (its status is then kept).
  bool Exited() {
    if (status_) return true;
    int st = 0;
    if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return true;
    }
    return false;
  }

  // The exit status (128 + signal for a signal), or nothing when it runs on past the limit.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit = 60s) {
    WaitFor([&] { return Exited(); }, limit);
    return status_;
  }

  void Terminate() {
    if (pid_ > 0 && !Exited()) ::kill(pid_, SIGTERM);
  }
  void Kill() {
    if (pid_ > 0 && !Exited()) {
      ::kill(pid_, SIGKILL);
      WaitForExit(10s);
    }
  }

  pid_t Pid() const { return pid_; }
  std::string Stderr() const { return ReadFile(stderrPath_); }
  std::chrono::nanoseconds StartUpTime() const { return signalled_ - launched_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stderrPath_;
  std::chrono::steady_clock::time_point launched_, signalled_;
};

}  // namespace fg::e2e
