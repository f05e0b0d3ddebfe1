#pragma once
// A throw-away installation for running the launcher as an operator would: a root with
// config/config.json, a core package directory three levels below it holding a copy of the
// launcher and bin/daemon (the stand-in daemon), a write directory and a pid file directory.
// Everything runs as real processes; the stand-in takes its orders from standin.conf.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferngated/process.h"
#include "support/child_program.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace fg::ferngated::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using fg::testing::FreePort;
using fg::testing::Listening;
using fg::testing::ReadFile;
using fg::testing::WriteFile;

// Polls a condition until it holds or the time is up.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 10s) {
  return fg::testing::WaitUntil(cond, limit);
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
  // Function users and the launcher's own user switches must reach what lies below.
  const fg::testing::TempDir dir_{"fg-launcher", {.mode = 0755}};

 public:
  // launcher: the binary copied in as the core package's ferngated.
  explicit Installation(const std::string& launcher = FG_QUICK_LAUNCHER) {
    // Daemons outlive the launcher that started them; as their reaper the test can end them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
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
  }

  // A configuration that names no "system" gets a deployment folder below the installation, so
  // that a daemon it starts never makes the default one below /tmp.
  void Config(std::string json) {
    if (json.starts_with("{") && json.find("\"system\"") == std::string::npos)
      json.insert(1, R"("system":{"tmpDirectory":")" + tmp + R"(/deployment-tmp"},)");
    WriteFile(root + "/config/config.json", json);
  }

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
  // The stand-in may still be starting (a busy machine): wait for its record, which it writes
  // whole under another name first. A record that never comes fails the test with its reason.
  pid_t RecordedPid() const {
    if (!WaitFor([&] { return HasRecord(); }, 30s))
      throw std::runtime_error("the stand-in daemon wrote no record of its start within 30 s");
    return static_cast<pid_t>(std::stol(ReadRecord().One("pid")));
  }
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
    return Exec(LinkSettingsCommand(hard, sym, std::move(args)), opts);
  }

  // Both settings on, as on a host fit for production.
  RunResult RunSecure(std::vector<std::string> args, const RunOpts& opts = {}) const {
    return RunWithLinkSettings("1\n", "1\n", std::move(args), opts);
  }

  // The command RunWithLinkSettings runs; the launcher keeps the pid it starts with.
  std::vector<std::string> LinkSettingsCommand(const std::string& hard, const std::string& sym,
                                               const std::vector<std::string>& args) const {
    WriteFile(tmp + "/protected_hardlinks", hard);
    WriteFile(tmp + "/protected_symlinks", sym);
    std::vector<std::string> cmd = {
        "/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
        "mount --bind \"$1\" /proc/sys/fs/protected_hardlinks && "
        "mount --bind \"$2\" /proc/sys/fs/protected_symlinks && shift 2 && exec \"$@\"",
        "sh", tmp + "/protected_hardlinks", tmp + "/protected_symlinks", launcherPath};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
  }

  // The command that runs the launcher in a private mount namespace where dir is a small tmpfs
  // filled to its last byte, with the given directories made on it first. The mount goes with
  // the namespace, once its last process has ended.
  std::vector<std::string> FullDiskCommand(const std::string& dir, const std::vector<std::string>& dirs,
                                           const std::vector<std::string>& args) const {
    fs::create_directories(dir);
    std::vector<std::string> cmd = {
        "/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
        "mount -t tmpfs -o size=256k,mode=0755 fg-full \"$1\" && cd \"$1\" && shift && "
        "while [ \"$1\" != -- ]; do mkdir -p \"$1\" && shift || exit 99; done && shift && "
        "{ cat /dev/zero >fill 2>/dev/null; [ \"$(stat -f -c %a .)\" = 0 ] || exit 98; } && exec \"$@\"",
        "sh", dir};
    cmd.insert(cmd.end(), dirs.begin(), dirs.end());
    cmd.push_back("--");
    cmd.push_back(launcherPath);
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
  }

  RunResult Exec(const std::vector<std::string>& cmd, const RunOpts& opts) const {
    // Into files, not pipes: a daemon the launcher leaves running may hold on to them.
    fg::testing::ChildOptions o;
    o.env = opts.env;
    o.uid = opts.uid;
    o.umask = opts.umask;
    o.out = o.err = fg::testing::ChildOptions::Sink::File;
    o.mergeErr = false;
    o.outFile = tmp + "/stdout";
    o.errFile = tmp + "/stderr";
    const auto ran = fg::testing::RunProgram(cmd, o, opts.timeout);
    if (ran.timedOut) ADD_FAILURE() << "launcher still running after " << opts.timeout.count() << " ms; killed";
    return RunResult{ran.status, ReadFile(o.outFile), ReadFile(o.errFile)};
  }

  std::string tmp = dir_.path(), root, core, write, run, crashLog, pidFile, record, launcherPath;
};

inline std::string Describe(const RunResult& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout:\n" + r.out + "\n--- stderr:\n" + r.err;
}

}  // namespace fg::ferngated::testing
