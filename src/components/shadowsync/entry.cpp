/*
 * Starts the shadow sync process and runs it to its end. Main sets up logging and the proxy,
 * checks the four environment variables, builds the manager from the sync list, then gives it the
 * cloud client and the function that serves local updates. The order matters: the manager has to
 * exist before the client can take its stop signal, and both must be wired up before Run.
 * Configuration that cannot be used ends the process through Fatal.
 */
#include "components/shadowsync/entry.h"

#include <memory>
#include <string>

#include "commons/file.h"
#include "commons/url.h"
#include "components/shadowsync/handler.h"
#include "group/model/extracts.h"
#include "group/model/model.h"
#include "group/system/system_lumos.h"
#include "componentruntime/client.h"
#include "componentruntime/runtime.h"
#include "componentruntime/env.h"
#include "proxy/proxy.h"
#include "components/shadowsync/clients.h"
#include "components/shadowsync/logger.h"
#include "components/shadowsync/manager.h"

namespace fg::components::shadowsync {
namespace {

using fg::components::shadowsync::Logger;

constexpr const char* kEndpointEnv = "ZANTH_IVREL_HTTP_ENDPOINT";
constexpr const char* kFunctionZrnEnv = "MY_FUNCTION_ZRN";
constexpr const char* kShadowZrnEnv = "SHADOW_FUNCTION_ZRN";
// Holds the path of a file, not the list itself.
constexpr const char* kShadowSyncEnv = "FG_SHADOW_SYNC";

}  // namespace

fg::components::shadowsync::Set loadShadowToSync() {
  auto& log = Logger();
  auto text = commons::ReadFile(componentruntime::EnvOrEmpty(kShadowSyncEnv));
  if (!text) log.Fatal("Invalid configuration error: unable to load shadow configuration: {}", text.error().Message());
  auto defs = group::model::NewShadowSyncFromRaw(*text);
  if (!defs) log.Fatal("Invalid configuration error: unable to parse configuration: {}", defs.error().Message());
  fg::components::shadowsync::Set things;
  for (const auto& d : *defs) {
    auto thing = group::model::MatchCloudThingZrn(d.ThingZrn);
    if (!thing) log.Fatal("invalid ZRN to split {}", d.ThingZrn);
    // The name taken out of the ZRN is the key, since shadow topics carry thing names and not
    // ZRNs.
    things.emplace(std::move(*thing), 0);
  }
  return things;
}

void Main() {
  (void)componentruntime::UsePipeLogging();
  auto& log = Logger();
  // The cloud client takes its proxy from HTTPS_PROXY and NO_PROXY, which the launcher sets
  // from the same setting; the address is logged without its password.
  if (auto setup = proxy::SetUpFromEnvironment(); setup.proxy) {
    log.Info("Using proxy [{}]", setup.proxy->Shown());
    // A proxy with a problem is reported but does not stop the start.
    if (setup.problem) {
      log.Errorf("The proxy cannot be used; connections through it fail until it is corrected.",
                 logging::NamedErrorString("errorString", *setup.problem));
    }
  } else {
    log.Debug("No proxy URL found");
  }
  const std::string endpoint = componentruntime::EnvOrEmpty(kEndpointEnv);
  const std::string self = componentruntime::EnvOrEmpty(kFunctionZrnEnv);
  const std::string shadow = componentruntime::EnvOrEmpty(kShadowZrnEnv);
  const std::string list = componentruntime::EnvOrEmpty(kShadowSyncEnv);
  log.Info("---- Lumo runtime configuration ----");
  log.Info("{}: {}", kFunctionZrnEnv, self);
  log.Info("{}: {}", kEndpointEnv, commons::ShownUrl(endpoint));
  log.Info("{}: {}", kShadowZrnEnv, shadow);
  log.Info("{}: {}", kShadowSyncEnv, list);
  // Checked after the values are logged, so the log shows which of them was empty.
  if (endpoint.empty() || self.empty() || shadow.empty() || list.empty()) {
    log.Fatal("All environment variables need to be set: {} {} {} {}", kEndpointEnv, kFunctionZrnEnv, kShadowZrnEnv,
              kShadowSyncEnv);
  }
  // The spooler's ZRN is a fixed system name, so no variable is read for it.
  fg::components::shadowsync::SyncManagerConfig config{.FunctionZrn = self,
                                            .ShadowFunctionZrn = shadow,
                                            .CloudSpoolerFunctionZrn = std::string(group::system::kCloudSpoolerZrn)};
  componentruntime::Client& client = componentruntime::NewComponentClient();
  auto manager = std::make_unique<fg::components::shadowsync::UmbrelSyncManager>(loadShadowToSync(), config, client);
  auto cloud = fg::components::shadowsync::NewCloudShadowClient(endpoint);
  // Has to come before the move below, which leaves cloud null.
  cloud->StopWith(manager->Stopping());
  manager->WithCloudShadowClient(std::move(cloud));
  // The callback holds a raw pointer and takes no ownership. The pointer stays valid after Run
  // because the manager is released, not deleted.
  manager->SetListenToLocalShadowUpdatesFunc(
      [m = manager.get(), &client] { shadowsync::DefaultListenToLocalShadowUpdateFunc(*m, client); });
  manager->Run();
  // The process ends here (the work task may still hold the manager): it is not destroyed.
  (void)manager.release();
}

}  // namespace fg::components::shadowsync
