#pragma once
// The internal appender as far as it works without the cloud: each log group writes to its own
// rotating file below the write directory ("var/log/system" for the daemon and the system
// functions, "var/log/user" for user functions). The cloud upload takes its place later.
#include <memory>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "logging/configenv/configenv.h"
#include "logging/logging.h"

namespace fg::logging::configenv {

inline constexpr std::string_view kSystemComponentType = "FerngateSystem";
inline constexpr std::string_view kUserComponentType = "Lumo";
// Each file holds at most a fifth of this before it rotates; four backups are kept.
inline constexpr int64_t kDefaultLogSpaceBytes = 25LL * 1024 * 1024;

// The file of a log group: the name cleaned as a path, a leading component type dropped, joined
// under the system or user root, ".log" appended unless present. "invalid component type found
// while creating rotating log file, componentType: <type>" for other types; a name that would
// leave the root is refused.
Result<std::string> LogFilePath(std::string_view writeDirectory, std::string_view componentType,
                                std::string_view logGroupName);

// An appender writing to the log group's file; missing directories are made (0755).
Result<std::shared_ptr<LogAppender>> NewLocalInternalAppender(const ExecutionConfig& config,
                                                              std::string_view componentType, std::string_view name);

}  // namespace fg::logging::configenv
