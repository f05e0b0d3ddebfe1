#pragma once
// The daemon's configuration file, root/"config"/"config.json": read once at start-up by Load,
// which checks and defaults it into three records and the write directory, and hands the
// key-server section to the key server (see key_server.h). The start-up keeps the records in the
// daemon's context and hands them to the components that read them; nothing reads the file again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::config {

class KeyServerConfigurator;

// Values the implementation fixes for the device cloud's host names.
inline constexpr std::string_view kDeviceCloudDomain = "zanthcloud.com";
inline constexpr std::string_view kDeviceCloudWord = "ivrel";
// The second label of a host in the cloud's trust-services endpoint form; the region is then the
// fourth label instead of the third.
inline constexpr std::string_view kTrustServicesMarker = "tse";

inline constexpr int32_t kDefaultDaemonPort = 8000;
inline constexpr int32_t kMinPort = 1024;
inline constexpr int32_t kMaxPort = 65535;

// A "yes"/"no" switch written as JSON text in any case. Anything else, the empty text
// included, is refused when the file is read.
struct UseSystemd {
  bool value = false;
  bool Value() const { return value; }
};
struct AllowFunctionsToRunAsRoot {
  bool value = false;
  bool Value() const { return value; }
};
struct MountAllBlockDevices {
  bool value = false;
  bool Value() const { return value; }
};

// What the daemon does when system components fail: read from the texts "waitForDeployment"
// (or empty) and "exit", in any case.
using OnSystemComponentsFailure = int32_t;
inline constexpr OnSystemComponentsFailure kWaitForDeployment = 0;
inline constexpr OnSystemComponentsFailure kExit = 1;

// The core's identity and cloud connection as the rest of the daemon uses them.
struct ProcessedCoreThingConfig {
  std::string Region;
  std::string ThingZrn;
  std::string IvrelMQTTEndpoint;  // "host:port"
  std::string IvrelHTTPEndpoint;  // "host:port"
  int32_t FGMQTTPort = 0;
  std::string FGHTTPEndpoint;     // "host:port"
  int32_t FGDaemonPort = 0;
  int32_t FGMQTTKeepAlive = 0;    // seconds
  uint32_t FGMQTTMaxConnectionRetryInterval = 0;  // seconds, like the four below
  uint32_t FGMQTTConnectTimeout = 0;
  uint32_t FGMQTTPingTimeout = 0;
  uint32_t FGMQTTOperationTimeout = 0;
  uint32_t FGHTTPTimeout = 0;
  bool FIPSMode = false;
  std::string CoreClientId;

  bool operator==(const ProcessedCoreThingConfig&) const = default;
};

// "system": host-side options, taken as written.
struct SystemConfig {
  std::string TmpDirectory;        // "tmpDirectory"; empty means the deployment's own default
  uint32_t ShadowSyncTimeout = 0;  // "shadowSyncTimeout", seconds
  bool UseOverlayWithTmpfs = false;
  bool DisablePivotRoot = false;

  bool operator==(const SystemConfig&) const = default;
};

// "runtime"."cgroup".
struct Cgroup {
  std::optional<config::UseSystemd> UseSystemd;  // required by Load
  std::optional<std::string> MountPoint;         // absolute when given
};

// "runtime": integer keys are optional so that a default can be told from a given value; after
// a successful Load every one of them is set.
struct Runtime {
  std::optional<int32_t> MaxWorkItemCount;
  std::optional<int32_t> SchedulingFrequency;  // milliseconds
  std::optional<int32_t> MaxConcurrentLimit;
  std::optional<int32_t> LruSize;
  config::Cgroup Cgroup;
  std::optional<int32_t> PostStartHealthCheckTimeout;  // milliseconds
  config::AllowFunctionsToRunAsRoot AllowFunctionsToRunAsRoot;
  config::OnSystemComponentsFailure OnSystemComponentsFailure = kWaitForDeployment;
  std::optional<int32_t> SystemComponentAuthTimeout;  // milliseconds
  config::MountAllBlockDevices MountAllBlockDevices;
};

// An interval below its minimum. Its error carries the tag kInvalidIntervalErrorKind with the
// interval's name as payload.
inline constexpr ErrorKind kInvalidIntervalErrorKind{"InvalidIntervalError"};
struct InvalidIntervalError {
  std::string IntervalName;
  uint64_t ProvidedValue = 0;
  uint64_t MinimumAllowedValue = 0;

  std::string Text() const;
  Error ToError() const;
};

// What Load makes of the file.
struct Config {
  ProcessedCoreThingConfig coreThing;
  SystemConfig system;
  Runtime runtime;
  // The accepted "writeDirectory", or the root's "fgc" directory when the file gives none.
  std::string writeDirectory;
};

// Reads root/"config"/"config.json" below the resolved -core-dir corePackageDir and makes the
// records; portFlag (the -port flag) is the daemon port when the file gives none. The key
// server's record goes to keyServer on the way. The first fault ends it and is returned.
Result<Config> Load(const std::string& corePackageDir, int32_t portFlag, KeyServerConfigurator& keyServer);

// Logs the three records at DEBUG on the "runtime" logger.
void PrintConfig(const Config& config);

}  // namespace fg::config
