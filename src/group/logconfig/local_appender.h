#pragma once
// The internal appender as far as it works without the cloud: each log group writes to its own
// rotating file below the write directory ("var/log/system" for the daemon and the system
// functions, "var/log/user" for user functions), under the group's "FileSystem" logging rules
// for its component: records below the rule's level are left out, and the file and its backups
// together keep within the rule's space. A component without such a rule has nothing written.
// The cloud upload takes its place later.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "group/logconfig/configenv.h"
#include "logging/logging.h"

namespace fg::group::model {
struct GroupConfig;
}

namespace fg::group::logconfig {

inline constexpr std::string_view kSystemComponentType = "FerngateSystem";
inline constexpr std::string_view kUserComponentType = "Lumo";
// The space of a rule that gives a retention instead of a space.
inline constexpr int64_t kDefaultLogSpaceBytes = 25LL * 1024 * 1024;
// A file holds a fifth of the space before it rotates; this many backups are kept.
inline constexpr int kLocalLogBackups = 4;

// What a group's logging rules ask of the local files of one component.
struct LocalLogRule {
  bool store = false;                // some "FileSystem" rule covers the component
  logging::LogLevel level = logging::LogLevel::NotSet;  // records below it are left out
  int64_t spaceBytes = 0;            // the file and its backups together
  bool operator==(const LocalLogRule&) const = default;
};

// The component's "FileSystem" rules taken together: the lowest level and the largest space
// among them (a rule with a retention instead counts as kDefaultLogSpaceBytes).
LocalLogRule LocalLogRuleFor(std::span<const logging::LogRule> rules, std::string_view componentType);
// The same over a group's rules (LogRulesOf). Without a group: what loading gives a group
// without logging rules (INFO within 128 KiB for the system component, nothing for functions).
LocalLogRule LocalLogRuleFor(const group::model::GroupConfig* group, std::string_view componentType);

// The file of a log group: the name cleaned as a path, a leading component type dropped, joined
// under the system or user root, ".log" appended unless present. "invalid component type found
// while creating rotating log file, componentType: <type>" for other types; a name that would
// leave the root is refused.
Result<std::string> LogFilePath(std::string_view writeDirectory, std::string_view componentType,
                                std::string_view logGroupName);

// The local appender of one log group, for an appender that makes a record's text itself (to
// send it elsewhere as well): it hands the text over with the record's level, and the text
// reaches the file byte for byte as LogAppend would have written it, if the file takes the level.
class LocalLogAppender : public logging::LogAppender {
 public:
  // text is FormatLogBytes of a record of that level.
  virtual void AppendFormatted(logging::LogLevel level, std::string_view text) = 0;
};

// An appender writing to the log group's file under the rules of config's group for the
// component. The appenders of one file share it (one size count, one rotation); making an
// appender and its ReloadConfig apply the rules they are given to that file, so the latest
// group decides. Missing directories are made by the rotating file alone (02700). With the
// config's KeepEarlierLogs, a file first opened here leaves alone the backups, and the file's own
// content, that an earlier rule with larger files wrote.
Result<std::shared_ptr<logging::LogAppender>> NewLocalInternalAppender(const ExecutionConfig& config,
                                                              std::string_view componentType, std::string_view name);
Result<std::shared_ptr<LocalLogAppender>> NewLocalLogAppender(const ExecutionConfig& config,
                                                              std::string_view componentType, std::string_view name);

}  // namespace fg::group::logconfig
