/*
 * Turns config.json into a checked Config. JSON field tables describe both the records read from
 * the file and those shown in debug output. Load decodes the whole document first, hands the TLS
 * principals to the key server, then validates and completes the connection settings, the write
 * directory and the runtime settings. The first refused value ends Load with an error, while a few
 * numeric settings are corrected with a warning instead. Given Load's result, PrintConfig shows
 * the defaults and clamped values, not just what was written.
 */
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
#include "commons/json_record.h"
#include "config/key_server.h"
#include "commons/path.h"
#include "commons/quote.h"
#include "commons/url.h"
#include "dir/dir_library.h"
#include "logging/logging.h"

namespace fg::config {

namespace {

using commons::Field;
using commons::JsonCodec;
using commons::JsonField;
using commons::JsonRecord;
using commons::JsonValue;
using commons::JsonWriter;
using commons::JoinPath;
namespace lg = fg::logging;

lg::Logger& logger() { return lg::GetLogger("runtime"); }

constexpr int32_t kDefaultIvrelMqttPort = 8883;
constexpr int32_t kDefaultIvrelHttpPort = 8443;
constexpr int32_t kDefaultFGMqttPort = 8883;
constexpr int32_t kDefaultFGHttpPort = 8443;

constexpr int32_t kDefaultKeepAlive = 600;
constexpr int32_t kMinKeepAlive = 30;
constexpr int32_t kMaxKeepAlive = 1200;

// These intervals are seconds. Load checks a default against its minimum just like a written
// value, so each default must stay at or above it: MqttOperationTimeout sits exactly on its limit,
// 5 against 5, and raising that minimum alone would refuse every file that omits the key.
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
// The default equals the maximum and passes through Load's range check like a written value, so
// lowering the maximum alone would refuse files that omit the setting.
constexpr int32_t kDefaultSystemComponentAuthTimeout = 5000;
constexpr int32_t kMinSystemComponentAuthTimeout = 500;
constexpr int32_t kMaxSystemComponentAuthTimeout = 5000;

// ---- the file as written --------------------------------------------------------------------

struct coreThingFile {
  // These three are joined to the certificate directory and needed only when the file has no
  // "crypto" section.
  std::string CaPath;
  std::string CertPath;
  std::string KeyPath;
  std::string ThingZrn;
  std::string IvrelHost;
  // Optional members keep an absent key apart from a written 0. For keepAlive both end at 600, but
  // only the written 0 logs a warning; for mqttPingTimeout an absent key gives 30 and a 0 is
  // refused.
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

// system and runtime use the public record types, so Load copies them whole and completes the
// copy. hasCrypto has no entry in kFileFields; decodeFile sets it after the records are read.
struct fileConfig {
  coreThingFile coreThing;
  SystemConfig system;
  Runtime runtime;
  std::string writeDirectory;
  bool hasCrypto = false;
};

// Changes only the bytes A to Z, whatever the locale; other bytes, including those of multi-byte
// UTF-8 characters, pass unchanged.
std::string asciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A "yes"/"no" text switch; nullopt when null.
Result<std::optional<bool>> readYesNo(const JsonValue& v, std::string_view key) {
  auto text = v.AsOptional<std::string>();
  if (!text) return Fail(text.error());
  if (!*text) return std::optional<bool>();
  const std::string lower = asciiLower(**text);
  if (lower == "yes") return std::optional<bool>(true);
  if (lower == "no") return std::optional<bool>(false);
  return Failf("{} [{}] is invalid, please use \"yes\" or \"no\"", key, lower);
}

// A switch record (or an optional one, which null and absent leave unset), written as its bool.
template <class S>
constexpr bool kOptionalSwitch = requires(S s) { s.reset(); };

// member is untyped, so S must be the exact type of the field the codec is attached to; the cast
// checks nothing. Null leaves an optional switch as it was and sets a plain one to false.
template <class S>
Status readSwitch(const JsonValue& v, std::string_view name, void* member) {
  auto on = readYesNo(v, name);
  if (!on) return Fail(on.error());
  S& m = *static_cast<S*>(member);
  if constexpr (kOptionalSwitch<S>) {
    if (*on) m = typename S::value_type{**on};
  } else {
    m.value = on->value_or(false);
  }
  return Ok();
}

// Writes a JSON boolean although readSwitch takes text: a switch read from "yes" is shown as true,
// and an unset optional one as null.
template <class S>
Status writeSwitch(JsonWriter& w, const void* member) {
  const S& m = *static_cast<const S*>(member);
  if constexpr (kOptionalSwitch<S>) {
    if (m) w.Bool(m->Value());
    else w.Null();
  } else {
    w.Bool(m.Value());
  }
  return Ok();
}

// Pairs the reader and writer for the same S, which the field tables must pick to match the
// member: the optional form for useSystemd, the plain one for the two switches directly in
// Runtime.
template <class S>
constexpr JsonCodec kSwitch{readSwitch<S>, writeSwitch<S>};

// The failure policy: read from its name in any case (none: the default), written as its number.
constexpr commons::JsonEnumName kOnFailureNames[] = {
    {"", kWaitForDeployment},
    {"waitForDeployment", kWaitForDeployment},
    {"exit", kExit},
};
constexpr commons::JsonEnum kOnFailure{
    kOnFailureNames,
    "onSystemComponentsFailure [{}] is invalid, please use \"exit\" or \"waitForDeployment\"",
    {},
    commons::kJsonEnumFoldCase | commons::kJsonEnumAsNumber,
};

// "networkProxy" belongs to the launcher; the daemon does not read it.
constexpr JsonField kCoreThingFileFields[] = {
    Field<&coreThingFile::CaPath>("caPath"),
    Field<&coreThingFile::CertPath>("certPath"),
    Field<&coreThingFile::KeyPath>("keyPath"),
    Field<&coreThingFile::ThingZrn>("thingZrn"),
    Field<&coreThingFile::IvrelHost>("ivrelHost"),
    Field<&coreThingFile::IvrelMqttPort>("ivrelMqttPort"),
    Field<&coreThingFile::IvrelHttpPort>("ivrelHttpPort"),
    Field<&coreThingFile::FGHost>("fgHost"),
    Field<&coreThingFile::FGMqttPort>("fgMqttPort"),
    Field<&coreThingFile::FGHttpPort>("fgHttpPort"),
    Field<&coreThingFile::FGDaemonPort>("fgDaemonPort"),
    Field<&coreThingFile::KeepAlive>("keepAlive"),
    Field<&coreThingFile::MqttMaxConnectionRetryInterval>("mqttMaxConnectionRetryInterval"),
    Field<&coreThingFile::MqttConnectTimeout>("mqttConnectTimeout"),
    Field<&coreThingFile::MqttPingTimeout>("mqttPingTimeout"),
    Field<&coreThingFile::MqttOperationTimeout>("mqttOperationTimeout"),
    Field<&coreThingFile::HttpTimeout>("httpTimeout"),
    Field<&coreThingFile::FipsMode>("fipsMode"),
    Field<&coreThingFile::CoreClientId>("coreClientId"),
};
constexpr JsonRecord<coreThingFile> kCoreThingFile{kCoreThingFileFields};

// "system" and "runtime" are read and shown by PrintConfig with the same lists.
constexpr JsonField kSystemFields[] = {
    Field<&SystemConfig::TmpDirectory>("tmpDirectory"),
    Field<&SystemConfig::ShadowSyncTimeout>("shadowSyncTimeout"),
    Field<&SystemConfig::UseOverlayWithTmpfs>("useOverlayWithTmpfs"),
    Field<&SystemConfig::DisablePivotRoot>("disablePivotRoot"),
};
constexpr JsonRecord<SystemConfig> kSystem{kSystemFields};

// useSystemd is optional only in the record: null and an absent key leave it unset, which lets
// Load refuse both instead of taking them as "no".
constexpr JsonField kCgroupFields[] = {
    Field<&Cgroup::UseSystemd>("useSystemd", kSwitch<std::optional<UseSystemd>>),
    Field<&Cgroup::MountPoint>("mountPoint"),
};
constexpr JsonRecord<Cgroup> kCgroup{kCgroupFields};

constexpr JsonField kRuntimeFields[] = {
    Field<&Runtime::MaxWorkItemCount>("maxWorkItemCount"),
    Field<&Runtime::SchedulingFrequency>("schedulingFrequency"),
    Field<&Runtime::MaxConcurrentLimit>("maxConcurrentLimit"),
    Field<&Runtime::LruSize>("lruSize"),
    Field<&Runtime::Cgroup>("cgroup", kCgroup),
    Field<&Runtime::PostStartHealthCheckTimeout>("postStartHealthCheckTimeout"),
    Field<&Runtime::AllowFunctionsToRunAsRoot>("allowFunctionsToRunAsRoot", kSwitch<AllowFunctionsToRunAsRoot>),
    Field<&Runtime::OnSystemComponentsFailure>("onSystemComponentsFailure", kOnFailure),
    Field<&Runtime::SystemComponentAuthTimeout>("systemComponentAuthTimeout"),
    Field<&Runtime::MountAllBlockDevices>("mountAllBlockDevices", kSwitch<MountAllBlockDevices>),
};
constexpr JsonRecord<Runtime> kRuntime{kRuntimeFields};

constexpr JsonField kFileFields[] = {
    Field<&fileConfig::coreThing>("coreThing", kCoreThingFile),
    Field<&fileConfig::system>("system", kSystem),
    Field<&fileConfig::runtime>("runtime", kRuntime),
    Field<&fileConfig::writeDirectory>("writeDirectory"),
};
constexpr JsonRecord<fileConfig> kFile{kFileFields};

// Reads the whole document the way a decoder into the records would: every type fault and every
// refused switch text makes the file unreadable.
Result<fileConfig> decodeFile(std::string_view text) {
  auto doc = commons::json::Parse(text);
  if (!doc) return Fail(doc.error());
  fileConfig f;
  if (auto st = commons::ReadJson(*doc, kFile, f); !st) return Fail(st.error());
  // The section itself is not decoded here; when it is present, Load passes the file's whole text
  // to ConfigureFromNewSchema.
  f.hasCrypto = doc->Has("crypto");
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
  // errno is read only after stat has failed, since a successful call gives it no meaning. A path
  // that cannot be examined for lack of permission (EACCES) returns Ok.
  if (stat(path.c_str(), &st) == 0 || errno != ENOENT) return Ok();
  return Fail(Error::Wrap("unable to find path: " + path, PathError("stat", path, ENOENT)));
}

// Used when the file has no "crypto" section. Key, certificate and CA are checked in that order,
// and the first one missing gives the error. The list for FromLegacyLocations is ordered CA, key,
// certificate, and swapping entries would still compile.
Result<std::any> legacyCrypto(const coreThingFile& c, const std::string& certDir, KeyServerConfigurator& ks) {
  if (c.CaPath.empty() || c.CertPath.empty() || c.KeyPath.empty())
    return Fail("the configuration file is missing the CaPath, CertPath or KeyPath.");
  const std::string ca = JoinPath({certDir, c.CaPath});
  const std::string cert = JoinPath({certDir, c.CertPath});
  const std::string key = JoinPath({certDir, c.KeyPath});
  for (const std::string* p : {&key, &cert, &ca})
    if (auto st = requireExists(*p); !st) return Fail(st.error());
  return ks.FromLegacyLocations({"file://" + ca, "file://" + key, "file://" + cert});
}

// Takes the region from a fixed label position, counted from 0: label 2 normally, label 3 when
// label 1 is kTrustServicesMarker. In "id.word.eu-west-1.domain", where word is not the marker,
// label 2 gives eu-west-1.
Result<std::string> regionOf(const std::string& host) {
  std::vector<std::string_view> labels;
  for (size_t i = 0;;) {
    size_t j = host.find('.', i);
    // The views point into host, so the chosen label is copied into region before it is returned.
    // The last label has no dot after it and runs to the end; an empty host gives one empty label.
    labels.push_back(std::string_view(host).substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  const bool trustServices = labels.size() >= 2 && labels[1] == kTrustServicesMarker;
  const size_t regionIndex = trustServices ? 3 : 2;
  if (labels.size() <= regionIndex) {
    return Failf("invalid host endpoint is supplied. It needs to be <identifier>.{}.<region>.{}. Endpoint: {}",
                 kDeviceCloudWord, kDeviceCloudDomain, commons::ShownUrl(host));
  }
  std::string region(labels[regionIndex]);
  // Two letters, one or more lowercase words and a number, joined by hyphens: eu-west-1 and
  // us-gov-west-1 match, us-1 does not, as no word stands between. Being static, the pattern is
  // compiled once.
  static const RE2 kRegion(R"(^[a-z]{2}(?:-[a-z]+)+-\d+$)");
  if (!RE2::FullMatch(region, kRegion))
    return Fail("invalid host region is supplied, region: " + commons::CutText(region, commons::kMaxShownUrl, "region"));
  return region;
}

// Looks for a leading part that ends in -fips directly before the region and kDeviceCloudDomain,
// as in "x-fips.us-east-1." followed by the domain. QuoteMeta makes pattern characters in the
// domain match literally.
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

// Carries the kind and the interval name beside the text, so the failing setting can be told
// without parsing the message.
Error InvalidIntervalError::ToError() const {
  return Error(Text()).Tagged(kInvalidIntervalErrorKind, IntervalName);
}

// ---- Load ---------------------------------------------------------------------------------------

Result<Config> Load(const std::string& corePackageDir, int32_t portFlag, KeyServerConfigurator& ks) {
  // An empty core package directory stands for the current one, which joins with names as the
  // empty text does.
  const dir::DirLibrary layout(corePackageDir.empty() ? "." : corePackageDir);
  Config s;

  // 1-2. Read and parse.
  const std::string path = layout.ConfigFilePath();
  auto bytes = readWholeFile(path);
  if (!bytes) return Fail(Error::WithCause("couldn't find ferngate config file: " + path, bytes.error()));
  auto file = decodeFile(*bytes);
  if (!file) return Fail(Error::Wrap("failed to parse ferngate config file: config.json", file.error()));
  const coreThingFile& ct = file->coreThing;

  // 3-4. The key server's principals: the "crypto" section when present, else the legacy paths.
  auto record = file->hasCrypto ? ks.ConfigureFromNewSchema(*bytes) : legacyCrypto(ct, layout.CertDir(), ks);
  if (!record) return Fail(Error::Wrap("error in configuring TLS settings", record.error()));
  // The key server is configured before the checks below, so a Load that fails later has already
  // called SetConfiguration.
  if (auto st = ks.SetConfiguration(layout.FerngateRootDir(), *record); !st)
    return Fail(Error::Wrap("error in setting the TLS configuration", st.error()));

  // 5. Fresh records; "system" and "runtime" as written for now.
  s.system = file->system;
  s.runtime = file->runtime;
  // pc and rt are references into s, so what is written through them from here on lands in the
  // returned Config.
  ProcessedCoreThingConfig& pc = s.coreThing;
  Runtime& rt = s.runtime;

  // 6. Write directory.
  if (!file->writeDirectory.empty()) {
    if (file->writeDirectory.front() != '/')
      return Fail("the path of write directory specified is not absolute, path: " + file->writeDirectory);
    s.writeDirectory = file->writeDirectory;
  } else {
    s.writeDirectory = layout.FGCDir();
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
  // fgDaemonPort in the file wins over the caller's portFlag, which serves only as its default.
  // Whichever is chosen meets the same range check below.
  const int32_t daemonPort = ct.FGDaemonPort.value_or(portFlag);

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
    // An absent key takes the default silently. Of the written values, 0 gives 600, 10 gives 30,
    // 2000 gives 1200 and 300 stays; a negative value also ends at 30, through the minimum branch.
    pc.FGMQTTKeepAlive = kDefaultKeepAlive;
  } else if (*ct.KeepAlive == 0) {
    // Tested before the minimum, since 0 would otherwise match that branch and become 30 instead
    // of 600.
    logger().Warnf("Configured 'keepAlive' is 0. Using Ferngate default", lg::Int("keepAlive", 0),
              lg::Int("default", kDefaultKeepAlive));
    pc.FGMQTTKeepAlive = kDefaultKeepAlive;
  } else if (*ct.KeepAlive < kMinKeepAlive) {
    logger().Warnf("Configured 'keepAlive' is less than minimum allowed. Using minimum", lg::Int("keepAlive", *ct.KeepAlive),
              lg::Int("minimum", kMinKeepAlive));
    pc.FGMQTTKeepAlive = kMinKeepAlive;
  } else if (*ct.KeepAlive > kMaxKeepAlive) {
    logger().Warnf("Configured 'keepAlive' is greater than maximum allowed. Using maximum",
              lg::Int("keepAlive", *ct.KeepAlive), lg::Int("maximum", kMaxKeepAlive));
    pc.FGMQTTKeepAlive = kMaxKeepAlive;
  } else {
    pc.FGMQTTKeepAlive = *ct.KeepAlive;
  }

  // 14. MQTT intervals, each with a minimum.
  struct Interval {
    // One row per interval. given refers into ct and out into pc, so the loop's assignment fills
    // the returned Config directly; name goes into the error's text and tag.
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
    // For mqttConnectTimeout, 10 equals the minimum and passes, while 9 ends Load. Rows are tried
    // in order, so with several bad values the first row's is reported.
    if (v < iv.min) return Fail(InvalidIntervalError{iv.name, v, iv.min}.ToError());
    iv.out = v;
  }

  // 15. HTTP timeout: a minimum that refuses, a maximum that clamps.
  uint32_t httpTimeout = ct.HttpTimeout.value_or(kDefaultHttpTimeout);
  if (httpTimeout < kMinHttpTimeout) return Fail(InvalidIntervalError{"HttpTimeout", httpTimeout, kMinHttpTimeout}.ToError());
  if (httpTimeout > kMaxHttpTimeout) {
    logger().Warnf("Configured 'httpTimeout' is greater than maximum allowed. Using maximum",
              lg::Uint("httpTimeout", httpTimeout), lg::Uint("maxAllowedHttpTimeout", kMaxHttpTimeout));
    httpTimeout = kMaxHttpTimeout;
  }
  pc.FGHTTPTimeout = httpTimeout;

  // 16. FIPS mode must agree with both hosts.
  pc.FIPSMode = ct.FipsMode;
  // Each host must agree with the flag separately, so a mixed pair fails whatever fipsMode says,
  // and a FIPS host is refused while fipsMode is false, which is also its default.
  if (isFipsHost(ct.FGHost) != pc.FIPSMode || isFipsHost(ct.IvrelHost) != pc.FIPSMode) {
    return Failf("inconsistent FIPS settings in config.json: fipsMode is {}, fgHost is {}, ivrelHost is {}",
                 pc.FIPSMode, commons::ShownUrl(ct.FGHost), commons::ShownUrl(ct.IvrelHost));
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
  // An absent mount point is accepted. The empty text is tested before front(), which is undefined
  // on an empty string, and is refused like a relative path such as "cgroup".
  if (rt.Cgroup.MountPoint && (rt.Cgroup.MountPoint->empty() || rt.Cgroup.MountPoint->front() != '/'))
    return Fail("runtime.Cgroup.MountPoint must be an absolute path");

  // 20. Start-up wait.
  if (!rt.PostStartHealthCheckTimeout) {
    rt.PostStartHealthCheckTimeout = kDefaultPostStartHealthCheckTimeout;
  } else if (*rt.PostStartHealthCheckTimeout < 1) {
    // Both -1 and 0 become 60000 with a warning; a written value from 1 up is kept, as no maximum
    // applies here.
    logger().Warnf("PostStartHealthCheckTimeout should be larger than 0, using the default one.",
              lg::Int("defaultPostStartAckTimeout", kDefaultPostStartHealthCheckTimeout));
    rt.PostStartHealthCheckTimeout = kDefaultPostStartHealthCheckTimeout;
  }

  // 21. System component authentication.
  if (!rt.SystemComponentAuthTimeout) rt.SystemComponentAuthTimeout = kDefaultSystemComponentAuthTimeout;
  // Both bounds, 500 and 5000, are allowed. Only an absent value takes the default, so a written 0
  // gets here and is refused, unlike keepAlive's 0.
  const int32_t auth = *rt.SystemComponentAuthTimeout;
  if (auth < kMinSystemComponentAuthTimeout || auth > kMaxSystemComponentAuthTimeout) {
    return Failf("Invalid System Component Auth Timeout: {}. It needs to be between {} and {}.", auth,
                 kMinSystemComponentAuthTimeout, kMaxSystemComponentAuthTimeout);
  }
  return s;
}

// ---- PrintConfig ------------------------------------------------------------------------------

namespace {

// Shown with the field names as keys.
constexpr JsonField kProcessedCoreThingFields[] = {
    Field<&ProcessedCoreThingConfig::Region>("Region"),
    Field<&ProcessedCoreThingConfig::ThingZrn>("ThingZrn"),
    Field<&ProcessedCoreThingConfig::IvrelMQTTEndpoint>("IvrelMQTTEndpoint"),
    Field<&ProcessedCoreThingConfig::IvrelHTTPEndpoint>("IvrelHTTPEndpoint"),
    Field<&ProcessedCoreThingConfig::FGMQTTPort>("FGMQTTPort"),
    Field<&ProcessedCoreThingConfig::FGHTTPEndpoint>("FGHTTPEndpoint"),
    Field<&ProcessedCoreThingConfig::FGDaemonPort>("FGDaemonPort"),
    Field<&ProcessedCoreThingConfig::FGMQTTKeepAlive>("FGMQTTKeepAlive"),
    Field<&ProcessedCoreThingConfig::FGMQTTMaxConnectionRetryInterval>("FGMQTTMaxConnectionRetryInterval"),
    Field<&ProcessedCoreThingConfig::FGMQTTConnectTimeout>("FGMQTTConnectTimeout"),
    Field<&ProcessedCoreThingConfig::FGMQTTPingTimeout>("FGMQTTPingTimeout"),
    Field<&ProcessedCoreThingConfig::FGMQTTOperationTimeout>("FGMQTTOperationTimeout"),
    Field<&ProcessedCoreThingConfig::FGHTTPTimeout>("FGHTTPTimeout"),
    Field<&ProcessedCoreThingConfig::FIPSMode>("FIPSMode"),
    Field<&ProcessedCoreThingConfig::CoreClientId>("CoreClientId"),
};
constexpr JsonRecord<ProcessedCoreThingConfig> kProcessedCoreThing{kProcessedCoreThingFields};

// One tab per level, members on lines of their own.
template <class R>
std::string indented(const JsonRecord<R>& record, const R& v) {
  // A record that cannot be written gives the error's message in place of the JSON, so PrintConfig
  // has no failure to handle.
  auto text = commons::ToJson(record, v, "\t");
  return text ? std::move(*text) : text.error().Message();
}

}  // namespace

// Returns before building any text, since converting three records would be wasted work with debug
// logging off. The write directory belongs to none of these records and is not shown.
void PrintConfig(const Config& s) {
  if (!logger().Enabled(lg::LogLevel::Debug)) return;
  logger().Debugf("CoreThing Connection Config: \n" + indented(kProcessedCoreThing, s.coreThing));
  logger().Debugf("System Config: \n" + indented(kSystem, s.system));
  logger().Debugf("Runtime Config: \n" + indented(kRuntime, s.runtime));
}

}  // namespace fg::config
