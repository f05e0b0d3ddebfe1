/*
 * Turns a system function's table record, or the group file's entry for the stream processor, into
 * the definition the daemon runs it from. getSystemLumoPaths picks the path set for the isolation
 * mode, and that set then goes to one of the two create functions. A table record gets a
 * definition built from nothing but the record, the paths and its ZRN's environment, while the
 * stream processor's entry is copied and only some fields are replaced. No state is kept here, but
 * results depend on the process's own all_proxy and on which directories exist at the call.
 */
#include "group/config/system_definitions.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace fg::group::config {

using system::kCloudSpoolerZrn;
using system::kConnManagerZrn;
using system::kCredbrokerZrn;
using system::kDeviceCertificateManagerZrn;
using system::kRouterZrn;
using system::kSecretManagerZrn;
using system::kShadowServiceZrn;
using system::kShadowSyncZrn;
using system::kStreamManagerRunAs;
using system::kStreamManagerZrn;

namespace {

using Variables = std::map<std::string, std::string>;

// The invocation timeout of every system function (kSystemLumoTimeoutSeconds) is also what the
// credential function adds to the HTTP timeout: it waits on the cloud's token service within one
// invocation.
using system::kSystemLumoTimeoutSeconds;

constexpr std::string_view kAllProxy = "all_proxy";
constexpr std::string_view kStoreRootDirVar = "STREAM_MANAGER_STORE_ROOT_DIR";
constexpr std::string_view kUserProvidedRootDirVar = "STREAM_MANAGER_USER_PROVIDED_ROOT_DIR";
constexpr std::string_view kReadOnlyDirsVar = "STREAM_MANAGER_READ_ONLY_DIRS";
constexpr std::string_view kClassPathVar = "STREAM_MANAGER_CLASS_PATH";

// For the stream processor this gives "-runAs=streamManager". The table's functions pass their
// Name, so renaming a record also changes the argument its program is started with.
std::string runAsArg(std::string_view name) { return fmt::format("-{}={}", "runAs", name); }

// The daemon passes its own all_proxy on to the functions that talk to the cloud themselves;
// a variable that is set but empty is passed on as it is.
void copyAllProxy(Variables& vars) {
  // getenv gives null for an unset variable, and then no key is added at all. The check must stay,
  // as assigning a null pointer to a string is undefined.
  if (const char* v = std::getenv(std::string(kAllProxy).c_str()); v != nullptr) vars[std::string(kAllProxy)] = v;
}

// The environment of each system function, by ZRN; none for a ZRN outside the table.
std::optional<std::optional<Variables>> systemLumoVariables(std::string_view zrn, const SysLumoPaths& p) {
  const std::string clientCerts = p.FGCGroupComponentConfigPath("ClientCertFingerprints.json");
  // Shared by the connection manager and the cloud spooler, so both read their subscriptions from
  // one file.
  const std::string subscriptions = p.FGCGroupComponentConfigPath("Subscriptions.json");
  const std::string shadowSync = p.FGCGroupComponentConfigPath("ShadowSync.json");
  if (zrn == kConnManagerZrn) {
    return Variables{
        {"ROUTER_FUNCTION_ZRN", std::string(kRouterZrn)},
        {"ZANTH_FG_MQTT_PORT", "8883"},
        {"FG_CLIENT_CERT_FINGERPRINTS", clientCerts},
        {"FG_SUBSCRIPTIONS", subscriptions},
        {"FGC_MQTT_SERVER_CRT", p.FGCServerCertPath()},
        {"FGC_MQTT_SERVER_KEY", p.FGCServerKeyPath()},
        {"DCM_FUNCTION_ZRN", std::string(kDeviceCertificateManagerZrn)},
    };
  }
  if (zrn == kCloudSpoolerZrn) {
    Variables v{
        {"FG_PERSISTENT_DB_FILE", p.SpoolerDbPath()},
        {"FG_SUBSCRIPTIONS", subscriptions},
        {"FG_SHADOW_SYNC", shadowSync},
    };
    copyAllProxy(v);
    return v;
  }
  if (zrn == kShadowServiceZrn) {
    return Variables{
        {"ROUTER_FUNCTION_ZRN", std::string(kRouterZrn)},
        {"FGC_SQLITE_DB_PATH", p.ShadowDbPath()},
    };
  }
  // Gets the same database path as the shadow service above; a change to one has to be made to the
  // other for both to stay on one file.
  if (zrn == kShadowSyncZrn) {
    Variables v{
        {"SHADOW_FUNCTION_ZRN", std::string(kShadowServiceZrn)},
        {"FGC_SQLITE_DB_PATH", p.ShadowDbPath()},
        {"FG_SHADOW_SYNC", shadowSync},
    };
    copyAllProxy(v);
    return v;
  }
  // A known function without variables: the outer optional is set and the inner one empty.
  // std::nullopt here would read as an unknown ZRN and make the definition fail.
  if (zrn == kCredbrokerZrn) return std::optional<Variables>();
  // This function and the connection manager are each given the other's ZRN and the same
  // certificate and key paths, so the two branches have to change together.
  if (zrn == kDeviceCertificateManagerZrn) {
    Variables v{
        {"CONN_MANAGER_FUNCTION_ZRN", std::string(kConnManagerZrn)},
        {"FGC_MQTT_SERVER_CRT", p.FGCServerCertPath()},
        {"FGC_MQTT_SERVER_KEY", p.FGCServerKeyPath()},
    };
    copyAllProxy(v);
    return v;
  }
  if (zrn == kSecretManagerZrn) {
    return Variables{
        {"FG_SECRETS_DB_FILE", p.SecretsDbPath()},
        {"FG_LUMO_DEFINITIONS", p.FGCGroupComponentConfigPath("Lumos.json")},
        {"FG_RESOURCE_REGISTRY", p.FGCGroupComponentConfigPath("Resources.json")},
    };
  }
  return std::nullopt;
}

// Whether something exists at the path (links followed); the failure reads as stat's.
Status pathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because building the error's strings could make calls that overwrite errno.
    const int err = errno;
    return Fail(PathError("stat", path, err));
  }
  return Ok();
}

