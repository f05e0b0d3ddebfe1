#include "group/logconfig/configenv.h"

#include "group/model/model.h"

namespace fg::group::logconfig {
using namespace fg::logging;

namespace {

// What loading gives a group whose file has no logging rules.
constexpr int64_t kUnsetGroupSpaceBytes = 128 * 1024;

}  // namespace

std::vector<LogRule> LogRulesOf(const group::model::GroupConfig* group) {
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
  return out;
}

}  // namespace fg::group::logconfig
