#pragma once
// A throw-away installation for running the launcher as an operator would: a root with
// config/config.json, a core package directory three levels below it holding a copy of the
// launcher and bin/daemon (the stand-in daemon), a write directory and a pid file directory.
// Everything runs as real processes; the stand-in takes its orders from standin.conf.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferngated/process.h"

namespace fg::ferngated::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Polls a condition until it holds or the time is up.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A loopback port free at the time of asking.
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

// Whether something accepts TCP connections on the loopback port.
inline bool Listening(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline bool Running(pid_t pid) {
  auto st = ExamineProc(pid);
  return st && *st == ProcState::Running;
}

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOpts {
  std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
  std::optional<uid_t> uid;                // run as this user (and its group)
  std::optional<mode_t> umask;
  std::chrono::milliseconds timeout = 60s;
};

// The record the stand-in writes: every "key=value" line; repeated keys (arg, env) in order.
struct Record {
  std::multimap<std::string, std::string> values;
  std::string One(const std::string& k) const {
    auto it = values.find(k);
    return it == values.end() ? std::string() : it->second;
  }
  std::vector<std::string> All(const std::string& k) const {
    std::vector<std::string> out;
    auto [b, e] = values.equal_range(k);
    for (auto it = b; it != e; ++it) out.push_back(it->second);
    return out;
  }
};

class Installation {
 public:
  // launcher: the binary copied in as the core package's ferngated.
  explicit Installation(const std::string& launcher = FG_QUICK_LAUNCHER) {
    // Daemons outlive the launcher that started them; as their reaper the test can end them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    char tmpl[] = "/tmp/fg-launcher-XXXXXX";
    tmp = mkdtemp(tmpl);
    ::chmod(tmp.c_str(), 0755);
    root = tmp + "/root";
    core = root + "/fgc/packages/1.11.6";
    write = tmp + "/write";
    run = tmp + "/run";
    crashLog = write + "/var/log/crash.log";
    pidFile = run + "/ferngated.pid";
    record = tmp + "/record";
    launcherPath = core + "/ferngated";
    fs::create_directories(core + "/bin");
    fs::copy_file(launcher, launcherPath);
    // A copy, not a link: the build folder may be closed to the other users some tests run as.
    fs::copy_file(FG_STANDIN_DAEMON, core + "/bin/daemon");
    Config(R"({"writeDirectory":")" + write + R"(","pidFileDirectory":")" + run + R"("})");
    Standin({});
  }

  ~Installation() {
    // End whatever daemon of this installation still runs, by pid, then reap every child.
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = static_cast<pid_t>(std::stol(name));
      auto args = ReadCmdline(pid);
      if (args && CmdlineNamesCoreDir(*args, core)) ::kill(pid, SIGKILL);
    }
    WaitFor([] {
      int st;
      pid_t p;
      while ((p = ::waitpid(-1, &st, WNOHANG)) > 0) {
      }
      return p < 0;  // ECHILD: nothing left
    }, 5s);
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }

  void Config(const std::string& json) { WriteFile(root + "/config/config.json", json); }

  // The stand-in's orders; a record of its start is always asked for.
  void Standin(std::map<std::string, std::string> conf) {
    conf.emplace("record", record);
    std::string text;
    for (const auto& [k, v] : conf) text += k + "=" + v + "\n";
    WriteFile(core + "/standin.conf", text);
    std::error_code ec;
    fs::remove(record, ec);
    fs::remove(record + ".terms", ec);
  }

  Record ReadRecord() const {
    Record r;
    std::istringstream in(ReadFile(record));
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) r.values.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return r;
  }
  bool HasRecord() const { return fs::exists(record); }
  pid_t RecordedPid() const { return static_cast<pid_t>(std::stol(ReadRecord().One("pid"))); }
  int TermsReceived() const {
    std::istringstream in(ReadFile(record + ".terms"));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) ++n;
    return n;
  }

  std::optional<pid_t> PidInFile() const {
    if (!fs::exists(pidFile)) return std::nullopt;
    return static_cast<pid_t>(std::stol(ReadFile(pidFile)));
  }

  // Runs the launcher with the given arguments (the program name is added).
  RunResult Run(std::vector<std::string> args, const RunOpts& opts = {}) const {
    args.insert(args.begin(), launcherPath);
    return Exec(args, opts);
  }

  // Runs the launcher in a private mount namespace whose two link-protection settings read
  // the given texts (files bound over them); the host's settings stay as they are.
  RunResult RunWithLinkSettings(const std::string& hard, const std::string& sym, std::vector<std::string> args,
                                const RunOpts& opts = {}) const {
    WriteFile(tmp + "/protected_hardlinks", hard);
    WriteFile(tmp + "/protected_symlinks", sym);
    std::vector<std::string> cmd = {
        "/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
        "mount --bind \"$1\" /proc/sys/fs/protected_hardlinks && "
        "mount --bind \"$2\" /proc/sys/fs/protected_symlinks && shift 2 && exec \"$@\"",
        "sh", tmp + "/protected_hardlinks", tmp + "/protected_symlinks", launcherPath};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return Exec(cmd, opts);
  }

  // Both settings on, as on a host fit for production.
  RunResult RunSecure(std::vector<std::string> args, const RunOpts& opts = {}) const {
    return RunWithLinkSettings("1\n", "1\n", std::move(args), opts);
  }

  RunResult Exec(const std::vector<std::string>& cmd, const RunOpts& opts) const {
    const std::string outPath = tmp + "/stdout", errPath = tmp + "/stderr";
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : opts.env) env[k] = v;
    std::vector<std::string> envStore;
    for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = ::fork();
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::dup2(outFd, 1);
      ::dup2(errFd, 2);
      if (opts.umask) ::umask(*opts.umask);
      if (opts.uid) {
        ::setgroups(0, nullptr);
        if (::setgid(*opts.uid) != 0 || ::setuid(*opts.uid) != 0) ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(outFd);
    ::close(errFd);
    RunResult r;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    struct pollfd p {pidfd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(opts.timeout.count())) != 1) {
      ADD_FAILURE() << "launcher still running after " << opts.timeout.count() << " ms; killed";
      ::kill(pid, SIGKILL);
    }
    ::close(pidfd);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
  }

  std::string tmp, root, core, write, run, crashLog, pidFile, record, launcherPath;
};

inline std::string Describe(const RunResult& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout:\n" + r.out + "\n--- stderr:\n" + r.err;
}

}  // namespace fg::ferngated::testing
