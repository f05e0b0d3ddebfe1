/*
 * Runs the component's start-up as one straight sequence: pipe logging, two function names from
 * the environment, the deletion handler, the shadow store and last the work loop. The deletion
 * handler and the store are installed before ServeWork, so that both are in place when the first
 * work item arrives.
 */
#include "functions/umbrel/umbrel.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "functions/config/config.h"
#include "functions/umbrel/handler/handler.h"
#include "lumo/client.h"
#include "lumo/runtime/runtime.h"
#include "shadow/operations.h"
#include "shadow/store.h"
#include "lumo/util/env.h"

namespace fg::functions::umbrel {

namespace {

constexpr const char* kFunctionZrnEnv = "MY_FUNCTION_ZRN";
constexpr const char* kRouterZrnEnv = "ROUTER_FUNCTION_ZRN";

}  // namespace

void Main() {
  (void)lumo::runtime::UsePipeLogging();
  const std::string name = lumo::util::EnvOrEmpty(kFunctionZrnEnv);
  const std::string router = lumo::util::EnvOrEmpty(kRouterZrnEnv);
  auto& log = config::Logger();
  log.Info("---- Lumo runtime configuration ----");
  log.Info("{}: {}", kFunctionZrnEnv, name);
  log.Info("{}: {}", kRouterZrnEnv, router);
  // Both values are logged before this check, so the log shows which one was empty.
  if (name.empty() || router.empty()) {
    log.Fatal("All environment variables need to be set: {} {}", kFunctionZrnEnv, kRouterZrnEnv);
  }
  handler::SetDeletionHandler(std::make_shared<handler::NoOpDeletionHandler>());
  // The database is opened here, by the one mode that serves it, and ends the process when it
  // cannot be opened.
  shadow::SetBookKeeper(shadow::GetBookKeeperInstance());
  lumo::runtime::ServeWork(std::make_shared<handler::LocalUmbrel>(name, router, lumo::NewComponentClient()));
}

}  // namespace fg::functions::umbrel
