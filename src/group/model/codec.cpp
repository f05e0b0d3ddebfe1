/*
 * Reads and writes group documents through constant tables, each of which ties the JSON keys of
 * one record to its members. FromJson and ToJson pick the table for their type with recordOf and
 * leave the walk over the document to commons, which comes back to the codecs here for fields that
 * need a conversion. Tables nest by naming the record of an inner type, so a GroupConfig is read
 * or written in one call down to its innermost fields. A further document type needs its table, a
 * record declared in the header, a branch in recordOf and an instantiation at the end.
 */
#include "group/model/codec.h"

#include <type_traits>
#include <utility>

namespace fg::group::model {

namespace {

using commons::Field;
using commons::JsonCodec;
using commons::JsonField;
using commons::JsonRecord;
using commons::JsonValue;
using commons::JsonWriter;
using commons::kJsonOmitEmpty;

// ---- Codecs of the enumerated fields ----------------------------------------------------------

// A text run through its codec; null keeps the zero value.
template <class T, Result<T> (*Parse)(std::string_view)>
Status readCoded(const JsonValue& v, std::string_view, void* member) {
  // The type check comes first, so a value that isn't text fails before Parse is reached.
  auto s = v.As<std::string>();
  if (!s) return Fail(s.error());
  // Without this line the text obtained for null would go on to Parse, and its result or error
  // would take the place of the zero value.
  if (v.IsNull()) return Ok();
  auto r = Parse(*s);
  // The member is assigned only after Parse has succeeded, so a refused text leaves it untouched
  // and the codec's own error goes up unchanged.
  if (!r) return Fail(r.error());
  *static_cast<T*>(member) = std::move(*r);
  return Ok();
}

// The cast from void* is unchecked, so this fits only members that are std::string itself, as
// StorageType and ComponentType have to be.
Status writeText(JsonWriter& w, const void* member) {
  w.String(*static_cast<const std::string*>(member));
  return Ok();
}

// A codec sees its member as void*, and its own type doesn't say which member type it expects. The
// type given to readCoded must therefore be exactly that of the member the codec is attached to in
// a table.
constexpr JsonCodec kStorageTypeCodec{readCoded<StorageType, ParseStorageType>, writeText};
constexpr JsonCodec kComponentTypeCodec{readCoded<ComponentType, ParseComponentType>, writeText};

// IsolationMode and Level are read from their names (kIsolationModeNames, kLogLevelNames);
// Retention from its text, written as nanoseconds.
constexpr JsonCodec kRetentionCodec{
    readCoded<Retention, ParseRetention>,
    [](JsonWriter& w, const void* member) -> Status {
      // The bare count is written without a unit: a retention of one second comes out as
      // 1000000000.
      w.Int(static_cast<const Retention*>(member)->count());
      return Ok();
    },
};

// Space is read from its raw text: only a bare run of digits is a size (null included in what
// fails), so only a missing key keeps the zero value.
constexpr JsonCodec kSpaceCodec{
    [](const JsonValue& v, std::string_view, void* member) -> Status {
      if (auto st = v.Check(); !st) return st;
      // Works on the raw text and not through As, which lets null pass, as readCoded relies on. So
      // 1024 is read as 1024, while null, 1.5 and 1e3 are refused and make the document
      // unreadable.
      auto s = ParseSpace(v.Raw());
      if (!s) return Fail(s.error());
      *static_cast<Size*>(member) = *s;
      return Ok();
    },
    [](JsonWriter& w, const void* member) -> Status {
      w.Int(*static_cast<const Size*>(member));
      return Ok();
    },
};

// ---- Records ----------------------------------------------------------------------------------

constexpr JsonField kCoreFields[] = {
    Field<&Core::ThingZrn>("ThingZrn"),
    Field<&Core::CertZrn>("CertZrn"),
};
// A constexpr record has to be defined before the table that nests it, so this section runs from
// inner records to outer ones.
constexpr JsonRecord<Core> kCore{kCoreFields};

// The keys are those of kCoreFields, but the table can't be shared: its entries are pointers to
// members of Device.
constexpr JsonField kDeviceFields[] = {
    Field<&Device::ThingZrn>("ThingZrn"),
    Field<&Device::CertZrn>("CertZrn"),
};
constexpr JsonRecord<Device> kDevice{kDeviceFields};

// No codec is named here, so how these values are read and written follows from the type of the
// member.
constexpr JsonField kMetricsFields[] = {
    Field<&MetricsConfig::AggregationFrequency>("AggregationFrequency"),
    Field<&MetricsConfig::UploadFrequency>("UploadFrequency"),
};
constexpr JsonRecord<MetricsConfig> kMetrics{kMetricsFields};

constexpr JsonField kConfigurationFields[] = {Field<&GroupConfiguration::Metrics>("Metrics", kMetrics)};
constexpr JsonRecord<GroupConfiguration> kConfiguration{kConfigurationFields};

constexpr JsonField kRunAsFields[] = {
    Field<&RunAs::Uid>("Uid"),
    Field<&RunAs::Gid>("Gid"),
};
constexpr JsonRecord<RunAs> kRunAs{kRunAsFields};

// The second argument of Field says how a member is coded: a table of names for IsolationMode, a
// nested record for RunAs.
constexpr JsonField kExecutionFields[] = {
    Field<&FunctionExecutionConfig::IsolationMode>("IsolationMode", kIsolationModeNames),
    Field<&FunctionExecutionConfig::RunAs>("RunAs", kRunAs),
};
// Used in two places, a function's own Environment and the DefaultConfig of the Lumos section, so
// a field added to it shows up in both.
constexpr JsonRecord<FunctionExecutionConfig> kExecution{kExecutionFields};

constexpr JsonField kAccessFields[] = {
    Field<&ResourceAccessDefinition::ResourceId>("ResourceId"),
    Field<&ResourceAccessDefinition::Permission>("Permission"),
};
constexpr JsonRecord<ResourceAccessDefinition> kAccess{kAccessFields};

constexpr JsonField kEnvFields[] = {
    Field<&Env::AccessSysfs>("AccessSysfs"),
    Field<&Env::Variables>("Variables"),
    Field<&Env::ResourceAccessPolicies>("ResourceAccessPolicies", kAccess),
    Field<&Env::Execution>("Execution", kExecution),
};
constexpr JsonRecord<Env> kEnv{kEnvFields};

constexpr JsonField kLifeCycleFields[] = {
    Field<&LifeCycleConfiguration::InitializationTimeout>("InitializationTimeout"),
    Field<&LifeCycleConfiguration::DestructionTimeout>("DestructionTimeout"),
};
constexpr JsonRecord<LifeCycleConfiguration> kLifeCycle{kLifeCycleFields};

using FDC = FunctionDeploymentConfiguration;
// Environment and LifeCycle open records of their own; the other settings are plain values. Seen
// from a function, its user id lies under DeploymentConfiguration, Environment, Execution, RunAs,
// Uid, which takes one table for each step.
constexpr JsonField kDeploymentFields[] = {
    Field<&FDC::Priority>("Priority"),
    Field<&FDC::Pinned>("Pinned"),
    Field<&FDC::Executable>("Executable"),
    Field<&FDC::ExecArgs>("ExecArgs"),
    Field<&FDC::CodeSha256>("CodeSha256"),
    Field<&FDC::CodeSize>("CodeSize"),
    Field<&FDC::Description>("Description"),
    Field<&FDC::Handler>("Handler"),
    Field<&FDC::Runtime>("Runtime"),
    Field<&FDC::MemorySize>("MemorySize"),
    Field<&FDC::Timeout>("Timeout"),
    Field<&FDC::Environment>("Environment", kEnv),
    Field<&FDC::EncodingType>("EncodingType"),
    Field<&FDC::LifeCycle>("LifeCycle", kLifeCycle),
};
constexpr JsonRecord<FDC> kDeployment{kDeploymentFields};

// No record follows this table, because its record is kLumoDefinitionJson, which the header
// exposes and which is defined further down. The same goes for the other tables here that stand
// without one.
constexpr JsonField kLumoDefinitionFields[] = {
    Field<&LumoDefinition::FunctionZrn>("FunctionZrn"),
    Field<&LumoDefinition::ArtifactZrn>("ArtifactZrn"),
    Field<&LumoDefinition::FunctionDeploymentConfiguration>("DeploymentConfiguration", kDeployment),
};

// Not to be confused with kOwnerSettingFields, which has a "GroupOwner" key as well: this record
// sits under "GroupOwnerSetting" and its values are written even when empty.
constexpr JsonField kGroupOwnerFields[] = {
    Field<&GroupOwnerDefinition::AutoAddGroupOwner>("AutoAddGroupOwner"),
    Field<&GroupOwnerDefinition::GroupOwnerId>("GroupOwnerId"),
    Field<&GroupOwnerDefinition::GroupOwner>("GroupOwner"),
};
constexpr JsonRecord<GroupOwnerDefinition> kGroupOwner{kGroupOwnerFields};

// ResolvedGid is filled by loading and never read or written.
constexpr JsonField kOwnerSettingFields[] = {
    Field<&MLModelOwnerSetting::GroupOwner>("GroupOwner", kJsonOmitEmpty),
    Field<&MLModelOwnerSetting::GroupPermission>("GroupPermission", kJsonOmitEmpty),
};
// With no entry in the table, a "ResolvedGid" key counts as unknown and is ignored, so a document
// can't set that value.
constexpr JsonRecord<MLModelOwnerSetting> kOwnerSetting{kOwnerSettingFields};

constexpr JsonField kStorixMetadataFields[] = {
    Field<&StorixMetadataDefinition::LastModifiedTime>("LastModifiedTime"),
    Field<&StorixMetadataDefinition::ContentMD5>("ContentMD5"),
    Field<&StorixMetadataDefinition::ContentLength>("ContentLength"),
};
constexpr JsonRecord<StorixMetadataDefinition> kStorixMetadata{kStorixMetadataFields};

// Holds the settings of different kinds of resource side by side. Reading fills whichever keys are
// there; whether they suit each other or the resource's Type isn't judged by the table.
constexpr JsonField kResourceDataFields[] = {
    Field<&ResourceDataDefinition::SourcePath>("SourcePath"),
    Field<&ResourceDataDefinition::DestinationPath>("DestinationPath"),
    Field<&ResourceDataDefinition::GroupOwnerSetting>("GroupOwnerSetting", kGroupOwner),
    Field<&ResourceDataDefinition::StorixZrn>("StorixZrn"),
    Field<&ResourceDataDefinition::StorixMetadata>("StorixMetadata", kStorixMetadata),
    // An absent owner setting is left out, never written as an empty object.
    Field<&ResourceDataDefinition::OwnerSetting>("OwnerSetting", kOwnerSetting, kJsonOmitEmpty),
    Field<&ResourceDataDefinition::ZRN>("ZRN"),
    Field<&ResourceDataDefinition::AdditionalStagingLabelsToDownload>("AdditionalStagingLabelsToDownload"),
};
constexpr JsonRecord<ResourceDataDefinition> kResourceData{kResourceDataFields};

// Only Name carries the omit flag: an empty Id, Type or ArtifactZrn is still written with its key.
constexpr JsonField kResourceDefinitionFields[] = {
    Field<&ResourceDefinition::Id>("Id"),
    Field<&ResourceDefinition::Name>("Name", kJsonOmitEmpty),
    Field<&ResourceDefinition::Type>("Type"),
    Field<&ResourceDefinition::ArtifactZrn>("ArtifactZrn"),
    Field<&ResourceDefinition::Data>("Data", kResourceData),
};

constexpr JsonField kSubscriptionDefinitionFields[] = {
    Field<&SubscriptionDefinition::Id>("Id"),
    Field<&SubscriptionDefinition::Source>("Source"),
    Field<&SubscriptionDefinition::Subject>("Subject"),
    Field<&SubscriptionDefinition::Target>("Target"),
};

constexpr JsonField kShadowDefinitionFields[] = {Field<&ShadowDefinition::ThingZrn>("ThingZrn")};

constexpr JsonField kCertFingerprintDefinitionFields[] = {
    Field<&CertFingerprintDefinition::Fingerprint>("Fingerprint"),
    Field<&CertFingerprintDefinition::ThingZrn>("ThingZrn"),
};

// Each field has a conversion of its own, and null doesn't mean the same for all of them: for
// Type, Component and Retention it keeps the zero value, for Space it fails the whole document.
constexpr JsonField kLoggingConfigDefinitionFields[] = {
    Field<&LoggingConfigDefinition::Type>("Type", kStorageTypeCodec),
    Field<&LoggingConfigDefinition::Component>("Component", kComponentTypeCodec),
    Field<&LoggingConfigDefinition::Level>("Level", kLogLevelNames),
    Field<&LoggingConfigDefinition::Retention>("Retention", kRetentionCodec),
    Field<&LoggingConfigDefinition::Space>("Space", kSpaceCodec),
};

// ---- Sections ---------------------------------------------------------------------------------

constexpr JsonField kResourcesFields[] = {Field<&Resources::Content>("Content", kResourceDefinitionJson)};

constexpr JsonField kLumoDefaultConfigFields[] = {Field<&LumoDefaultConfig::Execution>("Execution", kExecution)};
constexpr JsonRecord<LumoDefaultConfig> kLumoDefaultConfig{kLumoDefaultConfigFields};

// The one section with a setting beside its Content; the other five hold Content alone.
constexpr JsonField kLumosFields[] = {
    Field<&Lumos::DefaultConfig>("DefaultConfig", kLumoDefaultConfig),
    Field<&Lumos::Content>("Content", kLumoDefinitionJson),
};

// kSubscriptionDefinitionJson is only declared at this point, by the header, and defined after
// these tables. A constexpr table may refer to such an object but can't read its value, so only
// its address goes into the entry. That is what lets the section tables stand ahead of the records
// they name.
constexpr JsonField kSubscriptionsFields[] = {
    Field<&Subscriptions::Content>("Content", kSubscriptionDefinitionJson)};
constexpr JsonField kShadowSyncFields[] = {Field<&ShadowSync::Content>("Content", kShadowDefinitionJson)};
constexpr JsonField kClientCertFingerprintsFields[] = {
    Field<&ClientCertFingerprints::Content>("Content", kCertFingerprintDefinitionJson)};
constexpr JsonField kLoggingConfigFields[] = {
    Field<&LoggingConfig::Content>("Content", kLoggingConfigDefinitionJson)};

constexpr JsonField kGroupDefinitionsFields[] = {
    Field<&GroupDefinitions::Resources>("Resources", kResourcesJson),
    Field<&GroupDefinitions::Lumos>("Lumos", kLumosJson),
    Field<&GroupDefinitions::Subscriptions>("Subscriptions", kSubscriptionsJson),
    Field<&GroupDefinitions::ShadowSync>("ShadowSync", kShadowSyncJson),
    Field<&GroupDefinitions::ClientCertFingerprints>("ClientCertFingerprints", kClientCertFingerprintsJson),
    Field<&GroupDefinitions::LoggingConfig>("Logging", kLoggingConfigJson),
};

// The root of a whole document. The level of a logging rule, for instance, is reached through
// GroupDefinitions, Logging, Content and Level, with the tables above taking one step each.
constexpr JsonField kGroupConfigFields[] = {
    Field<&GroupConfig::Zrn>("Zrn"),
    Field<&GroupConfig::Version>("Version"),
    Field<&GroupConfig::Region>("Region"),
    Field<&GroupConfig::Cores>("Cores", kCore),
    Field<&GroupConfig::Devices>("Devices", kDevice),
    Field<&GroupConfig::Configuration>("Configuration", kConfiguration),
    Field<&GroupConfig::GroupDefinitions>("GroupDefinitions", kGroupDefinitionsJson),
};

}  // namespace

// These stand outside the unnamed namespace because they define the objects codec.h declares; the
// extern there also gives them external linkage, which a const at namespace scope lacks by
// default. The tables are constexpr and a JsonRecord can be built at compile time, as kCore shows,
// so they are ready before any dynamic initialiser runs and other files may use them during
// start-up.
const JsonRecord<GroupConfig> kGroupConfigJson{kGroupConfigFields};
const JsonRecord<GroupDefinitions> kGroupDefinitionsJson{kGroupDefinitionsFields};
const JsonRecord<Resources> kResourcesJson{kResourcesFields};
const JsonRecord<Lumos> kLumosJson{kLumosFields};
const JsonRecord<Subscriptions> kSubscriptionsJson{kSubscriptionsFields};
const JsonRecord<ShadowSync> kShadowSyncJson{kShadowSyncFields};
const JsonRecord<ClientCertFingerprints> kClientCertFingerprintsJson{kClientCertFingerprintsFields};
const JsonRecord<LoggingConfig> kLoggingConfigJson{kLoggingConfigFields};
const JsonRecord<LumoDefinition> kLumoDefinitionJson{kLumoDefinitionFields};
const JsonRecord<ResourceDefinition> kResourceDefinitionJson{kResourceDefinitionFields};
const JsonRecord<SubscriptionDefinition> kSubscriptionDefinitionJson{kSubscriptionDefinitionFields};
const JsonRecord<ShadowDefinition> kShadowDefinitionJson{kShadowDefinitionFields};
const JsonRecord<CertFingerprintDefinition> kCertFingerprintDefinitionJson{kCertFingerprintDefinitionFields};
const JsonRecord<LoggingConfigDefinition> kLoggingConfigDefinitionJson{kLoggingConfigDefinitionFields};

// ---- Documents -------------------------------------------------------------------------------

namespace {

// Picks the record at compile time. The branches have to be if constexpr: each returns a different
// JsonRecord type, and only the one matching T fits the return type, so the others must be
// discarded. The last else names no type; a T without a branch lands there and is meant to be
// LoggingConfigDefinition alone, as any other fails to compile.
template <class T>
const JsonRecord<T>& recordOf() {
  if constexpr (std::is_same_v<T, GroupConfig>) return kGroupConfigJson;
  else if constexpr (std::is_same_v<T, GroupDefinitions>) return kGroupDefinitionsJson;
  else if constexpr (std::is_same_v<T, Resources>) return kResourcesJson;
  else if constexpr (std::is_same_v<T, Lumos>) return kLumosJson;
  else if constexpr (std::is_same_v<T, Subscriptions>) return kSubscriptionsJson;
  else if constexpr (std::is_same_v<T, ShadowSync>) return kShadowSyncJson;
  else if constexpr (std::is_same_v<T, ClientCertFingerprints>) return kClientCertFingerprintsJson;
  else if constexpr (std::is_same_v<T, LoggingConfig>) return kLoggingConfigJson;
  else if constexpr (std::is_same_v<T, LumoDefinition>) return kLumoDefinitionJson;
  else if constexpr (std::is_same_v<T, ResourceDefinition>) return kResourceDefinitionJson;
  else if constexpr (std::is_same_v<T, SubscriptionDefinition>) return kSubscriptionDefinitionJson;
  else if constexpr (std::is_same_v<T, ShadowDefinition>) return kShadowDefinitionJson;
  else if constexpr (std::is_same_v<T, CertFingerprintDefinition>) return kCertFingerprintDefinitionJson;
  else return kLoggingConfigDefinitionJson;
}

}  // namespace

// The caller gets either a complete T or an error, never a half-filled record.
template <class T>
Result<T> FromJson(std::string_view text) {
  return commons::ParseJson(text, recordOf<T>());
}

// Gives a Result because the writer of a field codec reports a Status, which can be a failure.
template <class T>
Result<std::string> ToJson(const T& v) {
  return commons::ToJson(recordOf<T>(), v);
}

// Both templates are defined in this file and only declared in the header, so callers depend on
// the instantiations made here. A type left out of the list still compiles at the caller and then
// fails to link.
#define FG_INSTANTIATE(T)                          \
  template Result<T> FromJson<T>(std::string_view); \
  template Result<std::string> ToJson<T>(const T&);
// The same fourteen types as the records above and the branches of recordOf; the three lists have
// to be kept in step. No semicolon follows a line, since the macro brings its own.
FG_INSTANTIATE(GroupConfig)
FG_INSTANTIATE(GroupDefinitions)
FG_INSTANTIATE(Resources)
FG_INSTANTIATE(Lumos)
FG_INSTANTIATE(Subscriptions)
FG_INSTANTIATE(ShadowSync)
FG_INSTANTIATE(ClientCertFingerprints)
FG_INSTANTIATE(LoggingConfig)
FG_INSTANTIATE(LumoDefinition)
FG_INSTANTIATE(ResourceDefinition)
FG_INSTANTIATE(SubscriptionDefinition)
FG_INSTANTIATE(ShadowDefinition)
FG_INSTANTIATE(CertFingerprintDefinition)
FG_INSTANTIATE(LoggingConfigDefinition)
#undef FG_INSTANTIATE

}  // namespace fg::group::model
