/*
 * Turns the bytes of a group file into a checked GroupConfig by parsing, filling in defaults and
 * validating, in that order, so that validation sees resolved ids, final paths and the complete
 * functions list. The loaders for a path, the deployed file and the built-in fallback all end in
 * groupConfigFromBytes. User and group names go through a process-wide module that can be replaced
 * and that reads the system's databases by default. FallbackGroupAfterRefusal also carries the
 * stored file's local logging rules into the fallback group when the result still validates.
 */
#include "group/config/load.h"


#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "commons/file.h"
#include "commons/parse_int.h"
#include "commons/path.h"
#include "group/config/functions_list.h"
#include "group/system/system_lumos.h"
#include "group/fallback_group.h"
#include "group/validate/file_permissions.h"
#include "group/model/codec.h"
#include "group/validate/validate.h"

namespace fg::group::config {

namespace {

constexpr std::string_view kDefaultLumoUser = "fgc_user";
constexpr std::string_view kDefaultLumoGroup = "fgc_group";
// 128 KiB: the space of a local logging rule that gives neither a retention nor a space.
constexpr model::Size kDefaultLoggingSpace = 128 * 1024;

// The database calls want a buffer; grow it while they say it is too small.
template <class Rec, class Fn>
Result<bool> lookup(Fn call, Rec& rec, std::vector<char>& buf) {
  // The size doubles from 1 KiB to at most 1 MiB; ERANGE at that size is returned as an error. The
  // buffer belongs to the caller because the record's string fields point into it.
  buf.resize(1024);
  for (;;) {
    Rec* found = nullptr;
    int rc = call(&rec, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // These calls return the error number instead of setting errno. A zero result without a record
    // means that the name is unknown, which is reported as false and not as a failure.
    if (rc != 0) return Fail(Error::FromErrno(rc));
    return found != nullptr;
  }
}

// The parse error is dropped because ResolveGid only needs to know whether the text is a number or
// has to be looked up as a name.
std::optional<uint32_t> parseUint32(std::string_view text) {
  auto v = commons::ParseInteger<uint32_t>(text);
  if (!v) return std::nullopt;
  return *v;
}

// Answers from the system's user and group databases. An unknown name is an error here, so a
// successful result always holds an id.
class linuxOsLumoConfigurationModule final : public IPlatLumoConfiguration {
 public:
  Result<std::optional<uint32_t>> GetDefaultLumoUID() override;
  Result<std::optional<uint32_t>> GetDefaultLumoGID() override;
  Result<std::optional<uint32_t>> ResolveUser(std::string_view userName) override;
  Result<std::optional<uint32_t>> ResolveGroup(std::string_view groupName) override;
};

// The mutex and the slot are function-local statics, built on first use, so they also work when
// called during the static initialisation of another unit.
std::mutex& moduleMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<IPlatLumoConfiguration>& moduleSlot() {
  static std::shared_ptr<IPlatLumoConfiguration> module = std::make_shared<linuxOsLumoConfigurationModule>();
  return module;
}

}  // namespace

// ---- User and group database -----------------------------------------------------------------

Result<std::optional<uint32_t>> linuxOsLumoConfigurationModule::ResolveUser(std::string_view userName) {
  // getpwnam_r needs a terminated string, which a string_view does not promise.
  const std::string name(userName);
  struct passwd pw;
  std::vector<char> buf;
  auto found = lookup<struct passwd>(
      [&](struct passwd* rec, char* b, size_t n, struct passwd** out) { return ::getpwnam_r(name.c_str(), rec, b, n, out); },
      pw, buf);
  if (!found) return Fail(Error::Wrap("could not find UID based on user name, userName: " + name, found.error()));
  if (!*found)
    return Fail(Error::Wrap("could not find UID based on user name, userName: " + name,
                            Error("user: unknown user " + name)));
  return std::optional<uint32_t>(static_cast<uint32_t>(pw.pw_uid));
}

Result<std::optional<uint32_t>> linuxOsLumoConfigurationModule::ResolveGroup(std::string_view groupName) {
  const std::string name(groupName);
  struct group gr;
  std::vector<char> buf;
  auto found = lookup<struct group>(
      [&](struct group* rec, char* b, size_t n, struct group** out) { return ::getgrnam_r(name.c_str(), rec, b, n, out); },
      gr, buf);
  if (!found) return Fail(Error::Wrap("could not find GID based on group name, groupName: " + name, found.error()));
  if (!*found)
    return Fail(Error::Wrap("could not find GID based on group name, groupName: " + name,
                            Error("group: unknown group " + name)));
  return std::optional<uint32_t>(static_cast<uint32_t>(gr.gr_gid));
}

Result<std::optional<uint32_t>> linuxOsLumoConfigurationModule::GetDefaultLumoUID() {
  return ResolveUser(kDefaultLumoUser);
}

Result<std::optional<uint32_t>> linuxOsLumoConfigurationModule::GetDefaultLumoGID() {
  return ResolveGroup(kDefaultLumoGroup);
}

std::shared_ptr<IPlatLumoConfiguration> NewLinuxLumoConfigurationModule() {
  return std::make_shared<linuxOsLumoConfigurationModule>();
}

std::shared_ptr<IPlatLumoConfiguration> GetPlatLumoConfigurationModule() {
  // The pointer is copied under the lock, so a caller's module stays alive even if another thread
  // replaces it meanwhile.
  std::lock_guard lock(moduleMu());
  return moduleSlot();
}

std::shared_ptr<IPlatLumoConfiguration> SetPlatLumoConfigurationModule(std::shared_ptr<IPlatLumoConfiguration> module) {
  // Null brings back the Linux module. After the swap the parameter holds the previous module,
  // which is returned so that the caller can restore it later.
  if (!module) module = std::make_shared<linuxOsLumoConfigurationModule>();
  std::lock_guard lock(moduleMu());
  std::swap(moduleSlot(), module);
  return module;
}

// ---- Defaults --------------------------------------------------------------------------------

namespace {

// Makes a missing id an error. The Linux module does not return one, but a module set in its place
// may.
Result<uint32_t> required(Result<std::optional<uint32_t>> r, std::string_view what) {
  if (!r) return Fail(r.error());
  if (!*r) return Fail(fmt::format("no id found for {}", what));
  return **r;
}

}  // namespace

Result<uint32_t> ResolveGid(std::string_view text) {
  // A number wins over a name: "1001" becomes gid 1001 without a lookup, even if a group is called
  // that.
  if (auto gid = parseUint32(text)) return *gid;
  return required(GetPlatLumoConfigurationModule()->ResolveGroup(text), text);
}

Result<uint32_t> GetDefaultGroupLevelUid(const model::GroupConfig& group) {
  const auto& runAs = group.GroupDefinitions.Lumos.DefaultConfig.Execution.RunAs;
  // The database is asked only when the file gives no id, so a group with its own RunAs.Uid does
  // not need the default user to exist.
  if (runAs.Uid) return *runAs.Uid;
  return required(GetPlatLumoConfigurationModule()->GetDefaultLumoUID(), kDefaultLumoUser);
}

Result<uint32_t> GetDefaultGroupLevelGid(const model::GroupConfig& group) {
  const auto& runAs = group.GroupDefinitions.Lumos.DefaultConfig.Execution.RunAs;
  if (runAs.Gid) return *runAs.Gid;
  return required(GetPlatLumoConfigurationModule()->GetDefaultLumoGID(), kDefaultLumoGroup);
}

namespace {

void fillLoggingDefaults(model::LoggingConfig& logging) {
  // Only an absent list gets the default rule; a list that is present but empty stays empty.
  if (!logging.Content) {
    logging.Content.emplace();
    logging.Content->push_back(model::LoggingConfigDefinition{
        .Type = std::string(model::kFileSystem),
        .Component = std::string(model::kFerngateSystemComponent),
        .Level = model::LogLevel::Info,
        .Retention = model::Retention(0),
        .Space = kDefaultLoggingSpace,
    });
    return;
  }
  for (auto& rule : *logging.Content) {
    // Both limits must be zero for the default to apply. A rule with a retention of 7 and no space
    // keeps its space of 0.
    if (rule.Type == model::kFileSystem && rule.Retention.count() == 0 && rule.Space == 0)
      rule.Space = kDefaultLoggingSpace;
  }
}

bool isLocal(std::string_view t) { return t == model::kLocalDevice || t == model::kLocalVolume; }
bool isObjectStorage(std::string_view t) {
  return t == model::kMLModelStorixObject || t == model::kStorixObjectGenericArchive;
}

// Local resources only get a numeric owner id, object storage resources get their paths, and other
// types pass unchanged. A failure in the object storage part ends the load, while one for a local
// resource does not.
Status fillResourceDefaults(model::ResourceDefinition& r, const dir::DirLibrary& lib) {
  auto& d = r.Data;
  if (isLocal(r.Type)) {
    // A path or group that cannot be resolved is left for validation to report, and only when a
    // function actually uses the resource.
    Result<uint32_t> gid = d.GroupOwnerSetting.AutoAddGroupOwner ? group::validate::GetFileGroupOwnerId(d.SourcePath)
                           : d.GroupOwnerSetting.GroupOwner.empty()
                               ? Result<uint32_t>(Fail("empty group owner"))
                               : ResolveGid(d.GroupOwnerSetting.GroupOwner);
    // On failure GroupOwnerId keeps its earlier value.
    if (gid) d.GroupOwnerSetting.GroupOwnerId = std::to_string(*gid);
    return Ok();
  }
  if (!isObjectStorage(r.Type)) return Ok();

  d.DestinationPath = commons::CleanPath(d.DestinationPath);
  auto name = r.GetArtifactName();
  if (!name) return Fail(name.error());
  // The owner setting decides the directory: without one the artifact's source is under
  // UserMLModelDir, with one it is under UserMLModelPublicDir and the owning group must resolve.
  if (!d.OwnerSetting) {
    d.SourcePath = commons::JoinPath({lib.UserMLModelDir(), *name});
    return Ok();
  }
  if (!d.OwnerSetting->GroupOwner) return Fail("missing GroupOwner");
  auto gid = ResolveGid(*d.OwnerSetting->GroupOwner);
  if (!gid) return Fail(gid.error());
  d.OwnerSetting->ResolvedGid = *gid;
  d.SourcePath = commons::JoinPath({lib.UserMLModelPublicDir(), *name});
  return Ok();
}

Status fillDefaults(model::GroupConfig& group, const dir::DirLibrary& lib, int32_t httpTimeout,
                    const LoadOptions& options) {
  // Logging and resources come before the check for a core, since a group without one needs these
  // defaults too.
  fillLoggingDefaults(group.GroupDefinitions.LoggingConfig);

  if (auto& resources = group.GroupDefinitions.Resources.Content) {
    for (auto& r : *resources) {
      if (auto st = fillResourceDefaults(r, lib); !st) return st;
    }
  }

  // A group without a core keeps its functions exactly as the file gave them.
  if (group.IsEmpty()) return Ok();

  auto uid = GetDefaultGroupLevelUid(group);
  if (!uid) return Fail(uid.error());
  auto gid = GetDefaultGroupLevelGid(group);
  if (!gid) return Fail(gid.error());
  auto& lumos = group.GroupDefinitions.Lumos;
  auto& execution = lumos.DefaultConfig.Execution;
  // The ids are written back so that the defaults the group carries agree with those handed to
  // setupLumos.
  execution.RunAs.Uid = *uid;
  execution.RunAs.Gid = *gid;
  // This has to happen before setupLumos, which copies the mode into functions that ask for the
  // default; they would otherwise keep kIsolationDefault.
  if (execution.IsolationMode == model::kIsolationDefault) execution.IsolationMode = model::kFerngateContainer;

  // The flags are taken as a value: a load never changes the process-wide table.
  const std::vector<bool> enabled =
      options.SystemLumosEnabled ? *options.SystemLumosEnabled : system::SystemLumosEnabled();
  auto list = setupLumos(group.GetLumos(), execution.IsolationMode, *uid, *gid, lib, httpTimeout, enabled);
  if (!list) return Fail(list.error());
  // Replaced only once the whole list is built, so a failed build leaves Content untouched.
  lumos.Content = std::move(*list);
  return Ok();
}


}  // namespace

LoadOptions WithoutSystemLumos() {
  LoadOptions o;
  // A full vector of false flags is needed: an unset option would make fillDefaults use the
  // process-wide flags.
  o.SystemLumosEnabled = std::vector<bool>(system::kSystemLumoCount, false);
  return o;
}

Result<model::GroupConfig> groupConfigFromBytes(std::string_view bytes, const dir::DirLibrary& lib,
                                                bool allowFunctionsToRunAsRoot, int32_t httpTimeout,
                                                const LoadOptions& options) {
  // Empty input gets a tag of its own, so a caller can tell it from text that does not parse.
  if (bytes.empty()) return Fail(Error("empty group.json").Tagged(kEmptyGroupConfigError));

  auto parsed = model::FromJson<model::GroupConfig>(bytes);
  if (!parsed) {
    Error cause = Error::Wrap("failed to unmarshal group.json bytes", parsed.error());
    // The tag carries the refused text along with the error.
    return Fail(Error::WithCause("invalid group.json: " + cause.Message(), cause)
                    .Tagged(kInvalidGroupConfigError, std::string(bytes)));
  }
  model::GroupConfig group = std::move(*parsed);

  if (auto st = fillDefaults(group, lib, httpTimeout, options); !st) return Fail(st.error());
  if (auto st = validate::New(group, options.CoreThingZrn)->Validate(allowFunctionsToRunAsRoot); !st) return Fail(st.error());
  return group;
}

Result<model::GroupConfig> GroupConfigFromPath(const std::string& path, const dir::DirLibrary& lib,
                                               bool allowFunctionsToRunAsRoot, int32_t httpTimeout,
                                               const LoadOptions& options) {
  auto bytes = commons::ReadFile(path);
  if (!bytes) return Fail(Error::Wrap("failed to read group.json, path: " + path, bytes.error()));
  return groupConfigFromBytes(*bytes, lib, allowFunctionsToRunAsRoot, httpTimeout, options);
}

Result<model::GroupConfig> DeployedGroupConfig(const dir::DirLibrary& lib, bool allowFunctionsToRunAsRoot,
                                               int32_t httpTimeout, const LoadOptions& options) {
  return GroupConfigFromPath(lib.GroupConfigFile(), lib, allowFunctionsToRunAsRoot, httpTimeout, options);
}

Result<model::GroupConfig> FallbackGroupConfig(const dir::DirLibrary& lib, bool allowFunctionsToRunAsRoot,
                                               int32_t httpTimeout) {
  // The built-in text goes through the same defaults and validation as a stored file, so this can
  // fail too.
  return groupConfigFromBytes(kFallbackGroupJson, lib, allowFunctionsToRunAsRoot, httpTimeout);
}

Result<model::GroupConfig> FallbackGroupAfterRefusal(const dir::DirLibrary& lib, bool allowFunctionsToRunAsRoot,
                                                     int32_t httpTimeout) {
  // Only a failure to build the fallback itself is returned as an error. After that, a file that
  // cannot be read or parsed, or that has no usable rules, simply gives the plain fallback.
  auto fallback = FallbackGroupConfig(lib, allowFunctionsToRunAsRoot, httpTimeout);
  if (!fallback) return fallback;
  auto bytes = commons::ReadFile(lib.GroupConfigFile());
  if (!bytes) return fallback;
  auto stored = model::FromJson<model::GroupConfig>(*bytes);
  if (!stored || !stored->GroupDefinitions.LoggingConfig.Content) return fallback;
  // Content is known to be present, so this adds no rule and only fills in missing space. The
  // stored group was parsed directly and has not been through fillDefaults.
  fillLoggingDefaults(stored->GroupDefinitions.LoggingConfig);
  std::vector<model::LoggingConfigDefinition> rules;
  // Each rule is copied, because its level may be changed below.
  for (auto rule : *stored->GroupDefinitions.LoggingConfig.Content) {
    if (rule.Type != model::kFileSystem) continue;
    // A rule without a level stays without one, for the checks to refuse.
    if (rule.Level != model::LogLevel::NotSet && model::LowerLevel(rule.Level, model::LogLevel::Info))
      rule.Level = model::LogLevel::Info;
    rules.push_back(std::move(rule));
  }
  // Taking over an empty list would wipe out the fallback's own logging rules.
  if (rules.empty()) return fallback;
  // The rules go into a copy, so the unchanged fallback can still be returned if validation
  // refuses them.
  model::GroupConfig configured = *fallback;
  configured.GroupDefinitions.LoggingConfig.Content = std::move(rules);
  // Rules the checks refuse by themselves are not taken.
  if (!validate::New(configured)->Validate(allowFunctionsToRunAsRoot)) return fallback;
  return configured;
}

}  // namespace fg::group::config
