/*
 * Starts the shadow service: takes its own name and the router's from the environment, then hands
 * the work loop one LocalUmbrel holding the opened store, a runtime client and a deletion handler
 * that refuses each delete.
 */
#include "components/shadowservice/entry.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "components/shadowservice/logger.h"
#include "components/shadowservice/handler.h"
#include "componentruntime/client.h"
#include "componentruntime/runtime.h"
#include "components/shadowservice/operations.h"
#include "components/shadowservice/store.h"
#include "componentruntime/env.h"

namespace fg::components::shadowservice {

namespace {

constexpr const char* kFunctionZrnEnv = "MY_FUNCTION_ZRN";
constexpr const char* kRouterZrnEnv = "ROUTER_FUNCTION_ZRN";

}  // namespace

void Main() {
  (void)componentruntime::UsePipeLogging();
  const std::string name = componentruntime::EnvOrEmpty(kFunctionZrnEnv);
  const std::string router = componentruntime::EnvOrEmpty(kRouterZrnEnv);
  auto& log = shadowservice::Logger();
  log.Info("---- Lumo runtime configuration ----");
  log.Info("{}: {}", kFunctionZrnEnv, name);
  log.Info("{}: {}", kRouterZrnEnv, router);
  // Both values are logged before this check, so the log shows which one is empty. It also comes
  // before the store is opened, so a wrongly configured process never touches the database.
  if (name.empty() || router.empty()) {
    log.Fatal("All environment variables need to be set: {} {}", kFunctionZrnEnv, kRouterZrnEnv);
  }
  // The database is opened here, by the one mode that serves it, and ends the process when it
  // cannot be opened.
  auto store = shadowservice::GetBookKeeperInstance();
  componentruntime::ServeWork(std::make_shared<shadowservice::LocalUmbrel>(
      name, router, componentruntime::NewComponentClient(), std::move(store),
      std::make_shared<shadowservice::NoOpDeletionHandler>()));
}

}  // namespace fg::components::shadowservice
