#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "commons/file.h"
#include "commons/json.h"
#include "config/key_server.h"
#include "config/paths.h"
#include "config/print_json.h"
#include "dir/path.h"
#include "logging/logging.h"

namespace fg::config {

namespace {

using commons::JsonValue;
using dir::JoinPath;
namespace lg = fg::logging;

constexpr int32_t kDefaultIvrelMqttPort = 8883;
constexpr int32_t kDefaultIvrelHttpPort = 8443;
constexpr int32_t kDefaultFGMqttPort = 8883;
constexpr int32_t kDefaultFGHttpPort = 8443;

constexpr int32_t kDefaultKeepAlive = 600;
constexpr int32_t kMinKeepAlive = 30;
constexpr int32_t kMaxKeepAlive = 1200;

constexpr uint32_t kDefaultMaxConnectionRetryInterval = 60;
constexpr uint32_t kMinMaxConnectionRetryInterval = 10;
constexpr uint32_t kDefaultConnectTimeout = 30;
constexpr uint32_t kMinConnectTimeout = 10;
constexpr uint32_t kDefaultPingTimeout = 30;
constexpr uint32_t kMinPingTimeout = 10;
constexpr uint32_t kDefaultOperationTimeout = 5;
constexpr uint32_t kMinOperationTimeout = 5;
constexpr uint32_t kDefaultHttpTimeout = 60;
constexpr uint32_t kMinHttpTimeout = 10;
constexpr uint32_t kMaxHttpTimeout = 3600;

constexpr int32_t kDefaultMaxWorkItemCount = 1024;
constexpr int32_t kDefaultSchedulingFrequency = 1000;
constexpr int32_t kDefaultMaxConcurrentLimit = 25;
constexpr int32_t kDefaultLruSize = 25;
constexpr int32_t kDefaultPostStartHealthCheckTimeout = 60000;
constexpr int32_t kDefaultSystemComponentAuthTimeout = 5000;
constexpr int32_t kMinSystemComponentAuthTimeout = 500;
constexpr int32_t kMaxSystemComponentAuthTimeout = 5000;

// ---- process-wide state -------------------------------------------------------------------

struct State {
  ProcessedCoreThingConfig coreThing;
  SystemConfig system;
  Runtime runtime;
  std::string writeDirectory;
  std::string corePackageDir;
  int32_t portFlag = kDefaultDaemonPort;
};

State& state() {
  static State* s = new State;
  return *s;
}

// ---- the file as written --------------------------------------------------------------------

struct coreThingFile {
  std::string CaPath;
  std::string CertPath;
  std::string KeyPath;
  std::string ThingZrn;
  std::string IvrelHost;
  std::optional<int32_t> IvrelMqttPort;
  std::optional<int32_t> IvrelHttpPort;
  std::string FGHost;
  std::optional<int32_t> FGMqttPort;
  std::optional<int32_t> FGHttpPort;
  std::optional<int32_t> FGDaemonPort;
  std::optional<int32_t> KeepAlive;
  std::optional<uint32_t> MqttMaxConnectionRetryInterval;
  std::optional<uint32_t> MqttConnectTimeout;
  std::optional<uint32_t> MqttPingTimeout;
  std::optional<uint32_t> MqttOperationTimeout;
  std::optional<uint32_t> HttpTimeout;
  bool FipsMode = false;
  std::string CoreClientId;
};

struct fileConfig {
  coreThingFile coreThing;
  SystemConfig system;
  Runtime runtime;
  std::string writeDirectory;
  bool hasCrypto = false;
};

template <class T>
Status read(const JsonValue& obj, std::string_view key, T& out) {
  auto r = obj.Get(key).As<T>();
  if (!r) return Fail(r.error());
  out = std::move(*r);
  return Ok();
}

template <class T>
Status read(const JsonValue& obj, std::string_view key, std::optional<T>& out) {
  auto r = obj.Get(key).AsOptional<T>();
  if (!r) return Fail(r.error());
  out = std::move(*r);
  return Ok();
}

std::string asciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A "yes"/"no" text switch; nullopt when absent or null.
Result<std::optional<bool>> readYesNo(const JsonValue& obj, std::string_view key) {
  auto text = obj.Get(key).AsOptional<std::string>();
  if (!text) return Fail(text.error());
  if (!*text) return std::optional<bool>();
  const std::string v = asciiLower(**text);
  if (v == "yes") return std::optional<bool>(true);
  if (v == "no") return std::optional<bool>(false);
  return Failf("{} [{}] is invalid, please use \"yes\" or \"no\"", key, v);
}

Status readCoreThing(const JsonValue& v, coreThingFile& c) {
  Status st;
  if (!(st = read(v, "caPath", c.CaPath))) return st;
  if (!(st = read(v, "certPath", c.CertPath))) return st;
  if (!(st = read(v, "keyPath", c.KeyPath))) return st;
  if (!(st = read(v, "thingZrn", c.ThingZrn))) return st;
  if (!(st = read(v, "ivrelHost", c.IvrelHost))) return st;
  if (!(st = read(v, "ivrelMqttPort", c.IvrelMqttPort))) return st;
  if (!(st = read(v, "ivrelHttpPort", c.IvrelHttpPort))) return st;
  if (!(st = read(v, "fgHost", c.FGHost))) return st;
  if (!(st = read(v, "fgMqttPort", c.FGMqttPort))) return st;
  if (!(st = read(v, "fgHttpPort", c.FGHttpPort))) return st;
  if (!(st = read(v, "fgDaemonPort", c.FGDaemonPort))) return st;
  if (!(st = read(v, "keepAlive", c.KeepAlive))) return st;
  if (!(st = read(v, "mqttMaxConnectionRetryInterval", c.MqttMaxConnectionRetryInterval))) return st;
  if (!(st = read(v, "mqttConnectTimeout", c.MqttConnectTimeout))) return st;
  if (!(st = read(v, "mqttPingTimeout", c.MqttPingTimeout))) return st;
  if (!(st = read(v, "mqttOperationTimeout", c.MqttOperationTimeout))) return st;
  if (!(st = read(v, "httpTimeout", c.HttpTimeout))) return st;
  if (!(st = read(v, "fipsMode", c.FipsMode))) return st;
  if (!(st = read(v, "coreClientId", c.CoreClientId))) return st;
  // "networkProxy" belongs to the launcher; the daemon does not read it.
  return Ok();
}

Status readSystem(const JsonValue& v, SystemConfig& s) {
  Status st;
  if (!(st = read(v, "tmpDirectory", s.TmpDirectory))) return st;
  if (!(st = read(v, "shadowSyncTimeout", s.ShadowSyncTimeout))) return st;
  if (!(st = read(v, "useOverlayWithTmpfs", s.UseOverlayWithTmpfs))) return st;
  if (!(st = read(v, "disablePivotRoot", s.DisablePivotRoot))) return st;
  return Ok();
}

Status readRuntime(const JsonValue& v, Runtime& r) {
  Status st;
  if (!(st = read(v, "maxWorkItemCount", r.MaxWorkItemCount))) return st;
  if (!(st = read(v, "schedulingFrequency", r.SchedulingFrequency))) return st;
  if (!(st = read(v, "maxConcurrentLimit", r.MaxConcurrentLimit))) return st;
  if (!(st = read(v, "lruSize", r.LruSize))) return st;

  const JsonValue cg = v.Get("cgroup");
  auto useSystemd = readYesNo(cg, "useSystemd");
  if (!useSystemd) return Fail(useSystemd.error());
  if (*useSystemd) r.Cgroup.UseSystemd = config::UseSystemd{**useSystemd};
  if (!(st = read(cg, "mountPoint", r.Cgroup.MountPoint))) return st;

  if (!(st = read(v, "postStartHealthCheckTimeout", r.PostStartHealthCheckTimeout))) return st;

  auto allowRoot = readYesNo(v, "allowFunctionsToRunAsRoot");
  if (!allowRoot) return Fail(allowRoot.error());
  r.AllowFunctionsToRunAsRoot.value = allowRoot->value_or(false);

  auto onFailure = v.Get("onSystemComponentsFailure").As<std::string>();
  if (!onFailure) return Fail(onFailure.error());
  const std::string policy = asciiLower(*onFailure);
  if (policy.empty() || policy == "waitfordeployment") {
    r.OnSystemComponentsFailure = kWaitForDeployment;
  } else if (policy == "exit") {
    r.OnSystemComponentsFailure = kExit;
  } else {
    return Failf("onSystemComponentsFailure [{}] is invalid, please use \"exit\" or \"waitForDeployment\"", policy);
  }

  if (!(st = read(v, "systemComponentAuthTimeout", r.SystemComponentAuthTimeout))) return st;

  auto mountAll = readYesNo(v, "mountAllBlockDevices");
  if (!mountAll) return Fail(mountAll.error());
  r.MountAllBlockDevices.value = mountAll->value_or(false);
  return Ok();
}

// Reads the whole document the way a decoder into the records would: every type fault and every
// refused switch text makes the file unreadable.
Result<fileConfig> decodeFile(std::string_view text) {
  auto doc = commons::json::Parse(text);
  if (!doc) return Fail(doc.error());
  const JsonValue& root = *doc;
  fileConfig f;
  Status st;
  if (!(st = readCoreThing(root.Get("coreThing"), f.coreThing))) return Fail(st.error());
  if (!(st = readSystem(root.Get("system"), f.system))) return Fail(st.error());
  if (!(st = readRuntime(root.Get("runtime"), f.runtime))) return Fail(st.error());
  if (!(st = read(root, "writeDirectory", f.writeDirectory))) return Fail(st.error());
  // A root that is not an object: every lookup above carries that type error, so reaching here
  // means an object, null, or nothing the daemon reads.
  f.hasCrypto = root.Has("crypto");
  return f;
}

// The bare reason on failure: the caller names the file.
Result<std::string> readWholeFile(const std::string& path) {
  auto content = commons::ReadFile(path);
  if (!content) return Fail(Error::FromErrno(content.error().Errno()));
  return content;
}

// Only "does not exist" counts as missing; any other failure to examine the path passes.
Status requireExists(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) == 0 || errno != ENOENT) return Ok();
  Error cause = Error::WithCause(fmt::format("stat {}: {}", path, Error::FromErrno(ENOENT).Message()),
                                 Error::FromErrno(ENOENT));
  return Fail(Error::Wrap("unable to find path: " + path, cause));
}

