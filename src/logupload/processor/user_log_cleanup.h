#pragma once
// Removes the log files of user functions the deployed group no longer holds: in the user log
// folder of the group's account ("var/log/user/<region>/<account>"), every "<name>.log" and its
// rotated backups ("<name>.log-<n>") whose name is no user function of the group. Folders and
// other files stay. The folder is walked without following links.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "logupload/storage/request.h"

namespace fg::logupload::processor {

// Whether a file name is a function's log or one of its backups; its function name then.
std::optional<std::string_view> LogFileFunctionName(std::string_view fileName);

// Failures are logged on "nearlog" and never stop anything.
void RemoveObsoleteUserLogFiles(const storage::NearlogConfig& config);

}  // namespace fg::logupload::processor
