#include "group/model/codec.h"

#include <utility>

namespace fg::group::model {

using commons::JsonValue;
using commons::JsonWriter;

// ---- Reading ---------------------------------------------------------------------------------

namespace {

// A record must be an object; null and absent leave it at its zero value.
Result<bool> isGiven(const JsonValue& v) {
  if (auto st = v.Check(); !st) return Fail(st.error());
  if (v.IsNullOrAbsent()) return false;
  if (!v.IsObject()) {
    // Members() names the field and the wanted type in the parser's words.
    auto m = v.Members();
    if (!m) return Fail(m.error());
    return Failf("json: cannot unmarshal {} into field {} of type object", v.TypeName(), v.Path());
  }
  return true;
}

template <class T>
Status readScalar(const JsonValue& o, std::string_view key, T& out) {
  auto r = o.Get(key).As<T>();
  if (!r) return Fail(r.error());
  out = std::move(*r);
  return Ok();
}

template <class T>
Status readOptional(const JsonValue& o, std::string_view key, std::optional<T>& out) {
  auto r = o.Get(key).AsOptional<T>();
  if (!r) return Fail(r.error());
  out = std::move(*r);
  return Ok();
}

Status readStrings(const JsonValue& o, std::string_view key, std::optional<std::vector<std::string>>& out) {
  JsonValue v = o.Get(key);
  auto items = v.Items();
  if (!items) return Fail(items.error());
  if (v.IsNullOrAbsent()) {
    out.reset();
    return Ok();
  }
  std::vector<std::string> list;
  list.reserve(items->size());
  for (const JsonValue& item : *items) {
    auto s = item.As<std::string>();
    if (!s) return Fail(s.error());
    list.push_back(std::move(*s));
  }
  out = std::move(list);
  return Ok();
}

template <class T>
Status readList(const JsonValue& o, std::string_view key, std::optional<std::vector<T>>& out) {
  JsonValue v = o.Get(key);
  auto items = v.Items();
  if (!items) return Fail(items.error());
  if (v.IsNullOrAbsent()) {
    out.reset();
    return Ok();
  }
  std::vector<T> list(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    if (auto st = ReadJson((*items)[i], list[i]); !st) return st;
  }
  out = std::move(list);
  return Ok();
}

Status readMap(const JsonValue& o, std::string_view key, std::optional<std::map<std::string, std::string>>& out) {
  JsonValue v = o.Get(key);
  auto members = v.Members();
  if (!members) return Fail(members.error());
  if (v.IsNullOrAbsent()) {
    out.reset();
    return Ok();
  }
  std::map<std::string, std::string> m;
  for (auto& [name, value] : *members) {
    auto s = value.As<std::string>();
    if (!s) return Fail(s.error());
    m.insert_or_assign(name, std::move(*s));
  }
  out = std::move(m);
  return Ok();
}

// The text of a member run through a codec; null and absent keep the zero value.
template <class T, class Codec>
Status readCoded(const JsonValue& o, std::string_view key, T& out, Codec codec) {
  JsonValue v = o.Get(key);
  auto s = v.As<std::string>();
  if (!s) return Fail(s.error());
  if (v.IsNullOrAbsent()) return Ok();
  auto r = codec(*s);
  if (!r) return Fail(r.error());
  out = std::move(*r);
  return Ok();
}

#define FG_TRY(expr)              \
  do {                            \
    if (auto st_ = (expr); !st_)  \
      return st_;                 \
  } while (0)

Status readExecution(const JsonValue& v, FunctionExecutionConfig& out) {
  auto given = isGiven(v);
  if (!given) return Fail(given.error());
  if (!*given) return Ok();
  // IsolationMode: a JSON text through its codec; null reads as the default mode.
  JsonValue mode = v.Get("IsolationMode");
  auto text = mode.As<std::string>();
  if (!text) return Fail(text.error());
  auto m = ParseIsolationMode(*text);
  if (!m) return Fail(m.error());
  out.IsolationMode = *m;
  JsonValue runAs = v.Get("RunAs");
  auto runAsGiven = isGiven(runAs);
  if (!runAsGiven) return Fail(runAsGiven.error());
  if (*runAsGiven) {
    FG_TRY(readOptional(runAs, "Uid", out.RunAs.Uid));
    FG_TRY(readOptional(runAs, "Gid", out.RunAs.Gid));
  }
  return Ok();
}

Status readEnv(const JsonValue& v, Env& out) {
  auto given = isGiven(v);
  if (!given) return Fail(given.error());
  if (!*given) return Ok();
  FG_TRY(readScalar(v, "AccessSysfs", out.AccessSysfs));
  FG_TRY(readMap(v, "Variables", out.Variables));
  FG_TRY(readList(v, "ResourceAccessPolicies", out.ResourceAccessPolicies));
  return readExecution(v.Get("Execution"), out.Execution);
}

Status readDeploymentConfiguration(const JsonValue& v, FunctionDeploymentConfiguration& out) {
  auto given = isGiven(v);
  if (!given) return Fail(given.error());
  if (!*given) return Ok();
  FG_TRY(readScalar(v, "Priority", out.Priority));
  FG_TRY(readScalar(v, "Pinned", out.Pinned));
  FG_TRY(readScalar(v, "Executable", out.Executable));
  FG_TRY(readStrings(v, "ExecArgs", out.ExecArgs));
  FG_TRY(readScalar(v, "CodeSha256", out.CodeSha256));
  FG_TRY(readScalar(v, "CodeSize", out.CodeSize));
  FG_TRY(readScalar(v, "Description", out.Description));
  FG_TRY(readScalar(v, "Handler", out.Handler));
  FG_TRY(readScalar(v, "Runtime", out.Runtime));
  FG_TRY(readScalar(v, "MemorySize", out.MemorySize));
  FG_TRY(readScalar(v, "Timeout", out.Timeout));
  FG_TRY(readEnv(v.Get("Environment"), out.Environment));
  FG_TRY(readScalar(v, "EncodingType", out.EncodingType));
  JsonValue life = v.Get("LifeCycle");
  auto lifeGiven = isGiven(life);
  if (!lifeGiven) return Fail(lifeGiven.error());
  if (*lifeGiven) {
    FG_TRY(readScalar(life, "InitializationTimeout", out.LifeCycle.InitializationTimeout));
    FG_TRY(readScalar(life, "DestructionTimeout", out.LifeCycle.DestructionTimeout));
  }
  return Ok();
}

Status readResourceData(const JsonValue& v, ResourceDataDefinition& out) {
  auto given = isGiven(v);
  if (!given) return Fail(given.error());
  if (!*given) return Ok();
  FG_TRY(readScalar(v, "SourcePath", out.SourcePath));
  FG_TRY(readScalar(v, "DestinationPath", out.DestinationPath));
  JsonValue gos = v.Get("GroupOwnerSetting");
  auto gosGiven = isGiven(gos);
  if (!gosGiven) return Fail(gosGiven.error());
  if (*gosGiven) {
    FG_TRY(readScalar(gos, "AutoAddGroupOwner", out.GroupOwnerSetting.AutoAddGroupOwner));
    FG_TRY(readScalar(gos, "GroupOwnerId", out.GroupOwnerSetting.GroupOwnerId));
    FG_TRY(readScalar(gos, "GroupOwner", out.GroupOwnerSetting.GroupOwner));
  }
  FG_TRY(readScalar(v, "StorixZrn", out.StorixZrn));
  JsonValue meta = v.Get("StorixMetadata");
  auto metaGiven = isGiven(meta);
  if (!metaGiven) return Fail(metaGiven.error());
  if (*metaGiven) {
    FG_TRY(readScalar(meta, "LastModifiedTime", out.StorixMetadata.LastModifiedTime));
    FG_TRY(readScalar(meta, "ContentMD5", out.StorixMetadata.ContentMD5));
    FG_TRY(readScalar(meta, "ContentLength", out.StorixMetadata.ContentLength));
  }
  JsonValue owner = v.Get("OwnerSetting");
  auto ownerGiven = isGiven(owner);
  if (!ownerGiven) return Fail(ownerGiven.error());
  if (*ownerGiven) {
    MLModelOwnerSetting s;
    FG_TRY(readOptional(owner, "GroupOwner", s.GroupOwner));
    FG_TRY(readOptional(owner, "GroupPermission", s.GroupPermission));
    out.OwnerSetting = std::move(s);
  } else {
    out.OwnerSetting.reset();
  }
  FG_TRY(readScalar(v, "ZRN", out.ZRN));
  return readStrings(v, "AdditionalStagingLabelsToDownload", out.AdditionalStagingLabelsToDownload);
}

}  // namespace

Status ReadJson(const JsonValue& v, ResourceAccessDefinition& out);
Status ReadJson(const JsonValue& v, Core& out);
Status ReadJson(const JsonValue& v, Device& out);

Status ReadJson(const JsonValue& v, ResourceAccessDefinition& out) {
  auto given = isGiven(v);
  if (!given) return Fail(given.error());
  if (!*given) return Ok();
  FG_TRY(readScalar(v, "ResourceId", out.ResourceId));
  return readScalar(v, "Permission", out.Permission);
}

// A core and a device are read alike: a thing and its certificate.
template <class Thing>
Status readThing(const JsonValue& v, Thing& out) {
  auto given = isGiven(v);
  if (!given) return Fail(given.error());
  if (!*given) return Ok();
  FG_TRY(readScalar(v, "ThingZrn", out.ThingZrn));
  return readScalar(v, "CertZrn", out.CertZrn);
}

Status ReadJson(const JsonValue& v, Core& out) { return readThing(v, out); }
Status ReadJson(const JsonValue& v, Device& out) { return readThing(v, out); }

Status ReadJson(const JsonValue& v, LumoDefinition& out) {
  auto given = isGiven(v);
  if (!given) return Fail(given.error());
  if (!*given) return Ok();
  FG_TRY(readScalar(v, "FunctionZrn", out.FunctionZrn));
  FG_TRY(readScalar(v, "ArtifactZrn", out.ArtifactZrn));
  return readDeploymentConfiguration(v.Get("DeploymentConfiguration"), out.FunctionDeploymentConfiguration);
}

Status ReadJson(const JsonValue& v, ResourceDefinition& out) {
  auto given = isGiven(v);
  if (!given) return Fail(given.error());
  if (!*given) return Ok();
  FG_TRY(readScalar(v, "Id", out.Id));
  FG_TRY(readScalar(v, "Name", out.Name));
  FG_TRY(readScalar(v, "Type", out.Type));
  FG_TRY(readScalar(v, "ArtifactZrn", out.ArtifactZrn));
  return readResourceData(v.Get("Data"), out.Data);
}

Status ReadJson(const JsonValue& v, SubscriptionDefinition& out) {
  auto given = isGiven(v);
  if (!given) return Fail(given.error());
  if (!*given) return Ok();
  FG_TRY(readScalar(v, "Id", out.Id));
  FG_TRY(readScalar(v, "Source", out.Source));
  FG_TRY(readScalar(v, "Subject", out.Subject));
  return readScalar(v, "Target", out.Target);
}

Status ReadJson(const JsonValue& v, ShadowDefinition& out) {
  auto given = isGiven(v);
  if (!given) return Fail(given.error());
  if (!*given) return Ok();
  return readScalar(v, "ThingZrn", out.ThingZrn);
}

Status ReadJson(const JsonValue& v, CertFingerprintDefinition& out) {
  auto given = isGiven(v);
  if (!given) return Fail(given.error());
  if (!*given) return Ok();
  FG_TRY(readScalar(v, "Fingerprint", out.Fingerprint));
  return readScalar(v, "ThingZrn", out.ThingZrn);
}

Status ReadJson(const JsonValue& v, LoggingConfigDefinition& out) {
  auto given = isGiven(v);
  if (!given) return Fail(given.error());
  if (!*given) return Ok();
  FG_TRY(readCoded(v, "Type", out.Type, ParseStorageType));
  FG_TRY(readCoded(v, "Component", out.Component, ParseComponentType));
  FG_TRY(readCoded(v, "Level", out.Level, ParseLogLevel));
  FG_TRY(readCoded(v, "Retention", out.Retention, ParseRetention));
  // Space is read from its raw text: only a bare run of digits is a size (null included in
  // what fails), so only a missing key keeps the zero value.
  JsonValue space = v.Get("Space");
  if (auto st = space.Check(); !st) return st;
  if (!space.IsAbsent()) {
    auto s = ParseSpace(space.Raw());
    if (!s) return Fail(s.error());
    out.Space = *s;
  }
  return Ok();
}

Status ReadJson(const JsonValue& v, Resources& out) {
  auto given = isGiven(v);
  if (!given) return Fail(given.error());
  if (!*given) return Ok();
  return readList(v, "Content", out.Content);
}

Status ReadJson(const JsonValue& v, Lumos& out) {
  auto given = isGiven(v);
  if (!given) return Fail(given.error());
  if (!*given) return Ok();
  JsonValue def = v.Get("DefaultConfig");
  auto defGiven = isGiven(def);
  if (!defGiven) return Fail(defGiven.error());
  if (*defGiven) FG_TRY(readExecution(def.Get("Execution"), out.DefaultConfig.Execution));
  return readList(v, "Content", out.Content);
}

Status ReadJson(const JsonValue& v, Subscriptions& out) {
  auto given = isGiven(v);
  if (!given) return Fail(given.error());
  if (!*given) return Ok();
  return readList(v, "Content", out.Content);
}

Status ReadJson(const JsonValue& v, ShadowSync& out) {
  auto given = isGiven(v);
  if (!given) return Fail(given.error());
  if (!*given) return Ok();
  return readList(v, "Content", out.Content);
}

Status ReadJson(const JsonValue& v, ClientCertFingerprints& out) {
  auto given = isGiven(v);
  if (!given) return Fail(given.error());
  if (!*given) return Ok();
  return readList(v, "Content", out.Content);
}

Status ReadJson(const JsonValue& v, LoggingConfig& out) {
  auto given = isGiven(v);
  if (!given) return Fail(given.error());
  if (!*given) return Ok();
  return readList(v, "Content", out.Content);
}

Status ReadJson(const JsonValue& v, GroupDefinitions& out) {
  auto given = isGiven(v);
  if (!given) return Fail(given.error());
  if (!*given) return Ok();
  FG_TRY(ReadJson(v.Get("Resources"), out.Resources));
  FG_TRY(ReadJson(v.Get("Lumos"), out.Lumos));
  FG_TRY(ReadJson(v.Get("Subscriptions"), out.Subscriptions));
  FG_TRY(ReadJson(v.Get("ShadowSync"), out.ShadowSync));
  FG_TRY(ReadJson(v.Get("ClientCertFingerprints"), out.ClientCertFingerprints));
  return ReadJson(v.Get("Logging"), out.LoggingConfig);
}

Status ReadJson(const JsonValue& v, GroupConfig& out) {
  auto given = isGiven(v);
  if (!given) return Fail(given.error());
  if (!*given) return Ok();
  FG_TRY(readScalar(v, "Zrn", out.Zrn));
  FG_TRY(readScalar(v, "Version", out.Version));
  FG_TRY(readScalar(v, "Region", out.Region));
  FG_TRY(readList(v, "Cores", out.Cores));
  FG_TRY(readList(v, "Devices", out.Devices));
  JsonValue conf = v.Get("Configuration");
  auto confGiven = isGiven(conf);
  if (!confGiven) return Fail(confGiven.error());
  if (*confGiven) {
    JsonValue metrics = conf.Get("Metrics");
    auto metricsGiven = isGiven(metrics);
    if (!metricsGiven) return Fail(metricsGiven.error());
    if (*metricsGiven) {
      FG_TRY(readScalar(metrics, "AggregationFrequency", out.Configuration.Metrics.AggregationFrequency));
      FG_TRY(readScalar(metrics, "UploadFrequency", out.Configuration.Metrics.UploadFrequency));
    }
  }
  return ReadJson(v.Get("GroupDefinitions"), out.GroupDefinitions);
}

// ---- Writing ---------------------------------------------------------------------------------

namespace {

void writeStrings(JsonWriter& w, const std::optional<std::vector<std::string>>& l) {
  if (!l) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : *l) w.String(s);
  w.EndArray();
}

template <class T>
Status writeList(JsonWriter& w, const std::optional<std::vector<T>>& l) {
  if (!l) {
    w.Null();
    return Ok();
  }
  w.BeginArray();
  for (const auto& item : *l) FG_TRY(WriteJson(w, item));
  w.EndArray();
  return Ok();
}

void writeOptionalUint(JsonWriter& w, const std::optional<uint32_t>& v) {
  if (v) {
    w.Uint(*v);
  } else {
    w.Null();
  }
}

Status writeExecution(JsonWriter& w, const FunctionExecutionConfig& e) {
  auto mode = IsolationModeText(e.IsolationMode);
  if (!mode) return Fail(mode.error());
  w.BeginObject();
  w.Member("IsolationMode", *mode);
  w.Key("RunAs").BeginObject();
  w.Key("Uid");
  writeOptionalUint(w, e.RunAs.Uid);
  w.Key("Gid");
  writeOptionalUint(w, e.RunAs.Gid);
  w.EndObject();
  w.EndObject();
  return Ok();
}

Status writeAccess(JsonWriter& w, const ResourceAccessDefinition& a) {
  w.BeginObject().Member("ResourceId", a.ResourceId).Member("Permission", a.Permission).EndObject();
  return Ok();
}

Status writeEnv(JsonWriter& w, const Env& e) {
  w.BeginObject();
  w.Member("AccessSysfs", e.AccessSysfs);
  w.Key("Variables");
  if (e.Variables) {
    // Sorted by name, as the map holds them.
    w.BeginObject();
    for (const auto& [k, v] : *e.Variables) w.Member(k, v);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("ResourceAccessPolicies");
  if (e.ResourceAccessPolicies) {
    w.BeginArray();
    for (const auto& a : *e.ResourceAccessPolicies) FG_TRY(writeAccess(w, a));
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("Execution");
  FG_TRY(writeExecution(w, e.Execution));
  w.EndObject();
  return Ok();
}

Status writeCoreOrDevice(JsonWriter& w, const std::string& thing, const std::string& cert) {
  w.BeginObject().Member("ThingZrn", thing).Member("CertZrn", cert).EndObject();
  return Ok();
}

}  // namespace

Status WriteJson(JsonWriter& w, const Core& v);
Status WriteJson(JsonWriter& w, const Device& v);
Status WriteJson(JsonWriter& w, const Core& v) { return writeCoreOrDevice(w, v.ThingZrn, v.CertZrn); }
Status WriteJson(JsonWriter& w, const Device& v) { return writeCoreOrDevice(w, v.ThingZrn, v.CertZrn); }

Status WriteJson(JsonWriter& w, const LumoDefinition& v) {
  const auto& c = v.FunctionDeploymentConfiguration;
  w.BeginObject();
  w.Member("FunctionZrn", v.FunctionZrn);
  w.Member("ArtifactZrn", v.ArtifactZrn);
  w.Key("DeploymentConfiguration").BeginObject();
  w.Key("Priority").Int(c.Priority);
  w.Member("Pinned", c.Pinned);
  w.Member("Executable", c.Executable);
  w.Key("ExecArgs");
  writeStrings(w, c.ExecArgs);
  w.Member("CodeSha256", c.CodeSha256);
  w.Key("CodeSize").Int(c.CodeSize);
  w.Member("Description", c.Description);
  w.Member("Handler", c.Handler);
  w.Member("Runtime", c.Runtime);
  w.Key("MemorySize").Int(c.MemorySize);
  w.Key("Timeout").Int(c.Timeout);
  w.Key("Environment");
  FG_TRY(writeEnv(w, c.Environment));
  w.Member("EncodingType", c.EncodingType);
  w.Key("LifeCycle").BeginObject();
  w.Key("InitializationTimeout").Int(c.LifeCycle.InitializationTimeout);
  w.Key("DestructionTimeout").Int(c.LifeCycle.DestructionTimeout);
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return Ok();
}

Status WriteJson(JsonWriter& w, const ResourceDefinition& v) {
  const auto& d = v.Data;
  w.BeginObject();
  w.Member("Id", v.Id);
  if (!v.Name.empty()) w.Member("Name", v.Name);
  w.Member("Type", v.Type);
  w.Member("ArtifactZrn", v.ArtifactZrn);
  w.Key("Data").BeginObject();
  w.Member("SourcePath", d.SourcePath);
  w.Member("DestinationPath", d.DestinationPath);
  w.Key("GroupOwnerSetting").BeginObject();
  w.Member("AutoAddGroupOwner", d.GroupOwnerSetting.AutoAddGroupOwner);
  w.Member("GroupOwnerId", d.GroupOwnerSetting.GroupOwnerId);
  w.Member("GroupOwner", d.GroupOwnerSetting.GroupOwner);
  w.EndObject();
  w.Member("StorixZrn", d.StorixZrn);
  w.Key("StorixMetadata").BeginObject();
  w.Key("LastModifiedTime").Uint(d.StorixMetadata.LastModifiedTime);
  w.Member("ContentMD5", d.StorixMetadata.ContentMD5);
  w.Key("ContentLength").Uint(d.StorixMetadata.ContentLength);
  w.EndObject();
  // An absent owner setting is left out, never written as an empty object.
  if (d.OwnerSetting) {
    w.Key("OwnerSetting").BeginObject();
    if (d.OwnerSetting->GroupOwner) w.Member("GroupOwner", *d.OwnerSetting->GroupOwner);
    if (d.OwnerSetting->GroupPermission) w.Member("GroupPermission", *d.OwnerSetting->GroupPermission);
    w.EndObject();
  }
  w.Member("ZRN", d.ZRN);
  w.Key("AdditionalStagingLabelsToDownload");
  writeStrings(w, d.AdditionalStagingLabelsToDownload);
  w.EndObject();
  w.EndObject();
  return Ok();
}

Status WriteJson(JsonWriter& w, const SubscriptionDefinition& v) {
  w.BeginObject()
      .Member("Id", v.Id)
      .Member("Source", v.Source)
      .Member("Subject", v.Subject)
      .Member("Target", v.Target)
      .EndObject();
  return Ok();
}

Status WriteJson(JsonWriter& w, const ShadowDefinition& v) {
  w.BeginObject().Member("ThingZrn", v.ThingZrn).EndObject();
  return Ok();
}

Status WriteJson(JsonWriter& w, const CertFingerprintDefinition& v) {
  w.BeginObject().Member("Fingerprint", v.Fingerprint).Member("ThingZrn", v.ThingZrn).EndObject();
  return Ok();
}

Status WriteJson(JsonWriter& w, const LoggingConfigDefinition& v) {
  w.BeginObject();
  w.Member("Type", v.Type);
  w.Member("Component", v.Component);
  w.Key("Level").Int(static_cast<int64_t>(v.Level));
  w.Key("Retention").Int(v.Retention.count());
  w.Key("Space").Int(v.Space);
  w.EndObject();
  return Ok();
}

Status WriteJson(JsonWriter& w, const Resources& v) {
  w.BeginObject().Key("Content");
  FG_TRY(writeList(w, v.Content));
  w.EndObject();
  return Ok();
}

Status WriteJson(JsonWriter& w, const Lumos& v) {
  w.BeginObject();
  w.Key("DefaultConfig").BeginObject().Key("Execution");
  FG_TRY(writeExecution(w, v.DefaultConfig.Execution));
  w.EndObject();
  w.Key("Content");
  FG_TRY(writeList(w, v.Content));
  w.EndObject();
  return Ok();
}

Status WriteJson(JsonWriter& w, const Subscriptions& v) {
  w.BeginObject().Key("Content");
  FG_TRY(writeList(w, v.Content));
  w.EndObject();
  return Ok();
}

Status WriteJson(JsonWriter& w, const ShadowSync& v) {
  w.BeginObject().Key("Content");
  FG_TRY(writeList(w, v.Content));
  w.EndObject();
  return Ok();
}

Status WriteJson(JsonWriter& w, const ClientCertFingerprints& v) {
  w.BeginObject().Key("Content");
  FG_TRY(writeList(w, v.Content));
  w.EndObject();
  return Ok();
}

Status WriteJson(JsonWriter& w, const LoggingConfig& v) {
  w.BeginObject().Key("Content");
  FG_TRY(writeList(w, v.Content));
  w.EndObject();
  return Ok();
}

Status WriteJson(JsonWriter& w, const GroupDefinitions& v) {
  w.BeginObject();
  w.Key("Resources");
  FG_TRY(WriteJson(w, v.Resources));
  w.Key("Lumos");
  FG_TRY(WriteJson(w, v.Lumos));
  w.Key("Subscriptions");
  FG_TRY(WriteJson(w, v.Subscriptions));
  w.Key("ShadowSync");
  FG_TRY(WriteJson(w, v.ShadowSync));
  w.Key("ClientCertFingerprints");
  FG_TRY(WriteJson(w, v.ClientCertFingerprints));
  w.Key("Logging");
  FG_TRY(WriteJson(w, v.LoggingConfig));
  w.EndObject();
  return Ok();
}

Status WriteJson(JsonWriter& w, const GroupConfig& v) {
  w.BeginObject();
  w.Member("Zrn", v.Zrn);
  w.Member("Version", v.Version);
  w.Member("Region", v.Region);
  w.Key("Cores");
  FG_TRY(writeList(w, v.Cores));
  w.Key("Devices");
  FG_TRY(writeList(w, v.Devices));
  w.Key("Configuration").BeginObject();
  w.Key("Metrics").BeginObject();
  w.Member("AggregationFrequency", v.Configuration.Metrics.AggregationFrequency);
  w.Member("UploadFrequency", v.Configuration.Metrics.UploadFrequency);
  w.EndObject();
  w.EndObject();
  w.Key("GroupDefinitions");
  FG_TRY(WriteJson(w, v.GroupDefinitions));
  w.EndObject();
  return Ok();
}

#undef FG_TRY

// ---- Documents -------------------------------------------------------------------------------

template <class T>
Result<T> FromJson(std::string_view text) {
  auto doc = commons::json::Parse(text);
  if (!doc) return Fail(doc.error());
  T out{};
  if (auto st = ReadJson(*doc, out); !st) return Fail(st.error());
  return out;
}

template <class T>
Result<std::string> ToJson(const T& v) {
  JsonWriter w;
  if (auto st = WriteJson(w, v); !st) return Fail(st.error());
  return w.Finish();
}

#define FG_INSTANTIATE(T)                          \
  template Result<T> FromJson<T>(std::string_view); \
  template Result<std::string> ToJson<T>(const T&);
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
