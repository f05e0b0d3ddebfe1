#include "sysparts/dispatch.h"

#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

#include <fmt/core.h>

#include "components/credentialsproxy/entry.h"
#include "flags/flags.h"
#include "components/certmanager/entry.h"
#include "components/cloudspooler/cloudspooler.h"
#include "components/connmanager/connmanager.h"
#include "components/secretmanager/entry.h"
#include "components/streammanager/java_launcher.h"
#include "components/shadowsync/entry.h"
#include "components/shadowservice/entry.h"
#include "group/system/system_lumos.h"
#include "logging/logging.h"
#include "logging/pipe_appender.h"

namespace fg::sysparts {
namespace {

constexpr std::string_view kRunAsUsage = "which system component the executable will run as";

// The component runtimes are not part of this program yet: such a mode must fail loudly rather
// than pass for a component that started and stopped.
[[noreturn]] void notBuilt(const std::string& key) {
  const std::string line = logging::FormatLogBytes(logging::CreateLogRecord(
      logging::LogLevel::Fatal, fmt::format("system component {} is not built yet", key), true));
  std::fwrite(line.data(), 1, line.size(), stderr);
  logging::CallExitHook(1);
}

Entry notBuiltEntry(std::string key) {
  return [key = std::move(key)] { notBuilt(key); };
}

// The entry of a component this build holds; the table of built components decides which.
Entry entryOf(const std::string& key) {
  if (!group::system::ComponentBuilt(key)) return notBuiltEntry(key);
  if (key == "shadow") return components::shadowservice::Main;
  if (key == "credbroker") return components::credentialsproxy::Main;
  if (key == group::system::kStreamManagerRunAs) return components::streammanager::Main;
  if (key == "secretManager") return components::secretmanager::Main;
  if (key == "connectionManager") return components::connmanager::Main;
  if (key == "cloudSpooler") return components::cloudspooler::Main;
  if (key == "shadowSync") return components::shadowsync::Main;
  if (key == "deviceCertificateManager") return components::certmanager::Main;
  return notBuiltEntry(key);
}

}  // namespace

std::vector<Mode> Modes() {
  std::vector<Mode> modes;
  for (const auto& lumo : group::system::SystemLumos()) modes.push_back({lumo.Name, entryOf(lumo.Name)});
  modes.push_back({"canary", nullptr});
  const std::string stream(group::system::kStreamManagerRunAs);
  modes.push_back({stream, entryOf(stream)});
  return modes;
}

void PrepareComponentProcess(const char* argv0) {
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  (void)::signal(SIGPIPE, SIG_IGN);
  if (argv0 != nullptr && *argv0 != '\0') {
    const std::string_view path(argv0);
    const auto slash = path.rfind('/');
    const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    // PR_SET_NAME takes at most 15 bytes and cuts the rest.
    if (!name.empty()) (void)::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
  }
  // Before anything opens a file or socket, so none can take the place of a log descriptor the
  // process was started without.
  (void)logging::EnsureLogDescriptors();
}

void StdLog(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp);
  line.append(text);
  line.push_back('\n');
  // One write per line, so lines of concurrent writers never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int Main(int argc, const char* const* argv, const std::vector<Mode>& modes) {
  // The valid modes, for the usage and the refusals: one who tries the program by hand learns
  // them from its answers.
  std::string known;
  for (const Mode& mode : modes) known += (known.empty() ? "" : ", ") + mode.Key;
  const std::string knownText = " (one of: " + known + ")";

  flags::FlagSet set(argc > 0 ? argv[0] : "Sysparts", flags::ErrorHandling::ExitOnError);
  std::string runAs;
  set.StringVar(&runAs, "runAs", "", std::string(kRunAsUsage) + knownText);
  // With ExitOnError a bad command line or a help request has ended the process already.
  if (!set.Parse(argc, argv)) return 2;

  // The parser takes a repeated flag and keeps the last value; a second word naming a mode, even
  // one that is not a flag, is refused instead of silently picking one.
  int found = 0;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]).find("runAs") == std::string_view::npos) continue;
    if (++found < 2) continue;
    std::string list = "[";
    for (int j = 1; j < argc; ++j) {
      if (j > 1) list.push_back(' ');
      list.append(argv[j]);
    }
    list.push_back(']');
    StdLog("More than 1 mode is enabled" + list);
    return 1;
  }

  if (runAs.empty()) {
    StdLog("None of the system component is enabled" + knownText);
    return 1;
  }

  for (const Mode& mode : modes) {
    if (mode.Key != runAs) continue;
    if (mode.Run) mode.Run();
    return 0;
  }
  StdLog("invalid mode provided " + runAs + knownText);
  return 1;
}

}  // namespace fg::sysparts