Result<std::any> legacyCrypto(const coreThingFile& c, KeyServerConfigurator& ks) {
  if (c.CaPath.empty() || c.CertPath.empty() || c.KeyPath.empty())
    return Fail("the configuration file is missing the CaPath, CertPath or KeyPath.");
  const std::string certDir = CertDir();
  const std::string ca = JoinPath({certDir, c.CaPath});
  const std::string cert = JoinPath({certDir, c.CertPath});
  const std::string key = JoinPath({certDir, c.KeyPath});
  for (const std::string* p : {&key, &cert, &ca})
    if (auto st = requireExists(*p); !st) return Fail(st.error());
  return ks.FromLegacyLocations({"file://" + ca, "file://" + key, "file://" + cert});
}

Result<std::string> regionOf(const std::string& host) {
  std::vector<std::string_view> labels;
  for (size_t i = 0;;) {
    size_t j = host.find('.', i);
    labels.push_back(std::string_view(host).substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  const bool trustServices = labels.size() >= 2 && labels[1] == kTrustServicesMarker;
  const size_t regionIndex = trustServices ? 3 : 2;
  if (labels.size() <= regionIndex) {
    return Failf("invalid host endpoint is supplied. It needs to be <identifier>.{}.<region>.{}. Endpoint: {}",
                 kDeviceCloudWord, kDeviceCloudDomain, host);
  }
  std::string region(labels[regionIndex]);
  static const RE2 kRegion(R"(^[a-z]{2}(?:-[a-z]+)+-\d+$)");
  if (!RE2::FullMatch(region, kRegion)) return Fail("invalid host region is supplied, region: " + region);
  return region;
}

bool isFipsHost(const std::string& host) {
  static const RE2 kFips(std::string(R"(^\S+-fips\.[a-z]{2}(?:-[a-z]+)+-\d+\.)") +
                         RE2::QuoteMeta(kDeviceCloudDomain));
  return RE2::PartialMatch(host, kFips);
}

}  // namespace

// ---- errors -----------------------------------------------------------------------------------

std::string InvalidIntervalError::Text() const {
  return fmt::format("Invalid value for {}. Value provided: {} seconds, Minimum value allowed: {} seconds",
                     IntervalName, ProvidedValue, MinimumAllowedValue);
}

Error InvalidIntervalError::ToError() const {
  return Error(Text()).Tagged(std::string(kInvalidIntervalErrorKind), IntervalName);
}

// ---- Load ---------------------------------------------------------------------------------------

Status Load() {
  lg::Logger& log = lg::GetLogger("runtime");
  State& s = state();

  // 1-2. Read and parse.
  const std::string path = JoinPath({ConfigDir(), "config.json"});
  auto bytes = readWholeFile(path);
  if (!bytes) return Fail(Error::WithCause("couldn't find ferngate config file: " + path, bytes.error()));
  auto file = decodeFile(*bytes);
  if (!file) return Fail(Error::Wrap("failed to parse ferngate config file: config.json", file.error()));
  const coreThingFile& ct = file->coreThing;

  // 3-4. The key server's principals: the "crypto" section when present, else the legacy paths.
  auto ks = GetKeyServerConfigurator();
  auto record = file->hasCrypto ? ks->ConfigureFromNewSchema(*bytes) : legacyCrypto(ct, *ks);
  if (!record) return Fail(Error::Wrap("error in configuring TLS settings", record.error()));
  if (auto st = ks->SetConfiguration(RootDir(), *record); !st)
    return Fail(Error::Wrap("error in setting the TLS configuration", st.error()));

  // 5. Fresh records; "system" and "runtime" as written for now.
  s.coreThing = ProcessedCoreThingConfig{};
  s.system = file->system;
  s.runtime = file->runtime;
  ProcessedCoreThingConfig& pc = s.coreThing;
  Runtime& rt = s.runtime;

  // 6. Write directory.
  if (!file->writeDirectory.empty()) {
    if (file->writeDirectory.front() != '/')
      return Fail("the path of write directory specified is not absolute, path: " + file->writeDirectory);
    s.writeDirectory = file->writeDirectory;
  } else {
    s.writeDirectory = FGCDir();
  }

  // 7. Required keys.
  if (ct.ThingZrn.empty()) return Fail("the configuration file is missing the ThingZrn.");
  if (ct.IvrelHost.empty()) return Fail("the configuration file is missing IvrelHost field.");
  if (ct.FGHost.empty()) return Fail("the configuration file is missing FGHost field.");

  // 8. Ports.
  const int32_t ivrelMqttPort = ct.IvrelMqttPort.value_or(kDefaultIvrelMqttPort);
  const int32_t ivrelHttpPort = ct.IvrelHttpPort.value_or(kDefaultIvrelHttpPort);
  const int32_t fgMqttPort = ct.FGMqttPort.value_or(kDefaultFGMqttPort);
  const int32_t fgHttpPort = ct.FGHttpPort.value_or(kDefaultFGHttpPort);
  const int32_t daemonPort = ct.FGDaemonPort.value_or(s.portFlag);

  // 9. Region.
  auto region = regionOf(ct.IvrelHost);
  if (!region) return Fail(region.error());
  pc.Region = std::move(*region);

  // 10. Identity and endpoints.
  pc.ThingZrn = ct.ThingZrn;
  pc.IvrelMQTTEndpoint = fmt::format("{}:{}", ct.IvrelHost, ivrelMqttPort);
  pc.IvrelHTTPEndpoint = fmt::format("{}:{}", ct.IvrelHost, ivrelHttpPort);
  pc.FGHTTPEndpoint = fmt::format("{}:{}", ct.FGHost, fgHttpPort);

  // 11-12. Local ports.
  if (fgMqttPort < kMinPort || fgMqttPort > kMaxPort)
    return Failf("Invalid local MQTT port: {}. It needs to be between {} and {}.", fgMqttPort, kMinPort, kMaxPort);
  pc.FGMQTTPort = fgMqttPort;
  if (daemonPort < kMinPort || daemonPort > kMaxPort)
    return Failf("invalid daemon port {} must be between {} and {}", daemonPort, kMinPort, kMaxPort);
  pc.FGDaemonPort = daemonPort;

  // 13. Keep-alive: clamped, never refused.
  if (!ct.KeepAlive) {
    pc.FGMQTTKeepAlive = kDefaultKeepAlive;
  } else if (*ct.KeepAlive == 0) {
    log.Warnf("Configured 'keepAlive' is 0. Using Ferngate default", lg::Int("keepAlive", 0),
              lg::Int("default", kDefaultKeepAlive));
    pc.FGMQTTKeepAlive = kDefaultKeepAlive;
  } else if (*ct.KeepAlive < kMinKeepAlive) {
    log.Warnf("Configured 'keepAlive' is less than minimum allowed. Using minimum", lg::Int("keepAlive", *ct.KeepAlive),
              lg::Int("minimum", kMinKeepAlive));
    pc.FGMQTTKeepAlive = kMinKeepAlive;
  } else if (*ct.KeepAlive > kMaxKeepAlive) {
    log.Warnf("Configured 'keepAlive' is greater than maximum allowed. Using maximum",
              lg::Int("keepAlive", *ct.KeepAlive), lg::Int("maximum", kMaxKeepAlive));
    pc.FGMQTTKeepAlive = kMaxKeepAlive;
  } else {
    pc.FGMQTTKeepAlive = *ct.KeepAlive;
  }

  // 14. MQTT intervals, each with a minimum.
  struct Interval {
    const char* name;
    const std::optional<uint32_t>& given;
    uint32_t def;
    uint32_t min;
    uint32_t& out;
  };
  const Interval intervals[] = {
      {"MqttMaxConnectionRetryInterval", ct.MqttMaxConnectionRetryInterval, kDefaultMaxConnectionRetryInterval,
       kMinMaxConnectionRetryInterval, pc.FGMQTTMaxConnectionRetryInterval},
      {"MqttConnectTimeout", ct.MqttConnectTimeout, kDefaultConnectTimeout, kMinConnectTimeout, pc.FGMQTTConnectTimeout},
      {"MqttPingTimeout", ct.MqttPingTimeout, kDefaultPingTimeout, kMinPingTimeout, pc.FGMQTTPingTimeout},
      {"MqttOperationTimeout", ct.MqttOperationTimeout, kDefaultOperationTimeout, kMinOperationTimeout,
       pc.FGMQTTOperationTimeout},
  };
  for (const Interval& iv : intervals) {
    const uint32_t v = iv.given.value_or(iv.def);
    if (v < iv.min) return Fail(InvalidIntervalError{iv.name, v, iv.min}.ToError());
    iv.out = v;
  }

  // 15. HTTP timeout: a minimum that refuses, a maximum that clamps.
  uint32_t httpTimeout = ct.HttpTimeout.value_or(kDefaultHttpTimeout);
  if (httpTimeout < kMinHttpTimeout) return Fail(InvalidIntervalError{"HttpTimeout", httpTimeout, kMinHttpTimeout}.ToError());
  if (httpTimeout > kMaxHttpTimeout) {
    log.Warnf("Configured 'httpTimeout' is greater than maximum allowed. Using maximum",
              lg::Uint("httpTimeout", httpTimeout), lg::Uint("maxAllowedHttpTimeout", kMaxHttpTimeout));
    httpTimeout = kMaxHttpTimeout;
  }
  pc.FGHTTPTimeout = httpTimeout;

  // 16. FIPS mode must agree with both hosts.
  pc.FIPSMode = ct.FipsMode;
  if (isFipsHost(ct.FGHost) != pc.FIPSMode || isFipsHost(ct.IvrelHost) != pc.FIPSMode) {
    return Failf("inconsistent FIPS settings in config.json: fipsMode is {}, fgHost is {}, ivrelHost is {}",
                 pc.FIPSMode, ct.FGHost, ct.IvrelHost);
  }

  // 17.
  pc.CoreClientId = ct.CoreClientId;

  // 18. Runtime defaults.
  if (!rt.MaxWorkItemCount) rt.MaxWorkItemCount = kDefaultMaxWorkItemCount;
  if (!rt.SchedulingFrequency) rt.SchedulingFrequency = kDefaultSchedulingFrequency;
  if (!rt.MaxConcurrentLimit) rt.MaxConcurrentLimit = kDefaultMaxConcurrentLimit;
  if (!rt.LruSize) rt.LruSize = kDefaultLruSize;

  // 19. cgroup.
  if (!rt.Cgroup.UseSystemd) return Fail("runtime.Cgroup.UseSystemd is required in config.json");
  if (rt.Cgroup.MountPoint && (rt.Cgroup.MountPoint->empty() || rt.Cgroup.MountPoint->front() != '/'))
    return Fail("runtime.Cgroup.MountPoint must be an absolute path");

  // 20. Start-up wait.
  if (!rt.PostStartHealthCheckTimeout) {
    rt.PostStartHealthCheckTimeout = kDefaultPostStartHealthCheckTimeout;
  } else if (*rt.PostStartHealthCheckTimeout < 1) {
    log.Warnf("PostStartHealthCheckTimeout should be larger than 0, using the default one.",
              lg::Int("defaultPostStartAckTimeout", kDefaultPostStartHealthCheckTimeout));
    rt.PostStartHealthCheckTimeout = kDefaultPostStartHealthCheckTimeout;
  }

  // 21. System component authentication.
  if (!rt.SystemComponentAuthTimeout) rt.SystemComponentAuthTimeout = kDefaultSystemComponentAuthTimeout;
  const int32_t auth = *rt.SystemComponentAuthTimeout;
  if (auth < kMinSystemComponentAuthTimeout || auth > kMaxSystemComponentAuthTimeout) {
    return Failf("Invalid System Component Auth Timeout: {}. It needs to be between {} and {}.", auth,
                 kMinSystemComponentAuthTimeout, kMaxSystemComponentAuthTimeout);
  }
  return Ok();
}

// ---- PrintConfig ------------------------------------------------------------------------------

namespace {

template <class T>
JsonOut optionalNumber(const std::optional<T>& v) {
  return v ? JsonOut::Number(*v) : JsonOut::Null();
}

}  // namespace

void PrintConfig() {
  const State& s = state();
  const ProcessedCoreThingConfig& c = s.coreThing;
  JsonOut core = JsonOut::Object({
      {"Region", JsonOut::String(c.Region)},
      {"ThingZrn", JsonOut::String(c.ThingZrn)},
      {"IvrelMQTTEndpoint", JsonOut::String(c.IvrelMQTTEndpoint)},
      {"IvrelHTTPEndpoint", JsonOut::String(c.IvrelHTTPEndpoint)},
      {"FGMQTTPort", JsonOut::Number(c.FGMQTTPort)},
      {"FGHTTPEndpoint", JsonOut::String(c.FGHTTPEndpoint)},
      {"FGDaemonPort", JsonOut::Number(c.FGDaemonPort)},
      {"FGMQTTKeepAlive", JsonOut::Number(c.FGMQTTKeepAlive)},
      {"FGMQTTMaxConnectionRetryInterval", JsonOut::Number(c.FGMQTTMaxConnectionRetryInterval)},
      {"FGMQTTConnectTimeout", JsonOut::Number(c.FGMQTTConnectTimeout)},
      {"FGMQTTPingTimeout", JsonOut::Number(c.FGMQTTPingTimeout)},
      {"FGMQTTOperationTimeout", JsonOut::Number(c.FGMQTTOperationTimeout)},
      {"FGHTTPTimeout", JsonOut::Number(c.FGHTTPTimeout)},
      {"FIPSMode", JsonOut::Bool(c.FIPSMode)},
      {"CoreClientId", JsonOut::String(c.CoreClientId)},
  });
  const SystemConfig& sys = s.system;
  JsonOut system = JsonOut::Object({
      {"tmpDirectory", JsonOut::String(sys.TmpDirectory)},
      {"shadowSyncTimeout", JsonOut::Number(sys.ShadowSyncTimeout)},
      {"useOverlayWithTmpfs", JsonOut::Bool(sys.UseOverlayWithTmpfs)},
      {"disablePivotRoot", JsonOut::Bool(sys.DisablePivotRoot)},
  });
  const Runtime& r = s.runtime;
  JsonOut runtime = JsonOut::Object({
      {"maxWorkItemCount", optionalNumber(r.MaxWorkItemCount)},
      {"schedulingFrequency", optionalNumber(r.SchedulingFrequency)},
      {"maxConcurrentLimit", optionalNumber(r.MaxConcurrentLimit)},
      {"lruSize", optionalNumber(r.LruSize)},
      {"cgroup", JsonOut::Object({
                     {"useSystemd", r.Cgroup.UseSystemd ? JsonOut::Bool(r.Cgroup.UseSystemd->Value()) : JsonOut::Null()},
                     {"mountPoint", r.Cgroup.MountPoint ? JsonOut::String(*r.Cgroup.MountPoint) : JsonOut::Null()},
                 })},
      {"postStartHealthCheckTimeout", optionalNumber(r.PostStartHealthCheckTimeout)},
      {"allowFunctionsToRunAsRoot", JsonOut::Bool(r.AllowFunctionsToRunAsRoot.Value())},
      {"onSystemComponentsFailure", JsonOut::Number(r.OnSystemComponentsFailure)},
      {"systemComponentAuthTimeout", optionalNumber(r.SystemComponentAuthTimeout)},
      {"mountAllBlockDevices", JsonOut::Bool(r.MountAllBlockDevices.Value())},
  });

  lg::Logger& log = lg::GetLogger("runtime");
  if (!log.Enabled(lg::LogLevel::Debug)) return;
  log.Debugf("CoreThing Connection Config: \n" + core.Indented());
  log.Debugf("System Config: \n" + system.Indented());
  log.Debugf("Runtime Config: \n" + runtime.Indented());
}

// ---- process-wide accessors -------------------------------------------------------------------

const ProcessedCoreThingConfig& GetProcessedCoreThingConfig() { return state().coreThing; }
const SystemConfig& GetSystemConfig() { return state().system; }
const Runtime& GetRuntime() { return state().runtime; }
const std::string& WriteDirectory() { return state().writeDirectory; }

void SetCorePackageDir(std::string dir) { state().corePackageDir = std::move(dir); }
const std::string& CorePackageDir() { return state().corePackageDir; }
void SetDaemonPortFlag(int32_t port) { state().portFlag = port; }
int32_t DaemonPortFlag() { return state().portFlag; }

void SetProcessedCoreThingConfig(ProcessedCoreThingConfig c) { state().coreThing = std::move(c); }
void SetSystemConfig(SystemConfig c) { state().system = std::move(c); }
void SetRuntime(Runtime r) { state().runtime = std::move(r); }
void SetWriteDirectory(std::string dir) { state().writeDirectory = std::move(dir); }

void ResetForTest() {
  state() = State{};
  SetKeyServerConfigurator(nullptr);
}

}  // namespace fg::config
