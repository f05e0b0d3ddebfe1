// The log service's clients, for the daemon (daemon/cloud_module.h: LogClientFactory).
#include "daemon/cloud/factories_internal.h"
#include "daemon/logclients/logclients.h"

namespace fg::daemon::cloud {

std::shared_ptr<const LogClientFactory> NewLogClients(Keys keys) { return logclients::NewFactory(keys.loader); }

}  // namespace fg::daemon::cloud
