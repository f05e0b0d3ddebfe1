#pragma once
// The deployed group in memory: "group.json" field by field, the text codecs of its enumerated
// fields, the resource-name patterns it recognises and the accessors the rest of the daemon
// calls. Reading and writing JSON is in group/model/codec.h; the section extract files that the
// system functions read are in group/model/extracts.h.
//
// Lists and maps that a document may leave out are optional: an absent one is written as null,
// an empty one as [] or {}, so a section read and written again keeps its bytes.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "logging/logging.h"

namespace fg::commons {
struct JsonEnum;
}  // namespace fg::commons

namespace fg::group::model {

// ---- Enumerations and their codecs ------------------------------------------------------------

// How a function runs. Read from "FerngateContainer", "NoContainer", "Default" or "" (and null).
using IsolationMode = int32_t;
inline constexpr IsolationMode kIsolationDefault = 0;    // take the group default
inline constexpr IsolationMode kNoContainer = 1;         // a plain process
inline constexpr IsolationMode kFerngateContainer = 2;   // a container

// "FerngateContainer" 2, "NoContainer" 1, "Default" and "" 0; anything else fails with
// "unsupported isolation mode received in group.json, mode: <text>".
Result<IsolationMode> ParseIsolationMode(std::string_view text);
// 0 "", 1 "NoContainer", 2 "FerngateContainer"; else "invalid isolation mode received, mode: %d".
Result<std::string> IsolationModeText(IsolationMode mode);
// The names both use, for the JSON records (commons/json_record.h).
extern const commons::JsonEnum kIsolationModeNames;

// The loggers' levels: NOTSET 0 ... FATAL 6.
using LogLevel = logging::LogLevel;
// Exact names "NOTSET" ... "FATAL"; else "invalid log level, value: <text>".
Result<LogLevel> ParseLogLevel(std::string_view text);
// The names it reads, for the JSON records (which write a level as its number).
extern const commons::JsonEnum kLogLevelNames;
// The name of a level 0 to 6; any other value is a programming error that ends the process.
std::string_view String(LogLevel level);
// True when a is numerically below b.
bool LowerLevel(LogLevel a, LogLevel b);

// Where a logging rule sends records.
using StorageType = std::string;
inline constexpr std::string_view kFileSystem = "FileSystem";
inline constexpr std::string_view kZANTHSkylog = "ZANTHSkylog";
// Else "invalid storage type, value: <text>".
Result<StorageType> ParseStorageType(std::string_view text);

// Whose records a logging rule covers.
using ComponentType = std::string;
inline constexpr std::string_view kLumoComponent = "Lumo";
inline constexpr std::string_view kFerngateSystemComponent = "FerngateSystem";
inline constexpr std::string_view kCrashComponent = "Crash";
// Else "invalid component type, value: <text>".
Result<ComponentType> ParseComponentType(std::string_view text);

// How long a logging rule keeps records; zero means none is given.
using Retention = std::chrono::nanoseconds;
// A duration text ("24h", "1.5h30m"); the duration parser's error, or
// "'Retention' should be larger than 0" for a negative one.
Result<Retention> ParseRetention(std::string_view text);

// How much a logging rule keeps, in bytes (the file gives KiB).
using Size = int64_t;
// The raw JSON text of a "Space" value: a bare run of digits, not 0; the result is in bytes.
Result<Size> ParseSpace(std::string_view rawJson);

// Resource types.
inline constexpr std::string_view kLocalDevice = "LOCAL_DEVICE";
inline constexpr std::string_view kLocalVolume = "LOCAL_VOLUME";
inline constexpr std::string_view kMLModelStorixObject = "ML_MODEL_STORIX_OBJECT";
inline constexpr std::string_view kStorixObjectGenericArchive = "STORIX_OBJECT_GENERIC_ARCHIVE";
inline constexpr std::string_view kSecretkeepSecret = "SECRETKEEP_SECRET";

// ---- Resource-name patterns -------------------------------------------------------------------

inline constexpr std::string_view kGroupVersionZrnPattern =
    R"(zrn:zanth(?:-[a-z]+)*:ferngate:([a-z]{2}(?:-[a-z]+)+-\d{1}):(\d{12}):/ferngate/groups/([a-zA-Z0-9-]+)/versions/([a-zA-Z0-9-]+))";
inline constexpr std::string_view kFunctionArtifactZrnPattern =
    R"(^zrn:zanth(?:-[a-z]+)*:ferngate:[a-z]{2}(?:-[a-z]+)+-\d{1}:\d{12}:/ferngate/groups/([a-zA-Z0-9-]+)/deployments/([a-zA-Z0-9-]+)/artifacts/lumo/([a-zA-Z0-9-]+))";
inline constexpr std::string_view kResourceArtifactZrnPattern =
    R"(^zrn:zanth(?:-[a-z]+)*:ferngate:[a-z]{2}(?:-[a-z]+)+-\d{1}:\d{12}:/ferngate/groups/([a-zA-Z0-9-]+)/deployments/([a-zA-Z0-9-]+)/artifacts/resource/([a-zA-Z0-9-]+))";
inline constexpr std::string_view kThingZrnPattern = R"(thing/(.*)$)";
// A thing's whole device-cloud ZRN, as the shadow-sync list names each thing; the capture is the
// thing name.
inline constexpr std::string_view kCloudThingZrnPattern =
    R"(^zrn:zanth(?:-[a-z]+)*:ivrel:[a-zA-Z0-9-]+:[0-9]+:thing/([a-zA-Z0-9_:-]+)$)";

// The captures of a pattern applied to a text; none when it does not match.
std::optional<std::vector<std::string>> MatchGroupVersionZrn(std::string_view zrn);
std::optional<std::vector<std::string>> MatchFunctionArtifactZrn(std::string_view zrn);
std::optional<std::vector<std::string>> MatchResourceArtifactZrn(std::string_view zrn);
std::optional<std::string> MatchThingZrn(std::string_view zrn);
// The thing name of a whole device-cloud thing ZRN (kCloudThingZrnPattern). A ZRN of any length
// is safe to match: RE2 takes time linear in the text and no stack per character.
std::optional<std::string> MatchCloudThingZrn(std::string_view zrn);

// ---- Records ---------------------------------------------------------------------------------

struct Core {
  std::string ThingZrn;
  std::string CertZrn;
  bool operator==(const Core&) const = default;
};

struct Device {
  std::string ThingZrn;
  std::string CertZrn;
  bool operator==(const Device&) const = default;
};

// Read and kept; nothing acts on it.
struct MetricsConfig {
  std::string AggregationFrequency;
  std::string UploadFrequency;
  bool operator==(const MetricsConfig&) const = default;
};

// The root's "Configuration" object.
struct GroupConfiguration {
  MetricsConfig Metrics;
  bool operator==(const GroupConfiguration&) const = default;
};

// A function's user and group; unset takes the group default in a group with a core.
struct RunAs {
  std::optional<uint32_t> Uid;
  std::optional<uint32_t> Gid;
  bool operator==(const RunAs&) const = default;
};

struct FunctionExecutionConfig {
  model::IsolationMode IsolationMode = kIsolationDefault;
  model::RunAs RunAs;
  bool operator==(const FunctionExecutionConfig&) const = default;
};

struct ResourceAccessDefinition {
  std::string ResourceId;  // the Id of a resource
  std::string Permission;  // "ro" or "rw"
  bool operator==(const ResourceAccessDefinition&) const = default;
};

struct Env {
  bool AccessSysfs = false;
  std::optional<std::map<std::string, std::string>> Variables;
  std::optional<std::vector<ResourceAccessDefinition>> ResourceAccessPolicies;
  FunctionExecutionConfig Execution;

