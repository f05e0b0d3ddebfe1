/*
 * Derives the cloud log folders from the daemon's write directory; both NewNearlogConfig forms end
 * in one that keeps the configuration by shared pointer.
 */
#include "logupload/storage/request.h"

#include <utility>

#include "commons/path.h"
#include "commons/uuid.h"

namespace fg::logupload::storage {

NearlogConfig NewNearlogConfig(ExecutionConfig config) {
  return NewNearlogConfig(std::make_shared<const ExecutionConfig>(std::move(config)));
}

NearlogConfig NewNearlogConfig(std::shared_ptr<const ExecutionConfig> config) {
  if (!config) config = std::make_shared<const ExecutionConfig>();
  NearlogConfig c;
  // w refers into the object config points to. It outlives the move below because c.Config then
  // holds that same object.
  const std::string& w = config->WriteDirectory;
  c.SystemLogRootDir = commons::JoinPath({w, "var/log", "system"});
  c.UserLogRootDir = commons::JoinPath({w, "var/log", "user"});
  c.SkylogInternalLogDir = commons::JoinPath({w, "var/log", "system", "nearlog"});
  c.Config = std::move(config);
  return c;
}

std::string UUID() { return commons::UUID(); }

}  // namespace fg::logupload::storage
