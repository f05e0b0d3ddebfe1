/*
 * Passes a stored Java runtime error out through Before, which succeeds when there is none; Handle
 * ignores its input and returns a fixed reply.
 */
#include "components/streammanager/handler.h"

#include "components/streammanager/logger.h"

namespace fg::components::streammanager {

Status StreamManagerNoOpHandler::Before() {
  if (javaVersionError_) return Fail(*javaVersionError_);
  return Ok();
}

Result<std::string> StreamManagerNoOpHandler::Handle(std::string_view, const componentruntime::Context&) {
  streammanager::Logger().Debugf("Unhandled lumo invocation");
  return std::string(kUnsupportedReply);
}

}  // namespace fg::components::streammanager
