#pragma once
// The one context the daemon's core is assembled from: the configuration records as Load left
// them, the directory library, the clock, the reaper, the platform modules, and what later
// subsystems hand in (the device certificate's fingerprint, the appenders of function log groups,
// telemetry, the daemon's own environment). The assembly (core.cpp) fills every component's
// dependency record from it; nothing below the assembly sees the context itself.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/clock.h"
#include "commons/error.h"
#include "config/config.h"
#include "platform/platform.h"
#include "worker/factory.h"
#include "worker/log_pipes.h"
#include "worker/supervisor.h"

namespace fg::dir {
class DirLibrary;
}
namespace fg::process {
class Reaper;
}
namespace fg::httpclient {
class HttpClient;
}
namespace fg::httproutes {
class HttpHandler;
}

namespace fg::daemon {

struct CoreContext {
  // The configuration records, as Load made them.
  config::ProcessedCoreThingConfig coreThing;
  config::SystemConfig system;
  config::Runtime runtime;
  // The directory library over the core package and write directories.
  std::shared_ptr<const dir::DirLibrary> dirs;
  // Measures time and schedules timers for every component. Must outlive the core.
  commons::Clock* clock = &commons::RealClock();
  // Collects the exits of every child of the daemon; started before the core is built.
  std::shared_ptr<process::Reaper> reaper;
  platform::Modules platform;

  // The fingerprint of the device certificate the registry identifies the core by (the key
  // server's).
  std::function<Result<std::string>()> certFingerprint;
  // The HTTP clients of the cloud services: one presenting the core's certificate, one plain.
  std::shared_ptr<const httpclient::HttpClient> cloudHttpClient;
  std::shared_ptr<const httpclient::HttpClient> plainHttpClient;
  // The handler of the remote-crypto routes; empty: the stand-in that holds no principal.
  std::shared_ptr<httproutes::HttpHandler> remoteCryptoHandler;
  // Makes the appender of a function's log group; without it function logs cannot be set up.
  worker::Nearlog::AppenderMaker functionLogAppender;
  // Telemetry of the functions: events sent for a worker or a work item, and the lines of a
  // function's ERROR pipe that are telemetry. Empty: nothing is sent or recognised.
  worker::TelemetrySender sendTelemetryEvent;
  worker::LogTelemetry logTelemetry;
  // Reads a variable of the daemon's own environment (the proxy settings handed to functions);
  // empty: the process environment.
  worker::EnvLookup daemonEnvLookup;
};

// The start-up's configuration step: loads the configuration file below the core package
// directory with the -port flag, handing the key server its record through keyServer, and makes
// the directory library over the core package and write directories. The members that later
// subsystems provide stay empty, the reaper too. The error is Load's.
Result<CoreContext> LoadCoreContext(const std::string& corePackageDir, int32_t portFlag,
                                    config::KeyServerConfigurator& keyServer);

}  // namespace fg::daemon
