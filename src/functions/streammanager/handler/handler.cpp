/*
 * Answers an invocation with the fixed kUnsupportedReply, whatever its payload or context. Before
 * fails instead when the handler holds a Java version error.
 */
#include "functions/streammanager/handler/handler.h"

#include "functions/streammanager/config/config.h"

namespace fg::functions::streammanager::handler {

Status StreamManagerNoOpHandler::Before() {
  if (javaVersionError_) return Fail(*javaVersionError_);
  return Ok();
}

Result<std::string> StreamManagerNoOpHandler::Handle(std::string_view, const lumo::runtime::Context&) {
  config::Logger().Debugf("Unhandled lumo invocation");
  return std::string(kUnsupportedReply);
}

}  // namespace fg::functions::streammanager::handler