// Cuts only the ends, so a space inside a path stays. Text of nothing but whitespace gives an
// empty view. The result points into the caller's text and must not outlive it.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

// The set chosen here supplies both the executable path and the paths in the environment, so it
// has to match the mode the function really runs in.
Result<SysLumoPaths> getSystemLumoPaths(model::IsolationMode mode, const dir::DirLibrary& lib) {
  switch (mode) {
    case model::kNoContainer:
      return lib.SystemLumoDir(lib.NoncontainerLumoDir());
    case model::kFerngateContainer:
      return lib.SystemLumoDir(lib.ContainerLumoDir());
    default:
      return Failf("unknown isolation mode: {}", mode);
  }
}

Result<model::LumoDefinition> createSystemlumoDefinition(const system::SystemLumo* lumo, const SysLumoPaths& paths,
                                                         int32_t httpTimeout) {
  if (lumo == nullptr) return Fail("failed to create system lumo definition. Lumo is nil");
  // The lookup doubles as the check that the ZRN is known: a record added to the table needs its
  // own branch in systemLumoVariables, even if it has no variables.
  auto vars = systemLumoVariables(lumo->Zrn, paths);
  if (!vars) return Fail("failed to create system lumo definition: unrecognized system lumo ZRN: " + lumo->Zrn);

  model::LumoDefinition d;
  d.FunctionZrn = lumo->Zrn;
  auto& c = d.FunctionDeploymentConfiguration;
  c.Priority = 0;
  c.Pinned = true;
  c.Executable = paths.SystemLumoExecutablePath(dir::FunctionDirName(lumo->Zrn));
  c.ExecArgs = std::vector<std::string>{runAsArg(lumo->Name)};
  c.Runtime = lumo->Runtime;
  c.Handler = lumo->Handler;
  c.Timeout = kSystemLumoTimeoutSeconds;
  if (lumo->Zrn == kCredbrokerZrn) c.Timeout += httpTimeout;
  c.Environment.Variables = std::move(*vars);
  return d;
}

Result<model::LumoDefinition> createStreamManagerSystemlumoDefintion(const model::LumoDefinition& entry,
                                                                     const SysLumoPaths& paths) {
  // Works on a copy, so whatever is not assigned below, such as the timeout, stays as the file's
  // entry has it.
  model::LumoDefinition d = entry;
  auto& c = d.FunctionDeploymentConfiguration;
  c.Executable = paths.SystemLumoExecutablePath(dir::FunctionDirName(kStreamManagerZrn));
  c.ExecArgs = std::vector<std::string>{runAsArg(kStreamManagerRunAs)};

  // A new map: the entry's own stays as the file gave it.
  Variables vars = entry.GetEnvironment().Variables.value_or(Variables{});

  // A store directory named in the entry must exist, and the extra variable marks it as the user's
  // choice. The default path is filled in without such a check, so a missing default directory
  // does not fail the load.
  if (auto it = vars.find(std::string(kStoreRootDirVar)); it != vars.end()) {
    if (auto st = pathExists(it->second); !st) {
      return Fail(Error::Wrap(fmt::format("root directory provided for lumo {} does not exist or is invalid. "
                                          "Environment Variable: {}, Value: {}",
                                          kStreamManagerZrn, kStoreRootDirVar, it->second),
                              st.error()));
    }
    vars[std::string(kUserProvidedRootDirVar)] = "true";
  } else {
    vars[std::string(kStoreRootDirVar)] = paths.StreamManagerDefaultStorePath();
  }

  if (auto it = vars.find(std::string(kReadOnlyDirsVar)); it != vars.end()) {
    const std::string& value = it->second;
    std::string_view rest = value;
    // Takes one piece per round: "/a, /b" checks "/a", then "/b" with its space trimmed, and stops
    // as no comma is left. An empty piece, as in "/a,,/b" or after a trailing comma, reaches stat
    // as an empty path and fails. Trimming serves the check only; the variable keeps the entry's
    // text unchanged.
    while (true) {
      const auto comma = rest.find(',');
      const std::string piece(trimSpace(rest.substr(0, comma)));
      if (auto st = pathExists(piece); !st) {
        return Fail(Error::Wrap(fmt::format("read only directory {} provided for lumo {} does not exist or is "
                                            "invalid. Environment Variable: {}, Value: {}",
                                            piece, kStreamManagerZrn, kReadOnlyDirsVar, value),
                                st.error()));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  vars[std::string(kClassPathVar)] =
      fmt::format("{}:{}/{}/*", paths.StreamManagerJarPath(), paths.RuntimeDirectory(), "java8");
  c.Environment.Variables = std::move(vars);
  return d;
}

}  // namespace fg::group::config
