/*
 * Converts between the daemon's execution configuration and the smaller appender configuration
 * that logging works from. AppenderConfigOf flattens the group into its ZRN, region, rules and
 * user function ZRNs, and ExecutionConfigOf builds a minimal group back from those. The way back
 * is lossy: the rebuilt functions carry nothing but their ZRN. A field added to the appender
 * configuration has to be copied in both directions.
 */
#include "group/logconfig/configenv.h"

#include "group/model/model.h"

namespace fg::group::logconfig {
using namespace fg::logging;

namespace {

// What loading gives a group whose file has no logging rules.
constexpr int64_t kUnsetGroupSpaceBytes = 128 * 1024;

}  // namespace

std::vector<LogRule> LogRulesOf(const group::model::GroupConfig* group) {
  // Only a missing group gets the default rule, with 128 * 1024 = 131072 bytes. A group that is
  // present but has no rules gives an empty list.
  if (!group) {
    return {LogRule{std::string(group::model::kFileSystem), std::string(group::model::kFerngateSystemComponent),
                    LogLevel::Info, kUnsetGroupSpaceBytes}};
  }
  std::vector<LogRule> out;
  for (const auto& rule : group->GetLoggingConfig()) {
    out.push_back(LogRule{rule.Type, rule.Component, rule.Level, rule.Space});
  }
  return out;
}

AppenderConfig AppenderConfigOf(const ExecutionConfig& config) {
  AppenderConfig out;
  out.FerngateRoot = config.FerngateRoot;
  out.WriteDirectory = config.WriteDirectory;
  out.FgHTTPEndpoint = config.FgHTTPEndpoint;
  out.Region = config.Region;
  out.FIPSMode = config.FIPSMode;
  out.CoreThingZrn = config.CoreThingZrn;
  out.Rules = LogRulesOf(config.GroupConfig.get());
  // Without a group, the ZRN, region and function list keep their defaults, while the rules above
  // are already filled in.
  if (const auto* group = config.GroupConfig.get()) {
    out.GroupZrn = group->Zrn;
    out.GroupRegion = group->Region;
    for (const auto& lumo : group->GetLumos()) {
      if (!IsSystemFunctionZrn(lumo.FunctionZrn)) out.UserFunctionZrns.push_back(lumo.FunctionZrn);
    }
  }
  return out;
}

ExecutionConfig ExecutionConfigOf(const AppenderConfig& config) {
  ExecutionConfig out;
  out.FerngateRoot = config.FerngateRoot;
  out.WriteDirectory = config.WriteDirectory;
  out.FgHTTPEndpoint = config.FgHTTPEndpoint;
  out.Region = config.Region;
  out.FIPSMode = config.FIPSMode;
  out.CoreThingZrn = config.CoreThingZrn;
  // Always creates a group, even if the configuration came from one without any. Converting again
  // still gives the same rules, since the default rule is now listed explicitly.
  auto group = std::make_shared<group::model::GroupConfig>();
  group->Zrn = config.GroupZrn;
  group->Region = config.GroupRegion;
  std::vector<group::model::LumoDefinition> lumos;
  for (const auto& zrn : config.UserFunctionZrns) {
    group::model::LumoDefinition lumo;
    lumo.FunctionZrn = zrn;
    lumos.push_back(std::move(lumo));
  }
  group->GroupDefinitions.Lumos.Content = std::move(lumos);
  std::vector<group::model::LoggingConfigDefinition> rules;
  for (const auto& rule : config.Rules) {
    group::model::LoggingConfigDefinition def;
    def.Type = rule.Type;
    def.Component = rule.Component;
    def.Level = rule.Level;
    def.Space = rule.Space;
    rules.push_back(std::move(def));
  }
  group->GroupDefinitions.LoggingConfig.Content = std::move(rules);
  out.GroupConfig = std::move(group);
  return out;
}

bool IsSystemFunctionZrn(std::string_view zrn) {
  // "^zrn:zanth:lumo:::function:FG.+$"
  constexpr std::string_view prefix = "zrn:zanth:lumo:::function:FG";
  // The size test stands for the ".+": the bare 28-character prefix is refused, "FGRouter" at its
  // end is accepted. A ZRN with a region or account between the colons does not match.
  return zrn.size() > prefix.size() && zrn.starts_with(prefix);
}

}  // namespace fg::group::logconfig
