#include "group/validate/validate.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "commons/name_table.h"
#include "commons/parse_int.h"
#include "commons/thing_name.h"
#include "dir/lumo_dir.h"
#include "commons/path.h"
#include "group/validate/file_permissions.h"

namespace fg::group::validate {

namespace {

constexpr std::string_view kUserLumoZrnPattern =
    R"(^zrn:zanth(?:-[a-z]+)*:lumo:[a-zA-Z0-9-]*:[a-zA-Z0-9]*:function:(?P<lumoName>[a-zA-Z0-9-_]+)(:[a-zA-Z0-9$]+)?$)";

// Functions in containers need room for the container's own init besides the function.
constexpr int32_t kMinContainerMemorySizeKiB = 2048;

const RE2& userLumoZrnRegex() {
  static const RE2 re{std::string(kUserLumoZrnPattern)};
  return re;
}

bool isLocalType(std::string_view t) { return t == model::kLocalDevice || t == model::kLocalVolume; }
bool isObjectStorageType(std::string_view t) {
  return t == model::kMLModelStorixObject || t == model::kStorixObjectGenericArchive;
}
bool isRoOrRw(std::string_view p) { return p == validate::kReadOnly || p == validate::kReadWrite; }

using model::ShownValue;

std::string lumoInvalid(const model::LumoDefinition& l) {
  return "lumo definition is invalid, functionZrn: " + ShownValue(l.FunctionZrn);
}

// A function's directory is named after its ZRN; that name must stay one path component.
bool dirNameIsOneComponent(std::string_view zrn) {
  const std::string name = dir::FunctionDirName(zrn);
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool underProc(std::string_view p) { return p == "/proc" || p.starts_with("/proc/"); }

// Whether the path leads into /proc, as written, once cleaned, or once its links are resolved:
// the mount of a resource follows links, so a link to a /proc file is as dangerous as the file.
bool leadsIntoProc(const std::string& path) {
  if (underProc(path) || underProc(commons::CleanPath(path))) return true;
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr && underProc(resolved);
}

// The rules of one access policy of a function whose user is uid with the groups gids. Without a
// user (a function of a group without a core, which never runs) every rule but the user's own
// permission on a local path is checked.
Status validateResourceAccess(const model::ResourceDefinition& r, const model::ResourceAccessDefinition& policy,
                              bool hasUser, uint32_t uid, const std::vector<uint32_t>& gids) {
  if (r.Id != policy.ResourceId) {
    return Failf("the resource ids don't match, resourceId: {}, resourceAccessId: {}", ShownValue(r.Id),
                 ShownValue(policy.ResourceId));
  }
  const std::string& perm = policy.Permission;
  if (isLocalType(r.Type)) {
    const std::string& path = r.Data.SourcePath;
    auto mode = validate::GetFileMode(path);
    if (!mode) return Fail(mode.error());
    if (r.Type == model::kLocalDevice) {
      if ((*mode & platform::ModeDevice) == 0) {
        return Fail("the specified device is not a valid device file, path: " + ShownValue(path));
      }
    } else if ((*mode & platform::ModeDir) == 0 && (*mode & platform::ModeType) != 0) {
      return Fail("the specified volume is not a valid directory nor regular file, path: " + ShownValue(path));
    }
    if (perm == validate::kReadWrite && leadsIntoProc(path)) {
      return Fail(validationError(ShownValue(path) + "'s permission", perm));
    }
    if (!isRoOrRw(perm)) return Fail(validationError("Resource Access", perm));
    if (!hasUser) return Ok();
    return validate::HasAccess(uid, gids, perm, path);
  }
  if (isObjectStorageType(r.Type)) {
    if (const auto& owner = r.Data.OwnerSetting) {
      if (!owner->GroupPermission) return Fail(validationError("Resource GroupPermission", "nil"));
      if (!isRoOrRw(*owner->GroupPermission)) {
        return Fail(validationError("Resource GroupPermission", *owner->GroupPermission));
      }
      if (!owner->GroupOwner) return Fail(validationError("Resource GroupOwner", "nil"));
      if (perm.empty()) return Ok();
    }
    if (!isRoOrRw(perm)) return Fail(validationError("Resource Access", perm));
    return Ok();
  }
  if (r.Type == model::kSecretkeepSecret) {
    if (perm != validate::kReadOnly) return Fail(validationError("Resource Access", perm));
    return Ok();
  }
  return Fail(validationError("Resource type", r.Type));
}

const std::string kRunAsRootAdvice =
    "while Ferngate is not configured to run lumos with root permissions.Either change the value of "
    "allowFunctionsToRunAsRoot in ferngate_root/config/config.json to \u201cyes\u201d or change ";

class groupConfigValidator final : public GroupConfigValidator {
 public:
  groupConfigValidator(model::GroupConfig group, std::string_view coreThingZrn);

  Status Validate(bool allowFunctionsToRunAsRoot) const override;

 private:
  Status validateLoggingConfig(const model::LoggingConfigDefinition& rule) const;
  Status validateLumo(const model::LumoDefinition& lumo) const;
  Status validateResource(const model::ResourceDefinition& resource) const;
  Status validateShadowSync(const model::ShadowDefinition& shadow) const;
  Status validateRunAsRoot() const;

  model::GroupConfig group_;
  model::ResourceRegistry registry_;
  // The names of the core's own cloud things, of the configured core and of every core the group
  // lists: a function could change them through the shadow service, and the cloud acts on them.
  commons::NameSet coreOwnThings_;
};

}  // namespace

Error validationError(std::string_view field, std::string_view value) {
  return Error::Format("[{}] is invalid [{}]", ShownValue(value), field).Tagged(kValidationError, std::string(field));
}

Error validationError(std::string_view field, int64_t value) { return validationError(field, std::to_string(value)); }

groupConfigValidator::groupConfigValidator(model::GroupConfig group, std::string_view coreThingZrn)
    : group_(std::move(group)), registry_(model::NewResourceRegistry(group_)) {
  auto addCore = [this](std::string_view core) {
    if (core.empty()) return;
    for (auto suffix : kCoreOwnThingSuffixes) coreOwnThings_.insert(std::string(core).append(suffix));
  };
  // The daemon names the core by either reading of its ZRN, so both readings are kept out.
  auto addZrn = [&addCore](std::string_view zrn) {
    if (auto name = model::MatchCloudThingZrn(zrn)) addCore(*name);
    if (auto name = model::MatchThingZrn(zrn)) addCore(*name);
  };
  addZrn(coreThingZrn);
  for (const auto& core : group_.GetCores()) addZrn(core.ThingZrn);
}

std::unique_ptr<GroupConfigValidator> New(model::GroupConfig group, std::string_view coreThingZrn) {
  return std::make_unique<groupConfigValidator>(std::move(group), coreThingZrn);
}

Status groupConfigValidator::Validate(bool allowFunctionsToRunAsRoot) const {
  for (const auto& rule : group_.GetLoggingConfig()) {
    if (auto st = validateLoggingConfig(rule); !st) return st;
  }
  for (const auto& lumo : group_.GetLumos()) {
    if (auto st = validateLumo(lumo); !st) return st;
  }
  for (const auto& resource : group_.GetResources()) {
    if (auto st = validateResource(resource); !st) return st;
  }
  for (const auto& shadow : group_.GetShadowsSync()) {
    if (auto st = validateShadowSync(shadow); !st) return st;
  }
  if (!allowFunctionsToRunAsRoot) return validateRunAsRoot();
  return Ok();
}

Status groupConfigValidator::validateLoggingConfig(const model::LoggingConfigDefinition& rule) const {
  if (rule.Component.empty()) return Fail("'Component' is required in LoggingConfigDefinition");
  if (rule.Level == model::LogLevel::NotSet) return Fail("'Level' is required in LoggingConfigDefinition");
  const bool hasRetention = rule.Retention.count() != 0;
  const bool hasSpace = rule.Space != 0;
  if (rule.Type == model::kFileSystem) {
    if (hasRetention && hasSpace) {
      return Fail("only one of 'Retention', 'Space' can exist in LoggingConfigDefinition");
    }
    return Ok();
  }
  if (rule.Type == model::kZANTHSkylog) {
    if (hasRetention || hasSpace) {
      return Fail("'Retention' or 'Space' is not applicable when logging to ZANTH Skylog in LoggingConfigDefinition");
    }
    return Ok();
  }
  return Fail("'Type' is required in LoggingConfigDefinition");
}

Status groupConfigValidator::validateLumo(const model::LumoDefinition& lumo) const {
  const auto& c = lumo.FunctionDeploymentConfiguration;
  const auto& exec = lumo.GetExecution();
  const bool user = !lumo.IsSystemLumo();
  if (!dirNameIsOneComponent(lumo.FunctionZrn) ||
      (user && !RE2::PartialMatch(lumo.FunctionZrn, userLumoZrnRegex()))) {
    return Fail(Error::Wrap("lumo definition is invalid", validationError("FunctionZrn", lumo.FunctionZrn)));
  }
  const std::string t = lumoInvalid(lumo);
  if (user && !model::MatchFunctionArtifactZrn(lumo.ArtifactZrn)) {
    return Fail(Error::Wrap(t, validationError("ArtifactZrn", lumo.ArtifactZrn)));
  }
  if (c.Priority < 0 || c.Priority > 2) return Fail(Error::Wrap(t, validationError("Priority", c.Priority)));
  if (c.Runtime.empty()) return Fail(Error::Wrap(t, validationError("Runtime", "")));
  if (c.Runtime == "executable" && c.EncodingType != "binary") {
    return Fail(Error::Wrap(t, validationError("EncodingType", c.EncodingType)));
  }
  if (user && exec.IsolationMode != model::kNoContainer && c.MemorySize < kMinContainerMemorySizeKiB) {
    return Fail(Error::Wrap(t, validationError("MemorySize", c.MemorySize)));
  }
  if (c.Timeout < 1) return Fail(Error::Wrap(t, validationError("Timeout", c.Timeout)));
  if (!c.EncodingType.empty() && c.EncodingType != "binary" && c.EncodingType != "json") {
    return Fail(Error::Wrap(t, validationError("EncodingType", c.EncodingType)));
  }

  // Loading gives every function of a group with a core its user and group, so one without them
  // there is refused. A group without a core keeps its functions as the file gave them and runs
  // none of them: such a function is checked without a user (the registry leaves it out).
  const bool hasUser = exec.RunAs.Uid && exec.RunAs.Gid;
  if (!hasUser && !group_.IsEmpty()) {
    if (!exec.RunAs.Gid) return Fail(Error::Wrap(t, validationError("RunAs.Gid", "<nil>")));
    return Fail(Error::Wrap(t, validationError("RunAs.Uid", "<nil>")));
  }
  const uint32_t uid = exec.RunAs.Uid.value_or(0);
  std::vector<uint32_t> gids;
  if (hasUser) gids.push_back(*exec.RunAs.Gid);

  const auto& policies = lumo.GetEnvironment().ResourceAccessPolicies;
  if (policies) {
    for (const auto& p : *policies) {
      auto r = registry_.Get(p.ResourceId);
      if (!r) return Fail(r.error());
      const std::string& owner = r->Data.GroupOwnerSetting.GroupOwnerId;
      if (owner.empty() || owner == "-1") continue;
      auto gid = commons::ParseInteger<uint32_t>(owner);
      if (!gid) {
        return Fail(Error::Wrap(fmt::format("could not get resource group owner, resourceId: {}, invalid groupOwner: {}",
                                            r->String(), ShownValue(owner)),
                                gid.error()));
      }
      if (std::find(gids.begin(), gids.end(), *gid) == gids.end()) gids.push_back(*gid);
    }
    for (const auto& p : *policies) {
      auto r = registry_.Get(p.ResourceId);
      if (!r) return Fail(r.error());
      if (auto st = validateResourceAccess(*r, p, hasUser, uid, gids); !st) {
        return Fail(Error::Wrap(fmt::format("resource access policy is invalid, functionZrn: {}, resource: {}",
                                            ShownValue(lumo.FunctionZrn), r->String()),
                                st.error()));
      }
    }
  }
  return Ok();
}

Status groupConfigValidator::validateResource(const model::ResourceDefinition& r) const {
  if (!isLocalType(r.Type) && !isObjectStorageType(r.Type) && r.Type != model::kSecretkeepSecret) {
    return Fail(Error::Wrap("resource is invalid, id: " + ShownValue(r.Id), validationError("Resource Type", r.Type)));
  }
  if (isObjectStorageType(r.Type) && r.Data.OwnerSetting) {
    const auto& perm = r.Data.OwnerSetting->GroupPermission;
    if (!perm) return Fail(validationError("Resource Access", "<nil>"));
    if (!isRoOrRw(*perm)) return Fail(validationError("Resource Access", *perm));
  }
  return Ok();
}

// The shadow sync and the cloud spooler take each listed thing's name from its ZRN and name it to
// the cloud, in request paths and topics. A ZRN they cannot split would end the shadow sync at
// every start, and a name longer than the cloud's bound names no shadow there: the sync would
// fail on it at every retry, for good.
Status groupConfigValidator::validateShadowSync(const model::ShadowDefinition& shadow) const {
  const auto thing = model::MatchCloudThingZrn(shadow.ThingZrn);
  if (!thing || !commons::IsThingName(*thing)) {
    return Fail(Error::Wrap(fmt::format("shadow sync definition is invalid, it takes a thing's ZRN whose name is 1 "
                                        "to {} bytes of letters, digits, ':', '_' and '-'",
                                        commons::kMaxThingNameBytes),
                            validationError("ThingZrn", shadow.ThingZrn)));
  }
  if (coreOwnThings_.contains(*thing)) {
    return Fail(Error::Wrap("shadow sync definition is invalid, it names one of the core's own cloud things (the core "
                            "thing, its deployment, telemetry and certificate shadows), which functions may not change",
                            validationError("ThingZrn", shadow.ThingZrn)));
  }
  return Ok();
}

Status groupConfigValidator::validateRunAsRoot() const {
  std::vector<std::string> rootLumos;
  for (const auto& lumo : group_.GetLumos()) {
    const auto& runAs = lumo.GetExecution().RunAs;
    if (runAs.Uid == 0u || runAs.Gid == 0u) rootLumos.push_back(ShownValue(lumo.FunctionZrn));
  }
  if (!rootLumos.empty()) {
    return Fail(fmt::format("lumo(s) are configured to run as root {}the Lumo functions to run as another user/group, "
                            "ZRNs: {}",
                            kRunAsRootAdvice, fmt::join(rootLumos, ", ")));
  }
  std::vector<std::string> rootResources;
  for (const auto& r : group_.GetResources()) {
    if (!isObjectStorageType(r.Type) || !r.Data.OwnerSetting) continue;
    if (r.Data.OwnerSetting->ResolvedGid == 0u) rootResources.push_back(r.Name.empty() ? r.String() : ShownValue(r.Name));
  }
  if (!rootResources.empty()) {
    return Fail(fmt::format("ML resources(s) are configured to owned by root group {}the Resources group owner to "
                            "other than root, Resources: {}",
                            kRunAsRootAdvice, fmt::join(rootResources, ", ")));
  }
  return Ok();
}

}  // namespace fg::group::validate