  // One "name=value" per variable.
  std::vector<std::string> GetVariablesList() const;
  // Sets a variable (making the map when there is none).
  void Insert(std::string name, std::string value);

  bool operator==(const Env&) const = default;
};

// Milliseconds; 0 means none is given.
struct LifeCycleConfiguration {
  int64_t InitializationTimeout = 0;
  int64_t DestructionTimeout = 0;
  bool operator==(const LifeCycleConfiguration&) const = default;
};

struct FunctionDeploymentConfiguration {
  int32_t Priority = 0;  // 0 marks a system function
  bool Pinned = false;
  std::string Executable;
  std::optional<std::vector<std::string>> ExecArgs;
  std::string CodeSha256;
  int32_t CodeSize = 0;
  std::string Description;
  std::string Handler;
  std::string Runtime;
  int32_t MemorySize = 0;  // KiB
  int64_t Timeout = 0;     // seconds
  Env Environment;
  std::string EncodingType;  // "json", "binary" or empty
  LifeCycleConfiguration LifeCycle;
  bool operator==(const FunctionDeploymentConfiguration&) const = default;
};

// One function. Its settings are read and written under the key "DeploymentConfiguration".
struct LumoDefinition {
  std::string FunctionZrn;
  std::string ArtifactZrn;
  model::FunctionDeploymentConfiguration FunctionDeploymentConfiguration;

