#include "components/connmanager/connmanager.h"

#include <array>
#include <map>
#include <cstdlib>
#include <memory>
#include <exception>
#include <thread>
#include <variant>

#include <fmt/ranges.h>

#include "commons/chan.h"
#include "commons/file.h"
#include "commons/parse_int.h"
#include "commons/task_group.h"
#include "components/connmanager/logger.h"
#include "components/connmanager/devicemanager.h"
#include "components/connmanager/work_handler.h"
#include "components/connmanager/msgtranslator.h"
#include "components/connmanager/servermanager.h"
#include "group/model/extracts.h"
#include "keyserver/remoteclient/client.h"
#include "logging/logging.h"
#include "componentruntime/client.h"
#include "componentruntime/runtime.h"

namespace fg::components::connmanager {

namespace {

using logging::NamedErrorString;
using logging::String;

constexpr const char* kServerCrtEnv = "FGC_MQTT_SERVER_CRT";
constexpr const char* kServerKeyEnv = "FGC_MQTT_SERVER_KEY";
constexpr const char* kRouterZrnEnv = "ROUTER_FUNCTION_ZRN";
constexpr const char* kFingerprintsEnv = "FG_CLIENT_CERT_FINGERPRINTS";
constexpr const char* kSubscriptionsEnv = "FG_SUBSCRIPTIONS";
constexpr const char* kMqttPortEnv = "ZANTH_FG_MQTT_PORT";
constexpr std::array<std::string_view, 6> kEnvNames{kServerCrtEnv,    kServerKeyEnv,     kRouterZrnEnv,
                                                   kFingerprintsEnv, kSubscriptionsEnv, kMqttPortEnv};

// Variable name -> value.
using Env = std::map<std::string, std::string, std::less<>>;

Env loadEnvVar() {
  auto& log = connmanager::Logger();
  log.Infof("---- Lumo runtime configuration ----");
  Env env;
  bool missing = false;
  for (std::string_view name : kEnvNames) {
    const char* v = std::getenv(std::string(name).c_str());
    const std::string& value = env[std::string(name)] = v ? v : "";
    log.Infof("Config", String(name, value));
    missing = missing || value.empty();
  }
  if (missing) {
    log.Fatalf(fmt::format("All environment variables need to be set: [{}]", fmt::join(kEnvNames, " ")));
  }
  return env;
}

}  // namespace

Result<components::connmanager::deviceserver::ClientCertFingerprints> LoadClientFingerprints(const std::string& path) {
  auto text = commons::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto entries = group::model::NewClientCertFingerprintsFromRaw(*text);
  if (!entries) return std::unexpected(entries.error());
  auto& log = connmanager::Logger();
  log.Infof("Loaded device certificate fingerprints", logging::Int("DeviceCount", static_cast<int64_t>(entries->size())));
  components::connmanager::deviceserver::ClientCertFingerprints out;
  for (const auto& e : *entries) {
    auto name = group::model::MatchThingZrn(e.ThingZrn);
    if (!name) {
      const Error err = Error::Format("thingZrn doesn't match a valid thing Zrn regex, thingZrn: {}, validRegex: {}",
                                      e.ThingZrn, group::model::kThingZrnPattern);
      log.Errorf("Invalid configuration error: Invalid ThingZrn in group.json.", NamedErrorString("errorString", err));
      continue;
    }
    out[*name].push_back(e.Fingerprint);
  }
  return out;
}

Result<std::vector<group::model::SubscriptionDefinition>> LoadSubscriptions(const std::string& path) {
  auto text = commons::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto subs = group::model::NewSubscriptionsFromRaw(*text);
  if (!subs) return std::unexpected(subs.error());
  connmanager::Logger().Infof("Loaded subscriptions", logging::Int("SubscriptionCount", static_cast<int64_t>(subs->size())));
  return subs;
}

namespace {

void run() {
  auto& log = connmanager::Logger();
  Env env = loadEnvVar();

  auto fingerprints = LoadClientFingerprints(env[kFingerprintsEnv]);
  if (!fingerprints) log.Fatalf("Failed to load client fingerprints", NamedErrorString("errorString", fingerprints.error()));
  auto subscriptions = LoadSubscriptions(env[kSubscriptionsEnv]);
  if (!subscriptions) log.Fatalf("Failed to load subscriptions", NamedErrorString("errorString", subscriptions.error()));

  // What the server, the translator and the work handler share; it lives as long as the process.
  auto registry = std::make_shared<connmanager::Registry>();
  auto protocols = std::make_shared<connmanager::ProtocolRegistry>();
  auto deviceMessages = std::make_shared<components::connmanager::deviceserver::DeviceMessageQueue>(components::connmanager::deviceserver::kDeviceMessageQueueCapacity);
  (void)protocols->RegisterProtocol(components::connmanager::deviceserver::kProtocol, deviceMessages);
  auto translator = connmanager::NewMessageTranslator(
      {registry.get(), protocols.get(), &componentruntime::NewComponentClient(), env[kRouterZrnEnv], std::move(*subscriptions)});
  if (!translator) log.Fatalf(translator.error().Message());
  std::shared_ptr<connmanager::MsgTranslator> msgt = std::move(*translator);

  auto port = commons::ParseInteger<uint16_t>(env[kMqttPortEnv]);
  if (!port) log.Fatalf("Failed to parse MQTT port.", NamedErrorString("errorString", port.error()));
  components::connmanager::deviceserver::ListenConfig listen;
  listen.Port = *port;
  listen.ApplicationProtocol = std::string(components::connmanager::deviceserver::kApplicationProtocol);
  auto manager = std::make_shared<connmanager::ServerManager>(
      connmanager::ServerManagerConfig{env[kServerCrtEnv], env[kServerKeyEnv], listen});

  auto handler = std::make_shared<connmanager::FGStarling>(connmanager::FGStarlingDeps{
      env[kServerCrtEnv], [manager] { manager->ReloadServer(); },
      [msgt](std::string_view deviceId, std::string_view subject, std::string_view payload) {
        return msgt->SendToFGAD(deviceId, subject, payload);
      }});
  // The first check, before the server reads the certificate: it finds nothing to reload then,
  // and the check task's first pass finds the file unchanged instead of reloading the server
  // it has just been built with.
  handler->ReloadAfterCertUpdate();

  auto server = manager->CreateServer(std::move(*fingerprints), keyserver::remote::GetRemoteSecurityObjectLoader(),
                                      components::connmanager::deviceserver::ServerDeps{msgt, registry, deviceMessages, listen});
  if (!server) log.Fatalf("Failed to create an MQTT server.", NamedErrorString("errorString", server.error()));
  manager->StartServer();
  log.Infof("MQTT server started.");

  // The runtime serves on this thread and returns on SIGTERM: that ends the component. The
  // certificate check is its chore, on this thread too: a stat now and then needs no thread of
  // its own.
  componentruntime::ServeWork(handler, {handler->CheckInterval(), [handler] { handler->ReloadAfterCertUpdate(); }});
  // No reload may start the server again once ServeWork has returned, and every device
  // connection is closed before the process ends. The runtime's work task may still be inside a
  // long poll; it ends with the process.
  manager->StopServer();
  log.Infof("MQTT server stopped.");
}

}  // namespace

void Main() {
  (void)componentruntime::UsePipeLogging();
  try {
    run();
  } catch (const std::exception& e) {
    connmanager::Logger().Fatalf(e.what(), String("stacktrace", commons::CurrentStackTrace()));
  }
}

}  // namespace fg::components::connmanager
