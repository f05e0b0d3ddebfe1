/*
 * Brings up the certificate manager process and holds it until the work loop ends. Main routes
 * everything through run, which collects settings from the environment, hands them with a key
 * loader and a component client to the manager, then shares that manager between a watcher thread
 * and the work loop. A Fatal log call ends the process, so the code after one relies on the
 * checked value being present.
 */
#include "components/certmanager/entry.h"

#include <array>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "components/certmanager/certmanager.h"
#include "components/certmanager/logger.h"
#include "commons/parse_int.h"
#include "commons/url.h"
#include "cloudmqtt/pool/pool.h"
#include "group/system/system_lumos.h"
#include "keyserver/remoteclient/client.h"
#include "logging/logging.h"
#include "componentruntime/client.h"
#include "componentruntime/runtime.h"
#include "componentruntime/env.h"
#include "proxy/proxy.h"

namespace fg::components::certmanager {
namespace {

constexpr const char* kKeyEnv = "FGC_MQTT_SERVER_KEY";
constexpr const char* kCrtEnv = "FGC_MQTT_SERVER_CRT";
constexpr const char* kEndpointEnv = "ZANTH_IVREL_HTTP_ENDPOINT";
constexpr const char* kThingEnv = "ZANTH_IVREL_THING_NAME";
constexpr const char* kConnManagerEnv = "CONN_MANAGER_FUNCTION_ZRN";
constexpr const char* kTimeoutEnv = "FG_HTTP_TIMEOUT";
constexpr const char* kClientIdEnv = "ZANTH_IVREL_CLIENT_ID";
// The order of the FATAL line.
constexpr std::array<std::string_view, 6> kRequired{kCrtEnv, kKeyEnv, kEndpointEnv, kTimeoutEnv, kThingEnv,
                                                   kConnManagerEnv};

// An unusable proxy is logged as an error and start-up goes on; with no proxy the function leaves
// after one debug line.
void setupProxy() {
  auto& log = fg::components::certmanager::Logger();
  auto setup = proxy::SetUpFromEnvironment();
  if (!setup.proxy) {
    log.Debugf("No proxy URL found");
    return;
  }
  log.Info("Using proxy [{}]", setup.proxy->Shown());
  if (setup.problem) {
    log.Errorf("The proxy cannot be used; connections through it fail until it is corrected.",
               logging::NamedErrorString("errorString", *setup.problem));
  }
}

fg::components::certmanager::Settings initialize() {
  auto& log = fg::components::certmanager::Logger();
  setupProxy();
  fg::components::certmanager::Settings s;
  s.KeyPath = componentruntime::EnvOrEmpty(kKeyEnv);
  s.CertPath = componentruntime::EnvOrEmpty(kCrtEnv);
  s.HttpEndpoint = componentruntime::EnvOrEmpty(kEndpointEnv);
  s.ThingName = componentruntime::EnvOrEmpty(kThingEnv);
  s.ConnManagerZrn = componentruntime::EnvOrEmpty(kConnManagerEnv);
  const std::string timeout = componentruntime::EnvOrEmpty(kTimeoutEnv);
  const std::string clientId = componentruntime::EnvOrEmpty(kClientIdEnv);
  // The client id is checked only to log this message; it is not stored in the settings, whatever
  // the outcome.
  if (!clientId.empty() && !cloudmqtt::pool::ValidClientId(clientId)) {
    log.Info("Cannot use invalid ZANTH_IVREL_CLIENT_ID '{}', so defaulting to ZANTH_IVREL_THING_NAME '{}'", clientId,
             s.ThingName);
  }
  // The values are logged before they are checked, so a refused configuration can still be read in
  // the log.
  log.Info("---- Lumo runtime configuration ----");
  log.Info("{}: {}", kKeyEnv, s.KeyPath);
  log.Info("{}: {}", kCrtEnv, s.CertPath);
  log.Info("{}: {}", kEndpointEnv, commons::ShownUrl(s.HttpEndpoint));
  log.Info("{}: {}", kTimeoutEnv, timeout);
  log.Info("{}: {}", kThingEnv, s.ThingName);
  log.Info("{}: {}", kConnManagerEnv, s.ConnManagerZrn);
  // One empty value is enough to stop; the message lists all six names rather than the one that is
  // empty.
  if (s.KeyPath.empty() || s.CertPath.empty() || s.HttpEndpoint.empty() || s.ThingName.empty() ||
      s.ConnManagerZrn.empty() || timeout.empty()) {
    log.Fatal("Invalid configuration error: All environment variables need to be set: [{}]", fmt::join(kRequired, " "));
  }
  auto seconds = ParseHttpTimeout(timeout);
  if (!seconds) log.Fatal("Invalid configuration error: Unable to parse HTTP timeout: {}", seconds.error().Message());
  s.HttpTimeout = *seconds;
  s.FunctionZrn = std::string(group::system::kDeviceCertificateManagerZrn);
  s.CloudSpoolerZrn = std::string(group::system::kCloudSpoolerZrn);
  return s;
}

void run() {
  auto& log = fg::components::certmanager::Logger();
  auto settings = initialize();
  auto loader = keyserver::remote::GetRemoteSecurityObjectLoader();
  fg::components::certmanager::Hooks hooks;
  // The hook keeps only an address, so the client has to outlive the manager.
  hooks.LumoClient = &componentruntime::NewComponentClient();
  auto manager = fg::components::certmanager::NewCertManager(*loader, std::move(settings), std::move(hooks));
  if (!manager) log.Fatal("Couldn't create a certificate manager: {}", manager.error().Message());
  // Ownership becomes shared because the watcher thread holds its own copy while the work loop
  // serves the same object.
  std::shared_ptr<fg::components::certmanager::CertManager> m = std::move(*manager);
  // The watchers run until the work loop ends; their stop request comes when this goes.
  std::jthread watch([m](std::stop_token st) { m->Run(st); });
  // Blocks here. Afterwards Stop runs first, then the locals go in reverse order: the thread is
  // stopped and joined before m and the loader are released.
  componentruntime::ServeWork(m);
  // After SIGTERM: the loops and a renewal in flight end soon, and the tasks are joined.
  m->Stop();
}

}  // namespace

// "30" gives 30 seconds; 4294967296 needs 33 bits and comes back as the parser's error.
Result<std::chrono::seconds> ParseHttpTimeout(const std::string& text) {
  auto v = commons::ParseUint(text, 10, 32);
  if (!v) return Fail(v.error());
  return std::chrono::seconds(*v);
}

void Main() {
  (void)componentruntime::UsePipeLogging();
  // An exception unwinds run first, so a watcher thread already started is joined before the FATAL
  // line is written.
  try {
    run();
  } catch (const std::exception& e) {
    fg::components::certmanager::Logger().Fatal("{}", e.what());
  }
}

}  // namespace fg::components::certmanager
