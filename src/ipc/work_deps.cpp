/*
 * Builds the error for a function that has reached its restart limit, naming the reason in the
 * message and carrying kWorkerRestartLimit as a tag.
 */
#include "ipc/work_deps.h"

#include <fmt/format.h>

namespace fg::ipc {

std::string_view RestartReasonText(RestartReason r) {
  switch (r) {
    case RestartReason::StartupTimeout: return "StartupTimeout";
    case RestartReason::WorkItemTimeout: return "WorkItemTimeout";
    case RestartReason::Killed: return "Killed";
  }
  // A value without a case above ends here, so the message still gets formatted.
  return "<unknown>";
}

Error WorkerRestartLimit(std::string_view functionZrn, RestartReason reason) {
  return Error(fmt::format("Reached limit for restarting function {}, restart reason: {}", functionZrn,
                           RestartReasonText(reason)))
      .Tagged(std::string(kWorkerRestartLimit), std::string(functionZrn));
}

}  // namespace fg::ipc
