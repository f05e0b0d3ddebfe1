#include "ipc/work_manager.h"

namespace fg::ipc {

// A work manager that knows of no limit lets every invocation be read; PutWork decides.
Status WorkManager::CheckRoom(std::string_view, int64_t, bool) { return Ok(); }

// Nor does it drop anything: the invocation runs and its outcome finds nobody.
bool WorkManager::DropUntaken(const std::string&) { return false; }

}  // namespace fg::ipc
