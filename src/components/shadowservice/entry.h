#pragma once
// The shadow service's entry, the Sysparts mode "shadow": pipe logging, its two environment
// variables (MY_FUNCTION_ZRN and ROUTER_FUNCTION_ZRN, both required: FATAL and status 1
// without), the shadow database (FGC_SQLITE_DB_PATH, opened here and only here), then the work
// loop until SIGTERM.
namespace fg::components::shadowservice {

void Main();

}  // namespace fg::components::shadowservice
