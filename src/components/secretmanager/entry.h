#pragma once
// The secret manager component (Sysparts mode "secretManager"). It reads FG_LUMO_DEFINITIONS
// and FG_RESOURCE_REGISTRY (the group's extracts) and FG_SECRETS_DB_FILE (the vault), builds
// the policies, the name map and the accessor once, and serves requests until SIGTERM. A
// start-up failure ends the process with a FATAL line and status 1.
namespace fg::components::secretmanager {

void Main();

}  // namespace fg::components::secretmanager