  bool IsSystemLumo() const { return FunctionDeploymentConfiguration.Priority == 0; }
  // The artifact id of ArtifactZrn; empty when it is no function artifact ZRN.
  std::string GetArtifactId() const;
  const std::vector<std::string>& GetExecArgs() const;
  // The environment itself, so changes through it stay in the definition.
  Env& GetEnvironment() { return FunctionDeploymentConfiguration.Environment; }
  const Env& GetEnvironment() const { return FunctionDeploymentConfiguration.Environment; }
  bool GetIsPinned() const { return FunctionDeploymentConfiguration.Pinned; }
  int32_t GetPriority() const { return FunctionDeploymentConfiguration.Priority; }
  const std::string& GetEncodingType() const { return FunctionDeploymentConfiguration.EncodingType; }
  const LifeCycleConfiguration& GetLifeCycle() const { return FunctionDeploymentConfiguration.LifeCycle; }
  const FunctionExecutionConfig& GetExecution() const { return FunctionDeploymentConfiguration.Environment.Execution; }

  bool operator==(const LumoDefinition&) const = default;
};

struct GroupOwnerDefinition {
  bool AutoAddGroupOwner = false;
  std::string GroupOwnerId;  // decimal gid filled by loading; empty or "-1" means none
  std::string GroupOwner;    // group name or decimal gid
  bool operator==(const GroupOwnerDefinition&) const = default;
};

struct MLModelOwnerSetting {
  std::optional<std::string> GroupOwner;       // group name or decimal gid
  std::optional<std::string> GroupPermission;  // "ro" or "rw"
  // Set by loading from GroupOwner; never read from or written to JSON.
  std::optional<uint32_t> ResolvedGid;
  bool operator==(const MLModelOwnerSetting&) const = default;
};

struct StorixMetadataDefinition {
  uint64_t LastModifiedTime = 0;
  std::string ContentMD5;
  uint64_t ContentLength = 0;
  bool operator==(const StorixMetadataDefinition&) const = default;
};

struct ResourceDataDefinition {
  std::string SourcePath;
  std::string DestinationPath;
  GroupOwnerDefinition GroupOwnerSetting;
  std::string StorixZrn;
  StorixMetadataDefinition StorixMetadata;
  std::optional<MLModelOwnerSetting> OwnerSetting;  // left out of written JSON when absent
  std::string ZRN;
  std::optional<std::vector<std::string>> AdditionalStagingLabelsToDownload;
  bool operator==(const ResourceDataDefinition&) const = default;
};

struct ResourceDefinition {
  std::string Id;
  std::string Name;  // left out of written JSON when empty
  std::string Type;
  std::string ArtifactZrn;
  ResourceDataDefinition Data;

  // The text that names the resource in messages, as ShownValue shows it.
  std::string String() const;
  // The artifact id of ArtifactZrn, else "invalid artifact zrn in group.json, zrn: <zrn>".
  Result<std::string> GetArtifactId() const;
  // The name under which an object-storage archive is stored; ArtifactZrn for other types.
  Result<std::string> GetArtifactName() const;

