/*
 * Starts the certificate manager and keeps it running until the runtime stops serving. Main()
 * turns on pipe logging and calls run(), which has initialize() set up the proxy and read the
 * settings from the environment, then builds the manager, starts three watcher threads and blocks
 * in ServeWork. The threads and the runtime share the manager through a shared_ptr. Configuration
 * errors go to Fatal, and the code after those calls relies on Fatal not returning, since it goes
 * on to use the failed result.
 */
#include "functions/certmanager/certmanager.h"

#include <array>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "certmanager/certmanager.h"
#include "certmanager/config/config.h"
#include "commons/parse_int.h"
#include "commons/smqtt/pool.h"
#include "group/system/system_lumos.h"
#include "keystead/remote/client/client.h"
#include "logging/logging.h"
#include "lumo/client.h"
#include "lumo/runtime/runtime.h"
#include "lumo/util/env.h"
#include "proxy/proxy.h"

namespace fg::functions::certmanager {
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

void setupProxy() {
  auto& log = fg::certmanager::config::Logger();
  auto setup = proxy::SetUpFromEnvironment();
  if (!setup.proxy) {
    log.Debugf("No proxy URL found");
    return;
  }
  log.Info("Using proxy [{}]", setup.proxy->Shown());
  // A proxy that cannot be used is reported but does not end the start-up; only the connections
  // made through it are affected.
  if (setup.problem) {
    log.Errorf("The proxy cannot be used; connections through it fail until it is corrected.",
               logging::NamedErrorString("errorString", *setup.problem));
  }
}

// Reads and logs all the values before judging them, so a start that fails on a missing variable
// still leaves the full configuration in the log.
fg::certmanager::Settings initialize() {
  auto& log = fg::certmanager::config::Logger();
  setupProxy();
  fg::certmanager::Settings s;
  s.KeyPath = lumo::util::EnvOrEmpty(kKeyEnv);
  s.CertPath = lumo::util::EnvOrEmpty(kCrtEnv);
  s.HttpEndpoint = lumo::util::EnvOrEmpty(kEndpointEnv);
  s.ThingName = lumo::util::EnvOrEmpty(kThingEnv);
  s.ConnManagerZrn = lumo::util::EnvOrEmpty(kConnManagerEnv);
  // Kept as text for now, so that an unset timeout is reported with the other missing variables
  // and not as a parse failure.
  const std::string timeout = lumo::util::EnvOrEmpty(kTimeoutEnv);
  const std::string clientId = lumo::util::EnvOrEmpty(kClientIdEnv);
  // The client id is read just for this notice: it is optional, is not copied into the settings,
  // and an invalid one does not stop the start-up.
  if (!clientId.empty() && !commons::smqtt::ValidClientId(clientId)) {
    log.Info("Cannot use invalid ZANTH_IVREL_CLIENT_ID '{}', so defaulting to ZANTH_IVREL_THING_NAME '{}'", clientId,
             s.ThingName);
  }
  log.Info("---- Lumo runtime configuration ----");
  log.Info("{}: {}", kKeyEnv, s.KeyPath);
  log.Info("{}: {}", kCrtEnv, s.CertPath);
  log.Info("{}: {}", kEndpointEnv, s.HttpEndpoint);
  log.Info("{}: {}", kTimeoutEnv, timeout);
  log.Info("{}: {}", kThingEnv, s.ThingName);
  log.Info("{}: {}", kConnManagerEnv, s.ConnManagerZrn);
  if (s.KeyPath.empty() || s.CertPath.empty() || s.HttpEndpoint.empty() || s.ThingName.empty() ||
      s.ConnManagerZrn.empty() || timeout.empty()) {
    // The message names all six variables, whichever of them is missing; the lines logged above
    // show which ones are empty.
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
  auto& log = fg::certmanager::config::Logger();
  auto settings = initialize();
  auto loader = keystead::remote::GetRemoteSecurityObjectLoader();
  fg::certmanager::Hooks hooks;
  hooks.LumoClient = &lumo::NewComponentClient();
  auto manager = fg::certmanager::NewCertManager(*loader, std::move(settings), std::move(hooks));
  if (!manager) log.Fatal("Couldn't create a certificate manager: {}", manager.error().Message());
  // The lambdas below copy this pointer, so each thread holds the manager for as long as it runs.
  // The threads are declared after it and after loader, so leaving run() joins them before either
  // local goes.
  std::shared_ptr<fg::certmanager::CertManager> m = std::move(*manager);
  // The watchers run until the work loop ends; their stop requests come when these go.
  std::jthread fileWatch([m](std::stop_token st) { m->WatchCertAndKeyForValidity(st); });
  std::jthread expiryWatch([m](std::stop_token st) { m->WatchCertForExpiry(st); });
  std::jthread shadowTask([m](std::stop_token st) { m->ListenToCloudShadowUpdates(st); });
  lumo::runtime::ServeWork(m);
  // After SIGTERM: the loops and a renewal in flight end soon, and the tasks are joined.
  m->Stop();
}

}  // namespace

// Reads whole seconds as a decimal number of at most 32 bits, so "30" gives 30 seconds. A parse
// error is passed on for the caller to report.
Result<std::chrono::seconds> ParseHttpTimeout(const std::string& text) {
  auto v = commons::ParseUint(text, 10, 32);
  if (!v) return Fail(v.error());
  return std::chrono::seconds(*v);
}

void Main() {
  (void)lumo::runtime::UsePipeLogging();
  try {
    run();
  } catch (const std::exception& e) {
    // Catches what run() throws on this thread, which includes exceptions from building the
    // manager and from ServeWork.
    fg::certmanager::config::Logger().Fatal("{}", e.what());
  }
}

}  // namespace fg::functions::certmanager
