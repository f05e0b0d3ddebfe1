// The runtime daemon's entry: the command line, the hand-over to the function inits and the
// start-up checks that precede the runtime itself.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "clonebinary/clonebinary.h"
#include "commons/error.h"
#include "config/config.h"
#include "daemon/directories.h"
#include "dir/dir_library.h"
#include "flags/flags.h"
#include "group/config/system_lumos.h"
#include "version/version.h"
#include "worker/plain_process.h"

namespace {

// The process-wide values the command line gives.
struct DaemonFlags {
  int port = 8000;
  std::string coreDir;
  int ferngatedPid = 0;
  bool version = false;
  std::vector<std::string> args;  // what is left after the flags
};

void printVersion() {
  fmt::print("FGC version: {}-{}\n", fg::version::Version(), fg::version::Suffix);
  fmt::print("Target: {}\n", fg::version::Target);
  fmt::print("Architecture: {}\n", "arm");
  fmt::print("OS: {}\n", "linux");
  fmt::print("Build: {}\n", fg::version::Build());
  std::fflush(stdout);
}

// Defines and parses the flags; a bad command line ends the process (2, or 0 for help), and so
// does -version after printing the version block.
DaemonFlags initFlags(int argc, char** argv) {
  DaemonFlags f;
  fg::flags::FlagSet fs(argc > 0 && argv[0] ? argv[0] : "daemon");
  fs.IntVar(&f.port, "port", 8000,
            "port number of the ferngate daemon (overridden by optional value in config)");
  fs.StringVar(&f.coreDir, "core-dir", "",
               "absolute path of ferngate core package directory, which contains ferngate system "
               "components such as binary, runtime, etc.");
  // Each system function's flag writes straight into its table record, which every group
  // load reads.
  for (auto& lumo : fg::group::config::SystemLumos()) {
    fs.BoolVar(&lumo.Enabled, lumo.Name, true, "enable " + lumo.Description);
  }
  fs.IntVar(&f.ferngatedPid, "ferngatedPid", 0,
            "upon a successful post-start check, Daemon will send SIGUSR1 to the process id specified");
  fs.BoolVar(&f.version, "version", false, "FGC Version");

  auto rest = fs.Parse(argc, argv);
  // ExitOnError ends the process on a parse error, so a value is always here.
  if (rest) f.args = std::move(*rest);
  fg::version::SetCoreDir(f.coreDir);
  if (f.version) {
    printVersion();
    std::exit(0);
  }
  return f;
}

// The fatal path before any logger exists: the text on standard error (the launcher's crash
// log) and status 1.
[[noreturn]] void fatal(const std::string& text) {
  std::fflush(stdout);
  fmt::print(stderr, "{}\n", text);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  // Before anything else, and before any thread exists: run from a sealed in-memory copy.
  fg::clonebinary::ensureSelfCloned(argc, argv, envp);
  DaemonFlags flags = initFlags(argc, argv);

  if (!flags.args.empty() && flags.args[0] == "plainProcessInit") {
    // The init reads its arguments as argument 0 followed by everything after the flags.
    std::vector<char*> initArgs{argv[0]};
    for (auto& a : flags.args) initArgs.push_back(a.data());
    initArgs.push_back(nullptr);
    fg::worker::InitPlainProcess(static_cast<int>(initArgs.size() - 1), initArgs.data());
  }
  if (!flags.args.empty() && flags.args[0] == "containerInit") {
    fatal(fmt::format("{} is not available in this build", flags.args[0]));
  }

  if (flags.coreDir.empty()) fatal("Core Package Directory not set. Use -core-dir option");

  char resolved[PATH_MAX];
  if (::realpath(flags.coreDir.c_str(), resolved) == nullptr) {
    const int err = errno;
    fatal(fmt::format("Failed to resolve link for -core-dir: realpath {}: {}", flags.coreDir,
                      fg::Error::FromErrno(err).Message()));
  }
  flags.coreDir = resolved;
  fg::version::SetCoreDir(flags.coreDir);

  fg::config::SetCorePackageDir(flags.coreDir);
  fg::config::SetDaemonPortFlag(flags.port);
  if (auto st = fg::config::Load(); !st) fatal("runtime configuration error: " + st.error().Message());

  auto lib = std::make_shared<fg::dir::DirLibrary>(fg::dir::NewDirLibrary(flags.coreDir));
  lib->SetWriteDir(fg::config::WriteDirectory());
  fg::dir::SetProcessDirLibrary(lib);
  if (auto st = fg::daemon::setupDaemonDirectories(*lib); !st) fatal(st.error().Message());

  fatal("runtime start-up is not available in this build");
}
