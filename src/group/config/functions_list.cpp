/*
 * Builds the list in three passes over one output vector: the file's entries, the enabled rows of
 * the system table, then defaults for everything collected. The first pass also gathers what the
 * later ones need: the spooler settings, which are merged into the built-in spooler, and the
 * stream manager's port. The last pass has to come after the other two, because the port and the
 * defaults must reach the system functions as well.
 */
#include "group/config/functions_list.h"

#include <array>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "commons/parse_int.h"
#include "group/config/system_definitions.h"

namespace fg::group::config {

using system::kCloudSpoolerZrn;
using system::kRouterZrn;
using system::kShadowServiceZrn;
using system::kStreamManagerZrn;
using system::kSystemLumoCount;
using system::SystemLumos;

namespace {

using Variables = std::map<std::string, std::string>;

constexpr std::string_view kStreamManagerPortVar = "STREAM_MANAGER_SERVER_PORT";

// The cloud spooler's settings that a group file may give through an entry of its own.
constexpr std::array<std::string_view, 4> kSpoolerConfigVars = {
    "FG_CONFIG_MAX_SIZE_BYTES", "FG_CONFIG_STORAGE_TYPE", "FG_CONFIG_SUBSCRIPTION_QUALITY",
    "FG_CONFIG_TELEMETRY_PERIOD_SECONDS"};

// A missing variable table, a missing name and an empty value all give an empty string, so callers
// cannot tell them apart.
std::string variable(const model::LumoDefinition& f, std::string_view name) {
  const auto& vars = f.GetEnvironment().Variables;
  if (!vars) return {};
  auto it = vars->find(std::string(name));
  return it == vars->end() ? std::string() : it->second;
}

// A lifecycle timeout the file gives as a variable instead of in LifeCycle.
Status timeoutFromVariable(const model::LumoDefinition& f, std::string_view name, int64_t& field) {
  // A nonzero LifeCycle value wins, and the variable is then not even parsed.
  if (field != 0) return Ok();
  const std::string text = variable(f, name);
  if (text.empty()) return Ok();
  // Parsed as 32 bits although the field is wider: 3000000000 is an error here, not a long
  // timeout.
  auto v = commons::ParseInteger<int32_t>(text);
  if (!v) return Fail(Error::Wrap(fmt::format("failed to convert {} to int, {}: {}", name, name, text), v.error()));
  field = *v;
  return Ok();
}

}  // namespace

Result<std::vector<model::LumoDefinition>> setupLumos(const std::vector<model::LumoDefinition>& lumos,
                                                      model::IsolationMode defaultIsolationMode,
                                                      uint32_t defaultUid, uint32_t defaultGid,
                                                      const dir::DirLibrary& lib, int32_t httpTimeout,
                                                      const std::vector<bool>& enabled) {
  auto paths = getSystemLumoPaths(defaultIsolationMode, lib);
  if (!paths) return Fail(paths.error());

  std::vector<model::LumoDefinition> out;
  out.reserve(lumos.size() + kSystemLumoCount);
  // The keys are views of the literals in kSpoolerConfigVars, which outlive this map.
  std::map<std::string_view, std::string> spoolerConfig;
  std::string streamManagerPort;

  for (const auto& f : lumos) {
    // With several spooler entries the last one wins entirely: each name is assigned again, even
    // with an empty value.
    if (f.FunctionZrn == kCloudSpoolerZrn) {
      // The file's entry only configures the built-in spooler; it never runs as given.
      for (auto name : kSpoolerConfigVars) spoolerConfig[name] = variable(f, name);
      continue;
    }
    if (f.FunctionZrn == kStreamManagerZrn) {
      streamManagerPort = variable(f, kStreamManagerPortVar);
      auto d = createStreamManagerSystemlumoDefintion(f, *paths);
      if (!d) return Fail(d.error());
      out.push_back(std::move(*d));
      continue;
    }
    model::LumoDefinition u = f;
    auto& life = u.FunctionDeploymentConfiguration.LifeCycle;
    if (auto st = timeoutFromVariable(f, "InitializationTimeout", life.InitializationTimeout); !st) {
      return Fail(st.error());
    }
    if (auto st = timeoutFromVariable(f, "DestructionTimeout", life.DestructionTimeout); !st) {
      return Fail(st.error());
    }
    auto& env = u.GetEnvironment();
    env.Insert("SHADOW_FUNCTION_ZRN", std::string(kShadowServiceZrn));
    env.Insert("ROUTER_FUNCTION_ZRN", std::string(kRouterZrn));
    out.push_back(std::move(u));
  }

  const auto table = SystemLumos();
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The size test comes first, so that a short vector is not read past its end.
    if (i >= enabled.size() || !enabled[i]) continue;
    auto d = createSystemlumoDefinition(&table[i], *paths, httpTimeout);
    if (!d) return Fail(d.error());
    if (d->FunctionZrn == kCloudSpoolerZrn) {
      for (const auto& [name, value] : spoolerConfig) {
        // A setting the file left empty is skipped, so whatever the built-in definition holds
        // under that name stays.
        if (!value.empty()) d->GetEnvironment().Insert(std::string(name), value);
      }
    }
    out.push_back(std::move(*d));
  }

  for (auto& f : out) {
    auto& exec = f.GetEnvironment().Execution;
    // Each part is filled on its own: a function with a Uid but no Gid keeps its Uid and gets
    // defaultGid.
    if (exec.IsolationMode == model::kIsolationDefault) exec.IsolationMode = defaultIsolationMode;
    if (!exec.RunAs.Uid) exec.RunAs.Uid = defaultUid;
    if (!exec.RunAs.Gid) exec.RunAs.Gid = defaultGid;
    if (!streamManagerPort.empty()) f.GetEnvironment().Insert(std::string(kStreamManagerPortVar), streamManagerPort);
  }
  return out;
}

}  // namespace fg::group::config