  bool operator==(const ResourceDefinition&) const = default;
};

struct SubscriptionDefinition {
  std::string Id;
  std::string Source;
  std::string Subject;
  std::string Target;
  const std::string& GetId() const { return Id; }
  const std::string& GetSource() const { return Source; }
  const std::string& GetSubject() const { return Subject; }
  const std::string& GetTarget() const { return Target; }
  bool operator==(const SubscriptionDefinition&) const = default;
};

struct ShadowDefinition {
  std::string ThingZrn;
  const std::string& GetThingZrn() const { return ThingZrn; }
  bool operator==(const ShadowDefinition&) const = default;
};

struct CertFingerprintDefinition {
  std::string Fingerprint;
  std::string ThingZrn;
  const std::string& GetFingerprint() const { return Fingerprint; }
  const std::string& GetThingZrn() const { return ThingZrn; }
  bool operator==(const CertFingerprintDefinition&) const = default;
};

struct LoggingConfigDefinition {
  StorageType Type;
  ComponentType Component;
  LogLevel Level = LogLevel::NotSet;
  model::Retention Retention{0};
  Size Space = 0;  // bytes
  bool operator==(const LoggingConfigDefinition&) const = default;
};

// ---- Sections --------------------------------------------------------------------------------

struct Resources {
  std::optional<std::vector<ResourceDefinition>> Content;
  bool operator==(const Resources&) const = default;
};

// The "DefaultConfig" of the functions section: the group's default isolation mode and user.
struct LumoDefaultConfig {
  FunctionExecutionConfig Execution;
  bool operator==(const LumoDefaultConfig&) const = default;
};

struct Lumos {
  LumoDefaultConfig DefaultConfig;
  std::optional<std::vector<LumoDefinition>> Content;
  bool operator==(const Lumos&) const = default;
};

struct Subscriptions {
  std::optional<std::vector<SubscriptionDefinition>> Content;
  bool operator==(const Subscriptions&) const = default;
};

struct ShadowSync {
  std::optional<std::vector<ShadowDefinition>> Content;
  bool operator==(const ShadowSync&) const = default;
};

struct ClientCertFingerprints {
  std::optional<std::vector<CertFingerprintDefinition>> Content;
  bool operator==(const ClientCertFingerprints&) const = default;
};

// The logging section, read and written under the key "Logging". An absent list is told from
// an empty one: loading gives the former a default rule and leaves the latter empty.
struct LoggingConfig {
  std::optional<std::vector<LoggingConfigDefinition>> Content;
  bool operator==(const LoggingConfig&) const = default;
};

struct GroupDefinitions {
  model::Resources Resources;
  model::Lumos Lumos;
  model::Subscriptions Subscriptions;
  model::ShadowSync ShadowSync;
  model::ClientCertFingerprints ClientCertFingerprints;
  model::LoggingConfig LoggingConfig;  // key "Logging"
  bool operator==(const GroupDefinitions&) const = default;
};

// The root of "group.json".
struct GroupConfig {
  std::string Zrn;
  std::string Version;
  std::string Region;
  std::optional<std::vector<Core>> Cores;
  std::optional<std::vector<Device>> Devices;
  GroupConfiguration Configuration;
  model::GroupDefinitions GroupDefinitions;

  const std::string& GetZrn() const { return Zrn; }
  const std::string& GetVersion() const { return Version; }
  const std::vector<Core>& GetCores() const;
  const std::vector<Device>& GetDevices() const;
  const std::vector<LumoDefinition>& GetLumos() const;
  const std::vector<ResourceDefinition>& GetResources() const;
  const std::vector<SubscriptionDefinition>& GetSubscriptions() const;
  const std::vector<ShadowDefinition>& GetShadowsSync() const;
  const std::vector<CertFingerprintDefinition>& GetClientCertFingerprints() const;
  const std::vector<LoggingConfigDefinition>& GetLoggingConfig() const;
  const MetricsConfig& GetMetricsConfig() const { return Configuration.Metrics; }
  // The group id of Zrn; empty when Zrn is no group version ZRN.
  std::string GetGroupId() const;
  // Resources of one type, in list order.
  std::vector<ResourceDefinition> GetMLModels() const;
  std::vector<ResourceDefinition> GetStorixArchives() const;
  std::vector<ResourceDefinition> GetSecrets() const;
  // True when the group has no core.
  bool IsEmpty() const { return GetCores().empty(); }

  bool operator==(const GroupConfig&) const = default;
};

// ---- Resource registry -----------------------------------------------------------------------

// Resources by Id; a later resource with the same Id replaces an earlier one.
struct ResourceRegistry {
  std::map<std::string, ResourceDefinition> Resources;

  // The definition, or "the resource doesn't exist, id: <id>, resources: <the whole map>".
  Result<ResourceDefinition> Get(std::string_view id) const;
};

ResourceRegistry NewResourceRegistry(const GroupConfig& group);
ResourceRegistry NewResourceRegistryFromList(const std::vector<ResourceDefinition>& resources);

// ---- Debug texts -----------------------------------------------------------------------------

// How much of one value of a group document (the cloud's choice) a message holds.
inline constexpr std::size_t kMaxShownValue = 1024;
// value as an error or a log line holds it: escaped and cut as commons::CutText does; an
// ordinary name, ZRN or path shows as it is.
std::string ShownValue(std::string_view value);

// Records as a field-name/value listing in braces ("{Id:a Name: Type:LOCAL_VOLUME ...}"), as
// used in error texts, each value as ShownValue shows it; the registry as "map[<id>:{...} ...]".
std::string DebugText(const ResourceDefinition& r);
std::string DebugText(const std::map<std::string, ResourceDefinition>& m);

}  // namespace fg::group::model
