#pragma once
// The record log appenders are created and reloaded with, and its translation into the logging
// package's own record: appenders are reconfigured with the group's logging rules, never with
// the group itself.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

namespace fg::group::model {
struct GroupConfig;
}

namespace fg {

struct ExecutionConfig {
  std::string FerngateRoot;
  std::string WriteDirectory;
  std::string FgHTTPEndpoint;  // "host:port"
  std::string Region;
  bool FIPSMode = false;
  std::shared_ptr<const group::model::GroupConfig> GroupConfig;
  std::string CoreThingZrn;
  // The start runs the fallback group in place of a refused one: the log files written before,
  // under a rule whose files were larger, are kept for the reason to be found (local files
  // opened with it leave such files alone; see logging::KeepEarlierFilesOver).
  bool KeepEarlierLogs = false;
};

}  // namespace fg

namespace fg::group::logconfig {

// The logging rules of a group, in its order. Without a group: what loading gives a group
// without logging rules, one "FileSystem" rule for the system component at INFO within 128 KiB.
std::vector<logging::LogRule> LogRulesOf(const group::model::GroupConfig* group);

// config's fields, with the logging rules, ZRN, region and user functions' ZRNs of its group in
// place of the group.
logging::AppenderConfig AppenderConfigOf(const ExecutionConfig& config);

// The other way: an ExecutionConfig whose group holds what config carries of it (ZRN, region,
// the user functions by ZRN and the logging rules) and nothing else.
ExecutionConfig ExecutionConfigOf(const logging::AppenderConfig& config);

// Whether a function ZRN names a system function (the rest are the user's).
bool IsSystemFunctionZrn(std::string_view zrn);

}  // namespace fg::group::logconfig
