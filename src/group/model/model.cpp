/*
 * Converts text fields of a group document to typed values and back, matches resource names
 * against patterns, and gives accessors and debug texts over the parsed records. Each pattern is
 * compiled once, on first use, and shared by later calls. Getters for optional lists share a
 * helper that stands in an empty list, so callers can iterate without testing for absence. The
 * registry holds copies of the resources keyed by Id, so later changes to the group do not reach
 * it. Document values quoted in the errors built here go through ShownValue, which bounds their
 * length.
 */
#include "group/model/model.h"

#include <re2/re2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "commons/duration.h"
#include "commons/json_record.h"
#include "commons/parse_int.h"
#include "commons/quote.h"
#include "commons/sha256.h"

namespace fg::group::model {

// ---- Codecs ----------------------------------------------------------------------------------

namespace {

// The first name of a mode is the one written.
constexpr commons::JsonEnumName kIsolationModes[] = {
    {"", kIsolationDefault},
    {"NoContainer", kNoContainer},
    {"FerngateContainer", kFerngateContainer},
    {"Default", kIsolationDefault},
};

// These numbers are cast straight to LogLevel, compared by LowerLevel and written to the logging
// extract, so they must stay in step with the enum.
constexpr commons::JsonEnumName kLevels[] = {
    {"NOTSET", 0}, {"TRACE", 1}, {"DEBUG", 2}, {"INFO", 3}, {"WARN", 4}, {"ERROR", 5}, {"FATAL", 6},
};

}  // namespace

// The first message is for a text that is not in the table, the second for a number that is not.
const commons::JsonEnum kIsolationModeNames{kIsolationModes,
                                            "unsupported isolation mode received in group.json, mode: {}",
                                            "invalid isolation mode received, mode: {}"};

const commons::JsonEnum kLogLevelNames{kLevels, "invalid log level, value: {}", {}, commons::kJsonEnumAsNumber};

Result<IsolationMode> ParseIsolationMode(std::string_view text) {
  auto mode = commons::ParseEnumName(kIsolationModeNames, text);
  if (!mode) return Fail(mode.error());
  return static_cast<IsolationMode>(*mode);
}

// Reading "Default" and writing the mode again gives "", since both names stand for 0 and the
// empty one comes first in the table.
Result<std::string> IsolationModeText(IsolationMode mode) {
  auto name = commons::EnumName(kIsolationModeNames, mode);
  if (!name) return Fail(name.error());
  return std::string(*name);
}

Result<LogLevel> ParseLogLevel(std::string_view text) {
  auto level = commons::ParseEnumName(kLogLevelNames, text);
  if (!level) return Fail(level.error());
  return static_cast<LogLevel>(*level);
}

std::string_view String(LogLevel level) {
  auto name = commons::EnumName(kLogLevelNames, static_cast<int64_t>(level));
  if (!name) {
    // Only ever reached through a bug: levels come from the codec above.
    std::fputs("unable to convert LogLevel to string because it's an invalid value\n", stderr);
    std::abort();
  }
  return *name;
}

bool LowerLevel(LogLevel a, LogLevel b) { return static_cast<int>(a) < static_cast<int>(b); }

Result<StorageType> ParseStorageType(std::string_view text) {
  // The comparison is exact, case included, so "filesystem" is refused.
  if (text == kFileSystem || text == kZANTHSkylog) return StorageType(text);
  return Fail(fmt::format("invalid storage type, value: {}", ShownValue(text)));
}

Result<ComponentType> ParseComponentType(std::string_view text) {
  if (text == kLumoComponent || text == kFerngateSystemComponent || text == kCrashComponent)
    return ComponentType(text);
  return Fail(fmt::format("invalid component type, value: {}", ShownValue(text)));
}

Result<Retention> ParseRetention(std::string_view text) {
  auto d = commons::ParseDuration(text);
  if (!d) return Fail(d.error());
  // A zero duration is accepted, since zero means that no retention is given.
  if (d->count() < 0) return Fail("'Retention' should be larger than 0");
  return *d;
}

Result<Size> ParseSpace(std::string_view rawJson) {
  static const RE2 kDigits(R"(^(\d+)$)");
  // The check runs on the raw JSON text, so forms such as 1.5, 1e3, -5 or a quoted "128" are
  // refused before any number is parsed.
  if (!RE2::FullMatch(re2::StringPiece(rawJson.data(), rawJson.size()), kDigits))
    return Fail(R"(the format of the 'Space' needs to satisfy regex: ^(\d+)$)");
  std::string digits(rawJson);
  auto parsed = commons::ParseInt(digits);
  if (!parsed) return Fail(Error::Wrap("Space", parsed.error()));
  const int64_t kib = *parsed;
  if (kib == 0) return Fail("'Space' needs to be >=1");
  // The byte count must still fit: a wrapped product would read as a negative space.
  if (kib > std::numeric_limits<int64_t>::max() / 1024)
    return Failf("'Space' is too large, value: {}", ShownValue(digits));
  // For example, 128 becomes 131072. The largest count the check above lets through is
  // 9007199254740991, which gives 9223372036854774784 and still fits in 64 bits.
  return static_cast<Size>(kib) * 1024;
}

// ---- Patterns --------------------------------------------------------------------------------

namespace {

std::optional<std::vector<std::string>> captures(const RE2& re, std::string_view text) {
  const int n = re.NumberOfCapturingGroups();
  // RE2 takes an array of pointers to Arg, so three parallel vectors are used: out receives the
  // texts, args wraps the address of each string, and ptrs points at each Arg. They get their full
  // size up front, because growing one later would move its elements and leave the stored
  // addresses dangling.
  std::vector<std::string> out(static_cast<size_t>(n));
  std::vector<RE2::Arg> args(static_cast<size_t>(n));
  std::vector<const RE2::Arg*> ptrs(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    args[i] = RE2::Arg(&out[i]);
    ptrs[i] = &args[i];
  }
  // PartialMatchN adds no anchors, so only a ^ or $ in the pattern itself ties it to the ends of
  // the text. The group version pattern has neither and can match in the middle; the two artifact
  // patterns begin with ^ but accept trailing text.
  if (!RE2::PartialMatchN(re2::StringPiece(text.data(), text.size()), re, ptrs.data(), n)) return std::nullopt;
  return out;
}

// The function-local static is built on the first call, and C++ makes that initialization
// thread-safe. It also avoids depending on the order in which globals of different source files
// are constructed. The size is passed along because a string_view need not end in a null
// character.
const RE2& groupVersionRe() {
  static const RE2 re{re2::StringPiece(kGroupVersionZrnPattern.data(), kGroupVersionZrnPattern.size())};
  return re;
}
const RE2& functionArtifactRe() {
  static const RE2 re{re2::StringPiece(kFunctionArtifactZrnPattern.data(), kFunctionArtifactZrnPattern.size())};
  return re;
}
const RE2& resourceArtifactRe() {
  static const RE2 re{re2::StringPiece(kResourceArtifactZrnPattern.data(), kResourceArtifactZrnPattern.size())};
  return re;
}
const RE2& thingRe() {
  static const RE2 re{re2::StringPiece(kThingZrnPattern.data(), kThingZrnPattern.size())};
  return re;
}
const RE2& cloudThingRe() {
  static const RE2 re{re2::StringPiece(kCloudThingZrnPattern.data(), kCloudThingZrnPattern.size())};
  return re;
}

}  // namespace

std::optional<std::vector<std::string>> MatchGroupVersionZrn(std::string_view zrn) {
  return captures(groupVersionRe(), zrn);
}
std::optional<std::vector<std::string>> MatchFunctionArtifactZrn(std::string_view zrn) {
  return captures(functionArtifactRe(), zrn);
}
std::optional<std::vector<std::string>> MatchResourceArtifactZrn(std::string_view zrn) {
  return captures(resourceArtifactRe(), zrn);
}
std::optional<std::string> MatchThingZrn(std::string_view zrn) {
  auto c = captures(thingRe(), zrn);
  if (!c) return std::nullopt;
  // Index 0 is the first capture, not the whole match. A text ending in "thing/core1" gives
  // "core1"; one ending in just "thing/" gives an empty name, which is still a match and not
  // nullopt.
  return std::move((*c)[0]);
}
std::optional<std::string> MatchCloudThingZrn(std::string_view zrn) {
  std::string name;
  // The name may hold only letters, digits, underscores, colons and hyphens, so a ZRN ending in
  // "thing/a/b" is refused here although MatchThingZrn accepts it.
  if (!RE2::FullMatch(re2::StringPiece(zrn.data(), zrn.size()), cloudThingRe(), &name)) return std::nullopt;
  return name;
}

// ---- Records ---------------------------------------------------------------------------------

std::vector<std::string> Env::GetVariablesList() const {
  std::vector<std::string> out;
  if (!Variables) return out;
  out.reserve(Variables->size());
  // The map iterates by key, so the entries come out in name order: B=2 and A=1 are listed as
  // "A=1", "B=2". Nothing is quoted or escaped.
  for (const auto& [k, v] : *Variables) out.push_back(k + "=" + v);
  return out;
}

void Env::Insert(std::string name, std::string value) {
  // The assignment below needs a map to exist. It overwrites a variable of the same name, where
  // std::map's insert would keep the old value.
  if (!Variables) Variables.emplace();
  (*Variables)[std::move(name)] = std::move(value);
}

namespace {
// Returns a reference to the list itself or to one static empty vector per element type, so
// nothing is copied. A reference to a real list is valid only while its owner lives and the
// optional is not reset or replaced, and changes to the list can invalidate iterators and element
// references.
template <class T>
const std::vector<T>& listOrEmpty(const std::optional<std::vector<T>>& l) {
  static const std::vector<T> empty;
  return l ? *l : empty;
}
}  // namespace

std::string LumoDefinition::GetArtifactId() const {
  auto c = MatchFunctionArtifactZrn(ArtifactZrn);
  // Captures count from 0: the group id, the deployment id, then the artifact id. A ZRN ending in
  // "groups/g1/deployments/d1/artifacts/lumo/a1" therefore gives "a1".
  return c ? (*c)[2] : std::string();
}

const std::vector<std::string>& LumoDefinition::GetExecArgs() const {
  return listOrEmpty(FunctionDeploymentConfiguration.ExecArgs);
}

namespace {
bool isLocal(std::string_view t) { return t == kLocalDevice || t == kLocalVolume; }
bool isObjectStorage(std::string_view t) { return t == kMLModelStorixObject || t == kStorixObjectGenericArchive; }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// The field shown depends on Type: the source path for devices and volumes, the object's ZRN for
// models and archives, the secret's ZRN for secrets. A type that is none of these falls back to
// the Id.
std::string ResourceDefinition::String() const {
  if (isLocal(Type)) return ShownValue(Data.SourcePath);
  if (isObjectStorage(Type)) return ShownValue(Data.StorixZrn);
  if (Type == kSecretkeepSecret) return ShownValue(Data.ZRN);
  return ShownValue(Id);
}

Result<std::string> ResourceDefinition::GetArtifactId() const {
  auto c = MatchResourceArtifactZrn(ArtifactZrn);
  // A mismatch is an error here, while the function definition's method of the same name returns
  // an empty id.
  if (!c) return Fail("invalid artifact zrn in group.json, zrn: " + ShownValue(ArtifactZrn));
  return (*c)[2];
}

Result<std::string> ResourceDefinition::GetArtifactName() const {
  if (!isObjectStorage(Type)) return ArtifactZrn;
  const std::string& zrn = Data.StorixZrn;
  if (zrn.empty()) return Fail("Storix Zrn is missing in the resource definition, definition: &" + DebugText(*this));
  std::string_view ext;
  // The suffix test is case-sensitive, so ".ZIP" is refused. ext views a string literal and so
  // stays valid for the format call below.
  if (endsWith(zrn, ".zip")) {
    ext = ".zip";
  } else if (endsWith(zrn, ".tar.gz")) {
    ext = ".tar.gz";
  } else {
    return Fail(
        "the artifact referenced by the Storix ZRN does not have a supported archive file extension, zrn: " +
        ShownValue(zrn));
  }
  // The hash covers the whole ZRN text, not the content of the object. A ZRN ending in ".tar.gz"
  // with LastModifiedTime 1700 gives 64 hex digits followed by ".tar.gz::1700". The same ZRN with
  // another time gives another name, so the versions are told apart.
  return fmt::format("{}{}::{}", commons::Sha256Hex(zrn), ext, Data.StorixMetadata.LastModifiedTime);
}

const std::vector<Core>& GroupConfig::GetCores() const { return listOrEmpty(Cores); }
const std::vector<Device>& GroupConfig::GetDevices() const { return listOrEmpty(Devices); }
const std::vector<LumoDefinition>& GroupConfig::GetLumos() const { return listOrEmpty(GroupDefinitions.Lumos.Content); }
const std::vector<ResourceDefinition>& GroupConfig::GetResources() const {
  return listOrEmpty(GroupDefinitions.Resources.Content);
}
const std::vector<SubscriptionDefinition>& GroupConfig::GetSubscriptions() const {
  return listOrEmpty(GroupDefinitions.Subscriptions.Content);
}
const std::vector<ShadowDefinition>& GroupConfig::GetShadowsSync() const {
  return listOrEmpty(GroupDefinitions.ShadowSync.Content);
}
const std::vector<CertFingerprintDefinition>& GroupConfig::GetClientCertFingerprints() const {
  return listOrEmpty(GroupDefinitions.ClientCertFingerprints.Content);
}
const std::vector<LoggingConfigDefinition>& GroupConfig::GetLoggingConfig() const {
  return listOrEmpty(GroupDefinitions.LoggingConfig.Content);
}

std::string GroupConfig::GetGroupId() const {
  auto c = MatchGroupVersionZrn(Zrn);
  // This pattern has two captures before the group id and one for the version after it, so index 2
  // is the group id. The same index means the artifact id in the artifact patterns.
  return c ? (*c)[2] : std::string();
}

namespace {
// Returns copies in list order, so edits to the result do not reach the group, and each call walks
// the whole resource list again.
std::vector<ResourceDefinition> ofType(const GroupConfig& g, std::string_view type) {
  std::vector<ResourceDefinition> out;
  for (const auto& r : g.GetResources())
    if (r.Type == type) out.push_back(r);
  return out;
}
}  // namespace

std::vector<ResourceDefinition> GroupConfig::GetMLModels() const { return ofType(*this, kMLModelStorixObject); }
std::vector<ResourceDefinition> GroupConfig::GetStorixArchives() const {
  return ofType(*this, kStorixObjectGenericArchive);
}
std::vector<ResourceDefinition> GroupConfig::GetSecrets() const { return ofType(*this, kSecretkeepSecret); }

// ---- Registry --------------------------------------------------------------------------------

Result<ResourceDefinition> ResourceRegistry::Get(std::string_view id) const {
  // The map's default comparison accepts only its key type, so the view has to be turned into a
  // string for the lookup.
  auto it = Resources.find(std::string(id));
  if (it == Resources.end())
    return Failf("the resource doesn't exist, id: {}, resources: {}", ShownValue(id), DebugText(Resources));
  return it->second;
}

ResourceRegistry NewResourceRegistryFromList(const std::vector<ResourceDefinition>& resources) {
  ResourceRegistry reg;
  // insert_or_assign is what lets a later duplicate win; a plain insert would keep the first
  // definition.
  for (const auto& r : resources) reg.Resources.insert_or_assign(r.Id, r);
  return reg;
}

ResourceRegistry NewResourceRegistry(const GroupConfig& group) {
  return NewResourceRegistryFromList(group.GetResources());
}

// ---- Debug texts -----------------------------------------------------------------------------

std::string ShownValue(std::string_view value) { return commons::CutText(value, kMaxShownValue, "value"); }

namespace {
std::string listText(const std::optional<std::vector<std::string>>& l) {
  // An absent list shows the same as an empty one; a list of a and b shows as "[a b]".
  if (!l) return "[]";
  std::vector<std::string> shown;
  for (const auto& v : *l) shown.push_back(ShownValue(v));
  return fmt::format("[{}]", fmt::join(shown, " "));
}
// For an optional string this overload is preferred to the template below, so string values get
// cut and escaped. The template formats other types, such as the numeric gid, directly.
std::string optText(const std::optional<std::string>& v) { return v ? ShownValue(*v) : std::string("<nil>"); }
template <class T>
std::string optText(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string("<nil>");
}
}  // namespace

std::string DebugText(const ResourceDefinition& r) {
  const auto& d = r.Data;
  std::string owner = "<nil>";
  if (d.OwnerSetting) {
    // Doubled braces are fmt's escape for a literal brace. The leading & marks a setting that is
    // present; an absent one stays "<nil>".
    owner = fmt::format("&{{GroupOwner:{} GroupPermission:{} ResolvedGid:{}}}", optText(d.OwnerSetting->GroupOwner),
                        optText(d.OwnerSetting->GroupPermission), optText(d.OwnerSetting->ResolvedGid));
  }
  // Arguments fill the placeholders by position, and many of them are strings, so two swapped ones
  // would still compile and print under the wrong names. The braces after the last placeholder
  // print as two: one closes Data, the other the record.
  return fmt::format(
      "{{Id:{} Name:{} Type:{} ArtifactZrn:{} Data:{{SourcePath:{} DestinationPath:{} "
      "GroupOwnerSetting:{{AutoAddGroupOwner:{} GroupOwnerId:{} GroupOwner:{}}} StorixZrn:{} "
      "StorixMetadata:{{LastModifiedTime:{} ContentMD5:{} ContentLength:{}}} OwnerSetting:{} ZRN:{} "
      "AdditionalStagingLabelsToDownload:{}}}}}",
      ShownValue(r.Id), ShownValue(r.Name), ShownValue(r.Type), ShownValue(r.ArtifactZrn), ShownValue(d.SourcePath),
      ShownValue(d.DestinationPath), d.GroupOwnerSetting.AutoAddGroupOwner, ShownValue(d.GroupOwnerSetting.GroupOwnerId),
      ShownValue(d.GroupOwnerSetting.GroupOwner), ShownValue(d.StorixZrn), d.StorixMetadata.LastModifiedTime,
      ShownValue(d.StorixMetadata.ContentMD5), d.StorixMetadata.ContentLength, owner, ShownValue(d.ZRN),
      listText(d.AdditionalStagingLabelsToDownload));
}

std::string DebugText(const std::map<std::string, ResourceDefinition>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    // The separator goes before every entry but the first, so two entries give "map[a:{...}
    // b:{...}]" and none gives "map[]". Entries are in key order.
    if (!first) out += ' ';
    first = false;
    out += ShownValue(k);
    out += ':';
    out += DebugText(v);
  }
  out += ']';
  return out;
}

}  // namespace fg::group::model
